// A complete search setup without the engine facade: options, thread pool,
// table and node histories, with the search's reports collected.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "board/board_fixture.h"
#include "board/notation.h"
#include "board/position.h"
#include "eval/network.h"
#include "platform/replicated.h"
#include "platform/numa.h"
#include "search/history.h"
#include "search/search.h"
#include "search/thread.h"
#include "search/tt.h"

namespace Brennvik::Testing {

// The built-in network, as the engine loads it.
inline std::unique_ptr<Eval::NNUE::NetworkReplicas> default_network(ReplicationContext& context) {
    BoardTest::init_tables();
    // Copies left in shared memory by an earlier run of these tests that crashed.
    static const std::size_t abandoned = remove_abandoned_shared_objects(context.program_hash);
    (void)abandoned;
    Eval::NNUE::NetworkPtr network = Eval::NNUE::make_network();
    Eval::NNUE::EvalFile evalFile;
    network->load("", "", evalFile);
    return std::make_unique<Eval::NNUE::NetworkReplicas>(context, *network);
}

struct SearchFixture {
    explicit SearchFixture(std::size_t threadCount = 1, std::size_t hashMiB = 4) {
        BoardTest::init_tables();
        updates.onUpdateNoMoves = [this](const Search::InfoNoMoves& i) {
            std::lock_guard lock(mutex);
            noMoves.push_back(i);
        };
        updates.onUpdateFull = [this](const Search::InfoFull& i) {
            std::lock_guard lock(mutex);
            lines.push_back(i);
        };
        updates.onBestMove = [this](std::string_view best, std::string_view ponder) {
            std::lock_guard lock(mutex);
            bestMoves.emplace_back(best);
            ponders.emplace_back(ponder);
        };
        pool.set(numa, shared, updates, threadCount, "auto");
        tt.resize(hashMiB, pool);
    }

    // Starts a search of the FEN after the given moves; returns at once.
    void start(const std::string& fen, Search::LimitsType limits, const std::vector<std::string>& moves = {}) {
        auto states = std::make_unique<std::deque<StateInfo>>(1);
        Position pos;
        pos.set(fen, false, &states->back());
        for (const auto& text : moves) {
            const Move m = parse_move(pos, text);
            states->emplace_back();
            pos.make_move(m, states->back());
        }
        {
            std::lock_guard lock(mutex);
            noMoves.clear();
            lines.clear();
            bestMoves.clear();
            ponders.clear();
        }
        limits.start_time = now_ms();
        pool.start_thinking(config, pos, std::move(states), limits);
    }

    void wait() { pool.main()->wait_until_idle(); }

    // Runs a search to its end and returns the best-move text.
    std::string run(const std::string& fen, Search::LimitsType limits, const std::vector<std::string>& moves = {}) {
        start(fen, limits, moves);
        wait();
        std::lock_guard lock(mutex);
        return bestMoves.empty() ? std::string() : bestMoves.back();
    }

    std::string run_depth(const std::string& fen, int depth) {
        Search::LimitsType limits;
        limits.depth = depth;
        return run(fen, limits);
    }

    std::mutex mutex;
    std::vector<Search::InfoNoMoves> noMoves;
    std::vector<Search::InfoFull> lines;
    std::vector<std::string> bestMoves, ponders;

    NumaConfig numa = NumaConfig::single_node(4);
    ReplicationContext replication;
    std::unique_ptr<Eval::NNUE::NetworkReplicas> networks = default_network(replication);
    Search::SearchConfig config;
    Search::SearchManager::UpdateContext updates;
    NodeHistoryMap histories;
    TranspositionTable tt;
    ThreadPool pool;  // after the table and histories, so its threads stop first
    Search::SharedState shared{pool, tt, histories, networks.get()};

};

}  // namespace Brennvik::Testing
