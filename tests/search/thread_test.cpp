/*
 * Checks the thread pool's life cycle and how one thread's result is chosen for reporting. The
 * pool tests build a fixture with a given thread count, set or read worker state directly, and
 * compare it with what a rebuild, a clear or a real search should leave. Jobs and searches run on
 * other threads, so results are read after waiting for those threads. The vote tests run no
 * search: they feed hand-made root moves to the choice, first as a plain list and then through the
 * pool's workers.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "pool_fixture.h"
#include "search_fixture.h"
#include "search/search.h"
#include "search/thread.h"

using namespace Brennvik;
using Search::RootMove;

namespace {

// Only a move, a score, bound flags and a PV length are set, as the vote cases differ in nothing
// else. The PV is padded with one repeated filler move, so its length counts but its moves mean
// nothing; a pvLength no greater than what the constructor leaves changes nothing.
RootMove result(Move m, Value v, std::size_t pvLength = 1, bool lower = false, bool upper = false) {
    RootMove r(m);
    r.value = v;
    r.isLowerBound = lower;
    r.isUpperBound = upper;
    while (r.pv.size() < pvLength)
        r.pv.push_back(Move(SqA7, SqA6));
    return r;
}

const Move A(SqE2, SqE4), B(SqD2, SqD4), C(SqG1, SqF3);

TEST(ThreadPool, RebuildsWithOneToManyThreads) {
    Testing::PoolFixture env(1);
    // Growing and shrinking on the same fixture shows that nothing of the previous size is left,
    // for example five workers when three are asked for.
    for (std::size_t n : {1, 2, 5, 3, 1}) {
        env.build(n);
        ASSERT_EQ(env.pool.size(), n);
        ASSERT_EQ(env.histories.size(), 1u);
        const NodeSharedHistories* histories = env.histories.at(0).get();
        EXPECT_EQ(histories->thread_count(), n);

        std::set<const Search::Searcher*> workers;
        for (std::size_t i = 0; i < n; ++i) {
            const Search::Searcher& w = env.pool.worker(i);
            workers.insert(&w);
            EXPECT_EQ(w.threadIndex, i);
            EXPECT_EQ(w.indexOnNode, i);
            EXPECT_EQ(w.threadsOnNode, n);
            EXPECT_EQ(w.replicaNode, 0u);
            EXPECT_EQ(w.nodeHistories, histories);
            EXPECT_EQ(w.manager != nullptr, i == 0) << "thread " << i;
            EXPECT_EQ(&w.shared.tt, &env.tt);
        }
        // The set holds addresses, so two indices sharing one worker would make it smaller than n.
        EXPECT_EQ(workers.size(), n);
        EXPECT_TRUE(env.pool.bound_thread_nodes().empty());
        // What the memory check counted beforehand is what the pool holds.
        EXPECT_EQ(env.pool.memory_held(), ThreadPool::memory_for(env.numa, n, "auto"));
    }
    EXPECT_LT(ThreadPool::memory_for(env.numa, 4, "auto").resident,
              ThreadPool::memory_for(env.numa, 5, "auto").resident);
}

TEST(ThreadPool, ThreadsRunJobsOnLargeStacks) {
    Testing::PoolFixture env(3);
    std::vector<std::size_t> stackSizes(3, 0);
    std::vector<std::thread::id> ids(3);
    for (std::size_t i = 0; i < 3; ++i)
        env.pool.run_on_thread(i, [&, i] {
            pthread_attr_t attr;
            // A failed assertion here leaves only the lambda, so the test goes on with a stack
            // size of 0 for this thread.
            ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
            pthread_attr_getstacksize(&attr, &stackSizes[i]);
            pthread_attr_destroy(&attr);
            ids[i] = std::this_thread::get_id();
        });
    // All jobs must be finished before the vectors are read, and before they go out of scope.
    for (std::size_t i = 0; i < 3; ++i)
        env.pool.wait_on_thread(i);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_GE(stackSizes[i], Thread::StackSize);
        EXPECT_NE(ids[i], std::this_thread::get_id());
    }
    EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), 3u);
}

TEST(ThreadPool, ClearResetsWhatCarriesOverBetweenSearches) {
    Testing::PoolFixture env(2);
    Search::SearchManager& m = *env.pool.manager();
    // Each field gets a value unlike its start value, so one that clear() passed over would show
    // up below.
    m.previousReduction = 1.7;
    m.callsLeft = 77;
    m.previousBestScore = 100;
    m.previousAverageScore = 90;
    m.adjustFactor = 0.9;
    m.nodeBudget = 12345;
    m.lastMovesToGo = 20;
    env.pool.clear();
    EXPECT_EQ(m.previousReduction, 0.85);
    EXPECT_EQ(m.callsLeft, 0);
    EXPECT_EQ(m.previousBestScore, InfiniteValue);
    EXPECT_EQ(m.previousAverageScore, InfiniteValue);
    EXPECT_EQ(m.adjustFactor, -1.0);
    EXPECT_EQ(m.nodeBudget, -1);
    EXPECT_EQ(m.lastMovesToGo, 0);

    // A rebuild makes a fresh manager with the same start values.
    m.previousBestScore = 5;
    env.build(2);
    // The manager is fetched again because m refers to the one from before the rebuild.
    EXPECT_EQ(env.pool.manager()->previousBestScore, InfiniteValue);
    EXPECT_EQ(env.pool.manager()->previousReduction, 0.85);
}

TEST(ThreadPool, TotalsSumAllWorkers) {
    Testing::PoolFixture env(3);
    for (std::size_t i = 0; i < 3; ++i) {
        // Worker i gets 1000, 2000 or 3000 nodes, so leaving out any one of them changes the total
        // of 6000.
        env.pool.worker(i).nodes = 1000 * (i + 1);
        env.pool.worker(i).tablebaseHits = i;
    }
    EXPECT_EQ(env.pool.total_nodes(), 6000u);
    EXPECT_EQ(env.pool.total_tb_hits(), 3u);
}

TEST(ThreadPool, StartThinkingHandsEveryWorkerTheSearch) {
    Testing::SearchFixture env(3);
    // Atomic because the callback may run on a pool thread.
    std::atomic<int> starts{0};
    env.updates.onSearchStart = [&] { ++starts; };
    for (std::size_t i = 0; i < 3; ++i)
        env.pool.worker(i).pvChanges = 4;

    Search::LimitsType limits;
    limits.depth = 3;
    limits.search_moves = {"e2e4", "d2d4", "e2e5", "d2d4"};  // one illegal, one twice
    const std::string best = env.run(std::string(StartFEN), limits, {"g1f3", "g8f6"});
    EXPECT_TRUE(best == "e2e4" || best == "d2d4") << best;

    // The start callback fires once per search, not once per worker.
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(env.tt.generation(), 1);
    EXPECT_TRUE(env.pool.stop);
    for (std::size_t i = 0; i < 3; ++i) {
        const Search::Searcher& w = env.pool.worker(i);
        EXPECT_EQ(w.limits.depth, 3);
        if (i == 0)
            EXPECT_GT(w.nodes, 0u);
        // Two knight moves from the start position: White is to move again, and both the halfmove
        // clock and the move number are 2.
        EXPECT_EQ(w.rootPosition.fen(), "rnbqkb1r/pppppppp/5n2/8/8/5N2/PPPPPPPP/RNBQKB1R w KQkq - 2 2");
        EXPECT_NE(w.rootState.previous, nullptr) << "the game history is visible from the root";
        // Four requested moves become two: e2e5 is illegal and the second d2d4 is a repeat.
        ASSERT_EQ(w.rootMoves.size(), 2u);
    }
}

TEST(ThreadPool, SearchMovesThatAreAllIllegalFallBackToEveryMove) {
    Testing::SearchFixture env(1);
    Search::LimitsType limits;
    limits.depth = 1;
    limits.search_moves = {"e2e5", "a1a1"};
    env.run(std::string(StartFEN), limits);
    // The start position has 16 pawn moves and 4 knight moves.
    EXPECT_EQ(env.pool.worker(0).rootMoves.size(), 20u);
}

TEST(ThreadPool, InfiniteAndPonderSearchesRunUntilStopped) {
    Testing::SearchFixture env(2);
    for (bool ponder : {false, true}) {
        Search::LimitsType limits;
        limits.infinite = !ponder;
        limits.ponder_mode = ponder;
        env.start(std::string(StartFEN), limits);
        EXPECT_FALSE(env.pool.stop);
        EXPECT_EQ(env.pool.manager()->pondering, ponder);
        // Gives a search that wrongly ends by itself time to report a move before the check.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(env.bestMoves.empty());
        // The stop must come before the wait, as neither kind of search ends by itself.
        env.pool.stop = true;
        env.wait();
        EXPECT_TRUE(env.pool.stop);
        ASSERT_EQ(env.bestMoves.size(), 1u);
    }
}

struct VoteCase {
    const char* name;
    std::vector<RootMove> results;
    // Index into results.
    std::size_t expected;
};

TEST(ThreadVote, PicksTheReportedThread) {
    // The cases pit one criterion against another. Two threads agreeing on A at 40 outvote a lone
    // B at 50, yet two at 200 lose to a single exact 31990. Long PVs are given to results that
    // must lose, such as the 30-move lines at 500 against an exact 31600, so PV length cannot
    // decide where score should.
    const std::vector<VoteCase> cases = {
        {"one thread", {result(A, -50)}, 0},
        {"higher score gets more votes", {result(A, 10), result(B, 40)}, 1},
        {"agreeing threads outvote a better score",
         {result(A, 40), result(B, 50), result(A, 40)},
         0},
        {"equal votes: the longer PV", {result(A, 20, 3), result(B, 20, 5)}, 1},
        {"equal votes and PV length: the earlier thread", {result(A, 20, 4), result(B, 20, 4)}, 0},
        {"a decisive exact score beats the vote", {result(A, 200), result(A, 200), result(B, 31990)}, 2},
        {"a shorter mate beats a longer one", {result(A, 31980), result(B, 31994), result(C, 31990)}, 1},
        {"a decisive score that is only a bound does not beat an exact one",
         {result(A, 31700), result(B, 31990, 1, true)},
         0},
        {"nothing beats a decisive exact best",
         {result(A, 31600), result(B, 500, 30), result(B, 500, 30)},
         0},
        {"unsearched results are skipped", {result(A, 0), result(B, 0), result(B, -InfiniteValue, 9)}, 1},
        {"losing scores do not take the vote",
         {result(B, -5), result(A, 0), result(B, -31600, 9, true)},
         0},
    };
    for (const auto& c : cases) {
        std::vector<const RootMove*> pointers;
        // The pointers refer into c.results and keep its order, so the returned index can be
        // compared with expected.
        for (const auto& r : c.results)
            pointers.push_back(&r);
        EXPECT_EQ(pick_best_result(pointers), c.expected) << c.name;
    }
}

// The three moves differ, so no votes add up and the score of 60 decides for worker 1.
TEST(ThreadVote, PoolReportsTheVotedThread) {
    Testing::PoolFixture env(3);
    const Value values[] = {10, 60, 10};
    const Move moves[] = {A, B, C};
    for (std::size_t i = 0; i < 3; ++i)
        env.pool.worker(i).rootMoves = {result(moves[i], values[i])};
    EXPECT_EQ(env.pool.pick_best_thread()->worker, &env.pool.worker(1));
}

}  // namespace
