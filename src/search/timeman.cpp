/*
 * Turns the clock into budgets and decides when a search has to end. init_for_search() sets a soft
 * targetTime and a hardLimit; poll_limits() enforces the hard one in mid-iteration, while
 * end_of_iteration() rescales the target by how settled the search looks. Both act through the
 * pool's stop flag, except that while pondering end_of_iteration() only notes its wish in
 * stopAfterPonder for a later poll. start_iterations() and finish_search() bracket a search, and
 * what they carry to the next one lasts until reset_game().
 */
#include "search/timeman.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdlib>

#include "search/params.h"
#include "search/search.h"
#include "search/thread.h"

namespace Brennvik::Search {

namespace {

// "go" accepts any 64-bit clock, increment or move time, so the budget arithmetic
// saturates instead of overflowing; no real clock comes near the bounds.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // A sum can overflow only when both operands have the same sign, so the sign of b tells which
    // end was passed.
    return __builtin_add_overflow(a, b, &r) ? (b > 0 ? INT64_MAX : INT64_MIN) : r;
}

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // Subtracting a negative b can only overflow upwards, a positive one only downwards.
    return __builtin_sub_overflow(a, b, &r) ? (b < 0 ? INT64_MAX : INT64_MIN) : r;
}

std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    return __builtin_mul_overflow(a, b, &r) ? ((a < 0) != (b < 0) ? INT64_MIN : INT64_MAX) : r;
}

// A budget computed in floating point, capped so that it converts to an integer and
// leaves room for the ponder bonus.
std::int64_t to_budget(double ms) {
    constexpr double cap = double(SearchManager::NoTimeLimit);
    // The negated comparison also sends NaN to the cap, since any comparison with NaN is false;
    // converting it to an integer would be undefined.
    return !(ms < cap) ? SearchManager::NoTimeLimit : std::int64_t(std::max(ms, -cap));
}

// A parameter given in units of 1 / scale.
double ratio(int value, double scale) { return double(value) / scale; }

}  // namespace

void SearchManager::init_for_search(LimitsType& limits, Color us, int gamePly, const TimeOptions& options) {
    const std::int64_t n = options.nodestime;
    startTime = limits.start_time;
    nodesAsTime = n != 0;
    // elapsed() will count nodes, so a fixed move time must become nodes too: 100 ms at 600 nodes
    // per millisecond is 60000.
    if (nodesAsTime)
        limits.move_time = sat_mul(limits.move_time, n);

    // A zero clock means there is no time to manage, so neither budget can end the search.
    if (limits.time[us] == 0) {
        targetTime = hardLimit = NoTimeLimit;
        return;
    }

    std::int64_t overhead = options.moveOverhead;
    std::int64_t time = limits.time[us];
    std::int64_t inc = limits.increment[us];
    const std::int32_t mtg = limits.moves_to_go;
    std::int64_t scale = 1;

    if (nodesAsTime) {
        // The game's node budget is set on its first search; a new
        // time-control period adds the reserve again.
        if (nodeBudget == -1) {
            // With 60000 ms, an increment of 1000 and n = 600, the budget is 36000000 nodes and
            // the reserve 59000 * 600 = 35400000. A later rise in moves to go, say from 1 to 40,
            // is read as a new period.
            nodeBudget = sat_mul(n, time);
            nodeReserve = sat_mul(sat_sub(time, inc), n);
        } else if (mtg > 0 && lastMovesToGo < mtg && nodeReserve > 0) {
            nodeBudget = sat_add(nodeBudget, nodeReserve);
        }
        inc = sat_mul(inc, n);
        lastMovesToGo = mtg;
        overhead = sat_mul(overhead, n);
        limits.time[us] = nodeBudget;
        limits.increment[us] = inc;
        limits.node_rate = n;
        time = nodeBudget;
        scale = n;
    }

    // Back to milliseconds whatever the unit of time, and at least 1 so that the logarithm below
    // is defined.
    const std::int64_t scaled = std::max<std::int64_t>(time / scale, 1);

    // How many moves ahead the remaining time must last.
    const std::int64_t m = mtg != 0 ? std::min<std::int64_t>(mtg, Param::TmMovesHorizon)
                         : scaled > 999 ? Param::TmMovesHorizon
                                        : std::int64_t(double(scaled) * ratio(Param::TmShortClockMoves, 1e4));

    // The clock plus the increments still to come, less the overhead for m + 2 moves. With time
    // 60000, increment 1000, overhead 10 and m = 10 this is 60000 + 9000 - 120 = 68880. The floor
    // of 1 protects the logarithm and the divisions by dleft.
    const std::int64_t left =
        std::max<std::int64_t>(1, sat_sub(sat_add(time, sat_mul(m - 1, inc)), sat_mul(m + 2, overhead)));
    const double dtime = double(time), dleft = double(left), ply = double(gamePly);

    double optScale, maxScale;
    if (mtg == 0) {
        // A negative value means not yet computed, so the first such search of a game fixes the
        // factor for the later ones.
        if (adjustFactor < 0)
            adjustFactor = std::log10(dleft) * ratio(Param::TmAdjustLog, 1e4) - ratio(Param::TmAdjustBase, 1e4);
        const double logTime = std::log10(double(scaled) / 1000.0);
        const double a = std::min(ratio(Param::TmOptimumCap, 1e6),
                                  ratio(Param::TmOptimumLog, 1e8) * logTime + ratio(Param::TmOptimumLogBase, 1e7));
        // The target is dleft * optScale, so dividing by dleft here makes the cap a share of the
        // real clock rather than of the projected time.
        optScale = std::min(ratio(Param::TmOptimumConst, 1e6)
                                + std::pow(ply + ratio(Param::TmPlyOffset, 1e5), ratio(Param::TmPlyPower, 1e5)) * a,
                            ratio(Param::TmOptimumMax, 1e5) * dtime / dleft)
                 * adjustFactor;
        maxScale = std::min(ratio(Param::TmMaxScaleCap, 1e3),
                            std::max(ratio(Param::TmMaxScaleMin, 1e4),
                                     ratio(Param::TmMaxScaleLog, 1e4) * logTime + ratio(Param::TmMaxScaleBase, 1e4))
                                + ply / ratio(Param::TmMaxScalePly, 1e3));
    } else {
        optScale = std::min((ratio(Param::TmMtgShare, 1e3) + ply / ratio(Param::TmMtgPly, 1e1)) / double(m),
                            ratio(Param::TmMtgShare, 1e3) * dtime / dleft);
        maxScale = ratio(Param::TmMtgMaxBase, 1e3) + ratio(Param::TmMtgMaxPerMove, 1e3) * double(m);
    }

    // Having less time than the opponent shrinks the target; having more
    // does not grow it.
    if (!nodesAsTime && mtg != 1) {
        // With 30000 ms against 60000 the fraction is -30000 / 90001, about -0.33. The 1 in the
        // divisor avoids 0 / 0. Node budgets skip this, as the opponent's clock is still in
        // milliseconds.
        const double them = double(limits.time[~us]);
        optScale *= 1 + ratio(Param::TmBehindOnClock, 1e3) * std::min(0.0, (dtime - them) / (dtime + 1 + them));
    }

    targetTime = to_budget(std::max(1.0, dleft * optScale));
    // The hard limit is never set below the target as it stands here. The ponder bonus comes
    // afterwards and does not raise the hard limit: a target of 1000 becomes 1250.
    hardLimit = to_budget(std::max(double(targetTime),
                                   std::min(ratio(Param::TmHardLimitShare, 1e4) * dtime - double(overhead), double(targetTime) * maxScale)));
    if (options.ponder)
        targetTime += targetTime / 4;
}

std::int64_t SearchManager::elapsed(const ThreadPool& threads) const {
    return nodesAsTime ? std::int64_t(threads.total_nodes()) : now_ms() - startTime;
}

void SearchManager::poll_limits(const LimitsType& limits, ThreadPool& threads) {
    // Small node limits are polled more often to keep the overshoot low: 100000 nodes give 97,
    // while 524288 or more give 512. The minimum is taken in 64 bits, before narrowing.
    callsLeft = limits.nodes ? std::int32_t(std::min<std::uint64_t>(512, limits.nodes / 1024)) : 512;

    // The once-a-second print of the debug statistics belongs here once the
    // diagnostics exist.

    if (pondering)
        return;

    const std::int64_t used = elapsed(threads);
    // stopAfterPonder takes effect at the first poll after pondering is cleared. The move time
    // compares like with like, as init_for_search() has already converted it to nodes where
    // needed.
    if ((limits.use_time_management() && (used > hardLimit || stopAfterPonder))
        || (limits.move_time != 0 && used >= limits.move_time)
        || (limits.nodes != 0 && threads.total_nodes() >= limits.nodes))
        threads.stop = true;
}

void SearchManager::end_of_iteration(const LimitsType& limits, const IterationData& data, ThreadPool& threads) {
    if (!limits.use_time_management() || threads.stop || stopAfterPonder)
        return;

    const double best = data.bestValue;
    // The further the score lies below the previous search's average and the older entry of the
    // ring, the larger this gets. In a new game the previous average is InfiniteValue, and the
    // clamp keeps that within bounds.
    const double fallingEval = std::clamp(
        ((previousAverageScore - best) * ratio(Param::TmFallingPrevious, 1e2) + ratio(Param::TmFallingBase, 1e2)
         + (recentScores[recentIndex] - best) * ratio(Param::TmFallingRecent, 1e2))
            / 100.0,
        ratio(Param::TmFallingMin, 1e3), ratio(Param::TmFallingMax, 1e3));

    // A best move that has held for many depths lets the search stop sooner.
    // (The divisor is one step of a double below its stated value.)
    const double reductionDivisor = std::nextafter(ratio(Param::TmStableDivisor, 1e2), 0.0);
    const double reduction = std::clamp((double(data.completedDepth - data.lastBestMoveDepth)
                                         - ratio(Param::TmStableOffset, 1e2))
                                                * ratio(Param::TmStableSlope, 1e3) / reductionDivisor
                                            + ratio(Param::TmStableBase, 1e3),
                                        ratio(Param::TmStableMin, 1e3), ratio(Param::TmStableMax, 1e3));
    // The reduction divides, so a higher one shortens this search, while the one carried over from
    // the previous search lengthens it.
    const double factor = (ratio(Param::TmPrevReduction, 1e3) + previousReduction)
                        / (ratio(Param::TmReductionDivisor, 1e3) * reduction);
    searchReduction = reduction;

    // Halving lets old changes fade: 4 changes, then 2, then none give 4, 4 and 2. exchange(0)
    // reads and resets in one step, so a change counted meanwhile is not lost.
    bestMoveChanges /= 2;
    for (std::size_t i = 0; i < threads.size(); ++i)
        bestMoveChanges += double(threads.worker(i).pvChanges.exchange(0));
    const double instability = ratio(Param::TmInstabilityBase, 1e3)
                            + ratio(Param::TmInstabilityChanges, 1e3) * bestMoveChanges / double(threads.size());

    // The best move's share of the nodes in units of 1/100000: 30000 of 120000 nodes give 25000.
    // The divisor is at least 1 in case no nodes were counted.
    const std::uint64_t effortShare = data.bestMoveEffort * 100000 / std::max<std::uint64_t>(data.nodes, 1);
    const double effortFactor = std::clamp((double(effortShare) - Param::TmEffortCenter) * -ratio(Param::TmEffortSlope, 1e3)
                                                / Param::TmEffortSpan
                                                + ratio(Param::TmEffortBase, 1e3),
                                            ratio(Param::TmEffortMin, 1e3), ratio(Param::TmEffortMax, 1e3));

    double total = double(targetTime) * fallingEval * factor * instability * effortFactor;
    // A forced move needs little thought. The cap is multiplied by the node rate when nodes are
    // time, and by 1 otherwise.
    if (data.rootMoveCount == 1)
        total = std::min(total, double(Param::TmSingleMove) * double(std::max<std::int64_t>(1, limits.node_rate)));

    const double used = double(elapsed(threads));
    // Besides the budget, a mate within three plies on the last line, or being mated in two on the
    // first, ends the search, as deeper iterations have little to add.
    if (used > std::min(double(hardLimit), total) || data.lastLineValue > MateValue - 4
        || data.firstRootValue == -MateValue + 2) {
        if (pondering)
            stopAfterPonder = true;
        else
            threads.stop = true;
    } else {
        threads.advanceDepth = pondering || used <= ratio(Param::TmAdvanceShare, 1e3) * total;
    }

    // The ring holds four scores, so the slot read above was written four iterations ago; it may
    // be overwritten only after that use.
    recentScores[recentIndex] = data.bestValue;
    recentIndex = (recentIndex + 1) % recentScores.size();
}

void SearchManager::stop_on_mate_limit(const LimitsType& limits, Value firstRootValue, ThreadPool& threads) {
    const int v = std::abs(firstRootValue);
    // MateValue - v is the distance to mate in plies, and a limit of N moves allows 2N: a distance
    // of 5 meets a limit of 3 but not of 2. Taking the absolute value counts being mated as well,
    // and the first bound keeps tablebase scores out.
    if (limits.mate != 0 && !threads.stop && v > TablebaseWinValue && MateValue - v <= 2 * std::int64_t(limits.mate))
        threads.stop = true;
}

void SearchManager::start_iterations() {
    // Without an earlier score the ring starts at 0, since InfiniteValue would look like a huge
    // drop.
    recentScores.fill(previousBestScore == InfiniteValue ? 0 : previousBestScore);
    recentIndex = 0;
    bestMoveChanges = 0;
    searchReduction = 1.0;
}

void SearchManager::finish_search(const LimitsType& limits, Color us, std::uint64_t nodesSearched) {
    previousReduction = searchReduction;
    // The increment is already in nodes here: 1000000 left, 300000 searched and 50000 added leave
    // 750000. The floor of 0 keeps an overspent budget from turning into the -1 that means unset.
    if (nodesAsTime)
        nodeBudget = std::max<std::int64_t>(
            0, sat_add(sat_sub(nodeBudget, std::int64_t(nodesSearched)), limits.increment[us]));
}

// InfiniteValue and the negative values mark "not known yet", which makes the next search compute
// its adjustment and node budget afresh.
void SearchManager::reset_game() {
    previousReduction = ratio(Param::TmNewGameReduction, 1e3);
    callsLeft = 0;
    previousBestScore = previousAverageScore = InfiniteValue;
    adjustFactor = -1.0;
    nodeBudget = -1;
    lastMovesToGo = 0;
}

}  // namespace Brennvik::Search
