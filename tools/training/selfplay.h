// One self-play game at a time: the engine's ordinary search, with its own
// thread pool of one thread, hash table and histories, plays both sides from a
// random opening and the positions worth training on are packed into records.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "adjudication.h"
#include "gamefile.h"
#include "eval/network.h"
#include "frontend/openings.h"
#include "platform/numa.h"
#include "record.h"
#include "search/history.h"
#include "search/search.h"
#include "search/thread.h"
#include "search/tt.h"

namespace Brennvik::Training {

struct SelfPlayConfig {
    std::uint64_t softNodes = 5000;  // stop after the iteration that reaches this many nodes
    std::uint64_t hardNodes = 0;     // the search's own node limit; 0: ten times softNodes
    int randomPlies = OpeningRandomPlies;
    double chess960Share = 0.1;
    int openingMaxCp = OpeningMaxCp;  // openings whose short search is beyond this are dropped
    std::size_t hashMiB = 16;
    std::string syzygyPath;  // tablebase adjudication when set (see tablebase_end)
    AdjudicationRules adjudication;
};

struct GameStats {
    Outcome outcome = Outcome::Draw;
    std::string reason;
    int plies = 0;
    std::uint64_t nodes = 0;
    std::int64_t searchMs = 0;
};

// The game's outcome from the tablebases when a tablebase path is set and the
// loaded tables hold the position (Tablebases::init must have read the path).
std::optional<GameEnd> tablebase_end(const Position& pos, const std::string& syzygyPath);

class SelfPlayer {
public:
    SelfPlayer(const Eval::NNUE::NetworkReplicas& networks, const SelfPlayConfig& config);
    ~SelfPlayer();
    SelfPlayer(const SelfPlayer&) = delete;
    SelfPlayer& operator=(const SelfPlayer&) = delete;

    // Plays one game from the opening the seed draws into game: its start, every
    // searched ply's best move and score, and the outcome. Returns nothing when
    // stop was raised first.
    std::optional<GameStats> play(std::uint64_t seed, const std::atomic<bool>& stop, Game& game);

    struct SearchResult {
        Move best = NoMove;
        Value score = 0;
        std::uint64_t nodes = 0;
    };
    // Searches the current position of a game, whose states reach back to its start.
    SearchResult search(const Position& pos, std::uint64_t softNodes);
    void new_game();

private:
    SelfPlayConfig config;
    std::uint64_t softLimit = 0;

    NumaConfig numa = NumaConfig::single_node(1);
    Search::SearchConfig searchConfig;  // the options at their defaults
    Search::SearchManager::UpdateContext updates;
    NodeHistoryMap histories;
    TranspositionTable tt;
    ThreadPool pool;  // after the table and histories, so its thread stops first
    Search::SharedState shared;
};

}  // namespace Brennvik::Training
