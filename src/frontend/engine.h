// The engine facade: owns everything the commands act on.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/position.h"
#include "eval/network.h"
#include "frontend/options.h"
#include "platform/numa.h"
#include "platform/replicated.h"
#include "search/limits.h"
#include "search/search.h"
#include "search/thread.h"
#include "search/timeman.h"
#include "search/tt.h"

namespace Brennvik {

using StateList = std::deque<StateInfo>;

class Engine {
public:
    explicit Engine(std::optional<std::string> programPath);
    ~Engine();

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Starts a search of the current position; returns at once.
    void go(const Search::LimitsType& limits);
    // The options the search reads, as the search takes them.
    Search::SearchConfig search_config() const;
    void stop_search();
    void set_ponderhit();
    void wait_until_search_done();

    // Sets the position from a FEN and UCI move texts; returns the reason on failure.
    std::optional<std::string> set_game_position(const std::string& fen, const std::vector<std::string>& moves);
    // Mirrors the current position; returns the reason on failure.
    std::optional<std::string> flip();

    // Ends the program (exit status 1) unless the network "EvalFile" names is loaded.
    void verify_network() const;
    void load_network_file(const std::string& name);
    std::string export_network(const std::optional<std::filesystem::path>& fileName) const;
    const Eval::NNUE::Network& network() const { return **networks; }
    const Eval::NNUE::NetworkReplicas& network_replicas() const { return *networks; }

    void clear_search_state();
    // Why a value of "Threads" or "Hash", or a thread placement, cannot be
    // given its memory, or nothing when it fits (what the engine holds now
    // counts as free, since it is released first).
    std::optional<std::string> threads_refusal(std::size_t threadCount) const;
    std::optional<std::string> hash_refusal(std::size_t mib) const;
    std::optional<std::string> numa_refusal(const NumaConfig& config, const std::string& policy) const;
    void rebuild_threads();
    void resize_hash_table(std::size_t mib);
    std::string apply_numa_policy(const std::string& text);
    std::string processor_text() const;
    std::string thread_allocation_text() const;
    std::string thread_binding_text() const {
        return numa_context.get_numa_config().thread_binding_text(threads.bound_thread_nodes());
    }
    std::string topology_text() const { return numa_context.get_numa_config().topology_text(); }

    void set_on_update_no_moves(decltype(Search::SearchManager::UpdateContext::onUpdateNoMoves) f);
    void set_on_update_full(decltype(Search::SearchManager::UpdateContext::onUpdateFull) f);
    void set_on_iter(decltype(Search::SearchManager::UpdateContext::onIter) f);
    void set_on_bestmove(decltype(Search::SearchManager::UpdateContext::onBestMove) f);
    void set_on_search_start(decltype(Search::SearchManager::UpdateContext::onSearchStart) f);
    void set_on_network_message(decltype(Search::SearchManager::UpdateContext::onNetworkMessage) f);

    OptionsMap& get_options() { return options; }
    const OptionsMap& get_options() const { return options; }
    const Position& position() const { return pos; }
    std::string fen() const { return pos.fen(); }
    bool chess960() const { return options["UCI_Chess960"].as_int() != 0; }
    const std::filesystem::path& get_program_directory() const { return program_directory; }
    const TranspositionTable& transposition_table() const { return tt; }
    ThreadPool& thread_pool() { return threads; }

private:
    std::filesystem::path program_directory;
    ReplicationContext numa_context;
    Position pos;
    std::unique_ptr<StateList> states;
    OptionsMap options;
    ThreadPool threads;
    TranspositionTable tt;
    Eval::NNUE::EvalFile eval_file;
    std::unique_ptr<Eval::NNUE::NetworkReplicas> networks;
    Search::SearchManager::UpdateContext update_context;
    NodeHistoryMap nodeHistories;
};

}  // namespace Brennvik
