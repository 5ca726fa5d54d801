// Time management and the main thread's search manager: turns the clock
// limits of a "go" into a target time and a hard limit, polls the limits while
// the search runs and decides after each iteration whether to go on. When
// "nodestime" is non-zero all budgets are counted in searched nodes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "board/types.h"
#include "search/limits.h"

namespace Brennvik {
class ThreadPool;
}

namespace Brennvik::Search {

class Searcher;
struct InfoNoMoves;
struct InfoFull;
struct InfoCurrentMove;

// The option values time management reads.
struct TimeOptions {
    std::int64_t moveOverhead = 10;  // "Move Overhead", milliseconds
    std::int64_t nodestime = 0;      // "nodestime", nodes per millisecond; 0 = real time
    bool ponder = false;             // "Ponder"
};

// What the root search hands over after each completed iteration.
struct IterationData {
    Value bestValue = 0;              // the iteration's best score
    int completedDepth = 0;
    int lastBestMoveDepth = 0;        // depth at which the best move last changed
    std::uint64_t bestMoveEffort = 0; // nodes spent on the best root move
    std::uint64_t nodes = 0;          // the main searcher's node count
    std::size_t rootMoveCount = 0;
    Value firstRootValue = 0;         // value of root move 0
    Value lastLineValue = 0;          // value of root move MultiPV - 1, the last line searched
};

class SearchManager {
public:
    // The six search-output callbacks, in this order.
    struct UpdateContext {
        std::function<void(const InfoNoMoves&)> onUpdateNoMoves;
        std::function<void(const InfoFull&)> onUpdateFull;
        std::function<void(const InfoCurrentMove&)> onIter;
        std::function<void(std::string_view bestMove, std::string_view ponderMove)> onBestMove;
        std::function<void()> onSearchStart;
        std::function<void(std::string_view)> onNetworkMessage;
    };

    static constexpr std::int64_t NoTimeLimit = (std::int64_t(1) << 62) - 1;

    explicit SearchManager(const UpdateContext& ctx) : updates(ctx) {}

    // The budgets of one search; may rewrite the limits' clock, increment
    // and node rate when nodes count as time.
    void init_for_search(LimitsType& limits, Color us, int gamePly, const TimeOptions& options);

    // Milliseconds since "go", or total nodes searched when nodes are time.
    std::int64_t elapsed(const ThreadPool& threads) const;

    // The main thread's periodic limit check, every 512 of its nodes.
    void poll_limits(const LimitsType& limits, ThreadPool& threads);

    // After each completed iteration, when the limits use time management.
    void end_of_iteration(const LimitsType& limits, const IterationData& data, ThreadPool& threads);

    void stop_on_mate_limit(const LimitsType& limits, Value firstRootValue, ThreadPool& threads);

    // Fills the recent-score ring at the start of a search.
    void start_iterations();

    // After the search: carry this search's time reduction to the next one
    // and, with nodes as time, keep what is left of the game's nodes.
    void finish_search(const LimitsType& limits, Color us, std::uint64_t nodesSearched);

    // Forget everything carried from one search to the next (a new game).
    void reset_game();

    std::int64_t startTime = 0;
    std::int64_t targetTime = 0;
    std::int64_t hardLimit = 0;
    bool nodesAsTime = false;
    std::int64_t nodeBudget = -1;
    std::int32_t lastMovesToGo = 0;
    std::int64_t nodeReserve = 0;
    double adjustFactor = -1.0;
    std::int32_t callsLeft = 0;
    std::atomic<bool> pondering{false};
    std::array<std::int32_t, 4> recentScores{};
    double previousReduction = 1.0;
    std::int32_t previousBestScore = InfiniteValue;
    std::int32_t previousAverageScore = InfiniteValue;
    bool stopAfterPonder = false;

    // The engine's callbacks: installed after the pool is built, so held by reference.
    const UpdateContext& updates;

private:
    std::size_t recentIndex = 0;  // position in recentScores of the next iteration
    double bestMoveChanges = 0;   // decaying sum of best-move changes over all threads
    double searchReduction = 1.0; // the time reduction of the running search
};

}  // namespace Brennvik::Search
