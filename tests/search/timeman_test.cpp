/*
 * Checks how a search's limits become a time or node budget and when that budget raises the pool's
 * stop flag. Most tests build limits with a helper, pass them to init_for_search and compare
 * targetTime and hardLimit; others go on to poll_limits or end_of_iteration, which do the
 * stopping. The scale factor and the node budget live in the manager and carry over from one
 * search to the next, so tests with several searches depend on their order. The last test asks the
 * limits alone whether a search would end without a stop command.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "pool_fixture.h"
#include "search/timeman.h"

using namespace Brennvik;
using Search::LimitsType;
using Search::SearchManager;
using Search::TimeOptions;

namespace {

// One clock situation and the budgets expected from it, all times in milliseconds. A movesToGo of
// 0 means sudden death.
struct ClockCase {
    const char* name;
    Color us;
    std::int64_t ourTime, theirTime, increment;
    int movesToGo, gamePly;
    bool ponder;
    std::int64_t target, hard;
};

// Both sides get the same increment. The fixed start time of 1000 lets a test see that it reaches
// the manager unchanged.
LimitsType clock_limits(Color us, std::int64_t ours, std::int64_t theirs, std::int64_t inc, int mtg) {
    LimitsType limits;
    limits.time[us] = ours;
    limits.time[~us] = theirs;
    limits.increment[us] = limits.increment[~us] = inc;
    limits.moves_to_go = mtg;
    limits.start_time = 1000;
    return limits;
}

// Budgets worked out by hand from the time formulas (Move Overhead 10 ms).
TEST(TimeManagement, BudgetsForClockSituations) {
    // The ponder case shows the bonus of a quarter: 1250 becomes 1562, while the hard limit stays
    // at 8591. The last cases show that a nearly empty clock still yields at least 1 ms rather
    // than zero or a negative budget.
    const ClockCase cases[] = {
        {"sudden death, first move", White, 60000, 60000, 0, 0, 0, false, 1250, 8591},
        {"sudden death, middlegame", White, 60000, 60000, 0, 0, 40, false, 2256, 15505},
        {"increment", White, 10000, 10000, 100, 0, 20, false, 362, 2488},
        {"black to move reads black's clock", Black, 20000, 40000, 0, 0, 1, false, 254, 1745},
        {"moves to go 1 ignores the opponent", White, 5000, 1000, 0, 1, 30, false, 4400, 4400},
        {"moves to go 40", White, 300000, 300000, 0, 40, 10, false, 7234, 41233},
        {"moves to go 40, behind on the clock", White, 30000, 300000, 0, 40, 10, false, 188, 1071},
        {"ponder grows the target only", White, 60000, 60000, 0, 0, 0, true, 1562, 8591},
        {"losing clock", White, 1000, 60000, 0, 0, 60, false, 1, 6},
        {"half a second", White, 500, 500, 0, 0, 0, false, 1, 3},
        {"almost flagged", White, 5, 5, 0, 0, 0, false, 1, 1},
    };
    for (const auto& c : cases) {
        // A new manager per case, because the sudden death factor is kept after the first search
        // and would distort the following cases.
        SearchManager manager({});
        LimitsType limits = clock_limits(c.us, c.ourTime, c.theirTime, c.increment, c.movesToGo);
        manager.init_for_search(limits, c.us, c.gamePly, TimeOptions{10, 0, c.ponder});
        EXPECT_EQ(manager.targetTime, c.target) << c.name;
        EXPECT_EQ(manager.hardLimit, c.hard) << c.name;
        EXPECT_EQ(manager.startTime, 1000) << c.name;
        EXPECT_FALSE(manager.nodesAsTime) << c.name;
    }
}

TEST(TimeManagement, NoClockMeansNoTimeLimit) {
    SearchManager manager({});
    LimitsType limits = clock_limits(White, 0, 0, 0, 0);
    limits.time[Black] = 5000;  // only our own clock counts
    manager.init_for_search(limits, White, 0, {});
    // 2^62 - 1 stands for no limit: no real elapsed time reaches it.
    EXPECT_EQ(manager.targetTime, (std::int64_t(1) << 62) - 1);
    EXPECT_EQ(manager.hardLimit, (std::int64_t(1) << 62) - 1);
}

TEST(TimeManagement, SuddenDeathScaleIsFixedOncePerGame) {
    SearchManager manager({});
    LimitsType first = clock_limits(White, 60000, 60000, 0, 0);
    manager.init_for_search(first, White, 0, {});
    const double factor = manager.adjustFactor;
    EXPECT_NEAR(factor, 1.14807, 1e-5);

    // The second move keeps the first move's factor instead of recomputing
    // it from the smaller clock (which would give 607 / 4171).
    LimitsType second = clock_limits(White, 30000, 30000, 0, 0);
    manager.init_for_search(second, White, 2, {});
    // Compared exactly, since the stored factor must be left untouched and not merely come out
    // close.
    EXPECT_EQ(manager.adjustFactor, factor);
    EXPECT_EQ(manager.targetTime, 665);
    EXPECT_EQ(manager.hardLimit, 4570);

    // Resetting forgets the factor, so the same 30 s clock is now scaled from scratch and gives
    // 607 instead of 665.
    manager.reset_game();
    manager.init_for_search(second, White, 2, {});
    EXPECT_EQ(manager.targetTime, 607);
    EXPECT_EQ(manager.hardLimit, 4171);
}

TEST(TimeManagement, NodesAsTime) {
    Testing::PoolFixture env(1);
    SearchManager manager({});
    // At 600 nodes per millisecond the 10000 ms clock becomes 6000000 nodes and the move time of 7
    // ms becomes 4200. init_for_search rewrites the caller's limits in place, so the later steps
    // see nodes in those fields.
    const TimeOptions options{10, 600, false};

    LimitsType limits = clock_limits(White, 10000, 10000, 0, 0);
    limits.move_time = 7;
    manager.init_for_search(limits, White, 0, options);
    EXPECT_TRUE(manager.nodesAsTime);
    EXPECT_EQ(manager.nodeBudget, 6000000);
    EXPECT_EQ(limits.time[White], 6000000);
    EXPECT_EQ(limits.node_rate, 600);
    EXPECT_EQ(limits.move_time, 4200);
    EXPECT_EQ(manager.targetTime, 182518);
    EXPECT_EQ(manager.hardLimit, 1174539);

    // Time is now the nodes searched by all threads.
    env.pool.worker(0).nodes = 1234;
    EXPECT_EQ(manager.elapsed(env.pool), 1234);

    // After the search the nodes used are taken off the game's budget, which
    // the next search uses instead of the clock.
    manager.finish_search(limits, White, 1000000);
    EXPECT_EQ(manager.nodeBudget, 5000000);
    // The clock would give 9000 * 600 = 5400000, so a result of 5000000 shows that the remaining
    // budget was used.
    LimitsType next = clock_limits(White, 9000, 9000, 0, 0);
    manager.init_for_search(next, White, 2, options);
    EXPECT_EQ(next.time[White], 5000000);
}

TEST(TimeManagement, NodesAsTimeRefillsAtANewPeriod) {
    SearchManager manager({});
    const TimeOptions options{0, 100, false};
    LimitsType limits = clock_limits(White, 1000, 1000, 0, 2);
    manager.init_for_search(limits, White, 0, options);
    EXPECT_EQ(manager.nodeBudget, 100000);
    EXPECT_EQ(manager.nodeReserve, 100000);

    // Takes 30000 from 100000. The next search has fewer moves to go, 1 after 2, and so belongs to
    // the same period.
    manager.finish_search(limits, White, 30000);
    LimitsType second = clock_limits(White, 700, 1000, 0, 1);
    manager.init_for_search(second, White, 1, options);
    EXPECT_EQ(manager.nodeBudget, 70000);  // same period: no refill

    // Leaves 70000 - 60000 = 10000, which the refill adds to instead of replacing.
    manager.finish_search(second, White, 60000);
    LimitsType third = clock_limits(White, 1000, 1000, 0, 2);
    manager.init_for_search(third, White, 2, options);
    EXPECT_EQ(manager.nodeBudget, 10000 + 100000);  // moves to go went up: refill
}

// "go" accepts any 64-bit value; budgets stay defined (the sanitizer build checks the
// arithmetic) and ordered, and never wrap into tiny or negative limits.
TEST(TimeManagement, ExtremeClockValuesSaturate) {
    constexpr std::int64_t Max = INT64_MAX, Min = INT64_MIN;
    struct Case {
        const char* name;
        std::int64_t ours, inc, moveTime, nodestime;
        int movesToGo;
    };
    // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit in an int
    // before the minus sign is applied.
    const Case cases[] = {
        {"huge increment", 1000, 1000000000000000000, 0, 0, 0},
        {"largest increment, tiny clock", 10, Max, 0, 0, 0},
        {"smallest increment", 1000, Min, 0, 0, 0},
        {"largest clock", Max, Max, 0, 0, 0},
        {"largest clock, moves to go", Max, Max, 0, 0, 40},
        {"negative moves to go", 1000, Max, 0, 0, -2147483647 - 1},
        {"nodestime, largest clock", Max, 0, 0, 10000, 0},
        {"nodestime, largest increment", 1000, Max, 0, 10000, 0},
        {"nodestime, smallest increment", 1000, Min, 0, 10000, 0},
        {"nodestime, largest move time", 0, 0, Max, 10000, 0},
    };
    for (const auto& c : cases) {
        SearchManager manager({});
        LimitsType limits = clock_limits(White, c.ours, c.ours, c.inc, c.movesToGo);
        limits.move_time = c.moveTime;
        manager.init_for_search(limits, White, 0, TimeOptions{5000, c.nodestime, true});
        EXPECT_GE(manager.targetTime, 1) << c.name;
        // Undoes the ponder bonus: a target of 125 may go with a hard limit of 100, and 125 / 5 *
        // 4 = 100. Dividing first keeps the product from overflowing for huge targets.
        EXPECT_GE(manager.hardLimit, manager.targetTime / 5 * 4) << c.name;  // the ponder bonus is on top
        if (c.moveTime) EXPECT_EQ(limits.move_time, Max) << c.name;
        // Max times 10000 does not fit in 64 bits, so the budget has to stop at Max.
        if (c.nodestime && c.ours == Max) EXPECT_EQ(manager.nodeBudget, Max) << c.name;
        manager.finish_search(limits, White, 12345);
        // Without nodestime the budget may stay at its start value of -1. With it, spending more
        // than is left has to end at 0, as in the case with an empty clock.
        EXPECT_GE(manager.nodeBudget, c.nodestime ? 0 : -1) << c.name;
    }

    // A larger increment never shrinks the budget, up to the largest one.
    std::int64_t lastTarget = 0;
    // The increments must stay in ascending order, as each target is compared with the one before.
    for (const std::int64_t inc : {std::int64_t(0), std::int64_t(1000), std::int64_t(1) << 40, std::int64_t(1) << 60, Max}) {
        SearchManager manager({});
        LimitsType limits = clock_limits(White, 1000, 1000, inc, 0);
        manager.init_for_search(limits, White, 0, TimeOptions{10, 0, false});
        EXPECT_GE(manager.targetTime, lastTarget) << inc;
        EXPECT_GE(manager.hardLimit, manager.targetTime) << inc;
        lastTarget = manager.targetTime;
    }
}

TEST(TimeManagement, PollStopsAtTheLimits) {
    Testing::PoolFixture env(2);
    SearchManager& manager = *env.pool.manager();

    LimitsType nodes;
    nodes.nodes = 5000;
    manager.init_for_search(nodes, White, 0, {});
    manager.poll_limits(nodes, env.pool);
    // A node limit this small asks for a new check after 4 calls, against 512 for the clock
    // further down, so the search does not overshoot by much.
    EXPECT_EQ(manager.callsLeft, 4);
    EXPECT_FALSE(env.pool.stop);
    // The threads' nodes are added up: 3000 + 2000 just reaches 5000, and reaching the limit is
    // enough to stop. The poll checks at once although callsLeft was 4, so counting down is left
    // to the caller.
    env.pool.worker(0).nodes = 3000;
    env.pool.worker(1).nodes = 2000;
    manager.poll_limits(nodes, env.pool);
    EXPECT_TRUE(env.pool.stop);

    // While pondering nothing stops the search.
    env.pool.stop = false;
    // The node limit is still reached, so pondering is the one thing that holds the stop back.
    manager.pondering = true;
    manager.poll_limits(nodes, env.pool);
    EXPECT_FALSE(env.pool.stop);
    manager.pondering = false;

    LimitsType clock = clock_limits(White, 60000, 60000, 0, 0);
    clock.start_time = now_ms() - 10000;  // 10 s used, above the hard limit
    manager.init_for_search(clock, White, 0, {});
    manager.poll_limits(clock, env.pool);
    EXPECT_EQ(manager.callsLeft, 512);
    EXPECT_TRUE(env.pool.stop);

    env.pool.stop = false;
    LimitsType moveTime;
    moveTime.move_time = 50;
    // The 50 ms are already used up when the poll runs, so the test needs no sleep.
    moveTime.start_time = now_ms() - 50;
    manager.init_for_search(moveTime, White, 0, {});
    manager.poll_limits(moveTime, env.pool);
    EXPECT_TRUE(env.pool.stop);
}

TEST(TimeManagement, EndOfIteration) {
    Testing::PoolFixture env(1);
    SearchManager& manager = *env.pool.manager();
    LimitsType limits = clock_limits(White, 60000, 60000, 0, 0);
    // At least 600 ms count as used, which lies above the 500 ms cap for a single legal move and
    // far below the budgets set next.
    limits.start_time = now_ms() - 600;
    manager.init_for_search(limits, White, 0, {});
    // Replaces the computed budgets, so that a stop further down cannot come from the ordinary
    // time limits.
    manager.targetTime = 100000;
    manager.hardLimit = 200000;
    manager.start_iterations();

    // Describes a calm search: the score has not moved, the best move has stood since depth 9, and
    // 900 of 1000 nodes went into it.
    Search::IterationData data;
    data.bestValue = 30;
    data.completedDepth = 10;
    data.lastBestMoveDepth = 9;
    data.bestMoveEffort = 900;
    data.nodes = 1000;
    data.rootMoveCount = 20;
    data.firstRootValue = 30;
    data.lastLineValue = 30;

    // Plenty of time left: go on, and let the helpers deepen.
    env.pool.advanceDepth = false;
    manager.end_of_iteration(limits, data, env.pool);
    EXPECT_FALSE(env.pool.stop);
    EXPECT_TRUE(env.pool.advanceDepth);

    // A single legal move caps the iteration budget at 500 ms.
    data.rootMoveCount = 1;
    manager.end_of_iteration(limits, data, env.pool);
    EXPECT_TRUE(env.pool.stop);

    // A mate found in the last line stops at once; while pondering it only
    // arms the stop for "ponderhit".
    env.pool.stop = false;
    // Back to 20 moves, so the single-move cap cannot be what ends this iteration.
    data.rootMoveCount = 20;
    data.lastLineValue = MateValue - 3;
    manager.pondering = true;
    manager.end_of_iteration(limits, data, env.pool);
    EXPECT_FALSE(env.pool.stop);
    EXPECT_TRUE(manager.stopAfterPonder);
    manager.pondering = false;
    // With pondering over, the armed flag makes the poll stop, although the hard limit of 200000
    // ms is far away.
    manager.poll_limits(limits, env.pool);
    EXPECT_TRUE(env.pool.stop);
}

TEST(TimeManagement, MateLimit) {
    Testing::PoolFixture env(1);
    SearchManager& manager = *env.pool.manager();
    LimitsType limits;
    // Mate in 3 moves takes at most 5 plies for the winner, so a mate in 7 plies is too long and
    // one in 5 stops. Being mated in 6 plies is also 3 moves, so the limit works for both sides. A
    // limit of 0 turns the check off, even for a mate in 1 ply.
    limits.mate = 3;
    manager.stop_on_mate_limit(limits, MateValue - 7, env.pool);
    EXPECT_FALSE(env.pool.stop);
    manager.stop_on_mate_limit(limits, MateValue - 5, env.pool);
    EXPECT_TRUE(env.pool.stop);
    env.pool.stop = false;
    manager.stop_on_mate_limit(limits, -MateValue + 6, env.pool);
    EXPECT_TRUE(env.pool.stop);
    env.pool.stop = false;
    limits.mate = 0;
    manager.stop_on_mate_limit(limits, MateValue - 1, env.pool);
    EXPECT_FALSE(env.pool.stop);
}

}  // namespace

namespace {

// Which limits end a search without "stop"; the others are stopped by the next command
// that has to wait for the search.
TEST(TimeManagement, LimitsThatEndASearchByThemselves) {
    // Starts from default limits for each call, so a check sees just the fields its own lambda
    // sets.
    const auto limits = [](auto set) {
        LimitsType l;
        set(l);
        return l.ends_by_itself(White);
    };
    EXPECT_FALSE(limits([](LimitsType&) {}));
    // A mate limit alone may never be met, so it does not count as an end.
    EXPECT_FALSE(limits([](LimitsType& l) { l.mate = 3; }));
    EXPECT_FALSE(limits([](LimitsType& l) { l.time[Black] = 1000; }));  // only the opponent's clock
    // The largest value of a clock, move time or node limit counts as no real bound.
    EXPECT_FALSE(limits([](LimitsType& l) { l.time[White] = INT64_MAX; }));
    EXPECT_FALSE(limits([](LimitsType& l) { l.move_time = INT64_MAX; }));
    EXPECT_FALSE(limits([](LimitsType& l) { l.nodes = UINT64_MAX; }));
    // The boundary lies between MaxPly - 1, which does not count as an end, and MaxPly - 2, which
    // does.
    EXPECT_FALSE(limits([](LimitsType& l) { l.depth = MaxPly - 1; }));
    // Infinite overrides the depth limit.
    EXPECT_FALSE(limits([](LimitsType& l) { l.depth = 5, l.infinite = 1; }));
    EXPECT_TRUE(limits([](LimitsType& l) { l.time[White] = 1000; }));
    EXPECT_TRUE(limits([](LimitsType& l) { l.move_time = 1; }));
    EXPECT_TRUE(limits([](LimitsType& l) { l.nodes = 1; }));
    EXPECT_TRUE(limits([](LimitsType& l) { l.depth = MaxPly - 2; }));
    // The depth limit ends the search even if no mate is found.
    EXPECT_TRUE(limits([](LimitsType& l) { l.depth = 3, l.mate = 2; }));
}

}  // namespace
