#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <set>
#include <thread>
#include <vector>

#include "workers.h"

using namespace Brennvik::Trainer;

namespace {

// Every call runs each part exactly once, on as many threads as parts (the
// caller's among them), whether the pool has to grow for it or has workers
// to spare; and it returns only once every part is done.
TEST(TrainerWorkers, RunsEveryPartOnceOnItsOwnThread) {
    WorkerPool pool;
    const int counts[] = {1, 4, 2, 7, 3, 7, 1, 5};
    for (int round = 0; round < 200; ++round) {
        const int threads = counts[round % std::size(counts)];
        std::vector<int> runs(std::size_t(threads), 0);
        std::vector<std::thread::id> ids(static_cast<std::size_t>(threads));
        std::atomic<int> done = 0;
        pool.run(threads, [&](int t) {
            ++runs[std::size_t(t)];
            ids[std::size_t(t)] = std::this_thread::get_id();
            ++done;
        });
        ASSERT_EQ(done.load(), threads) << "round " << round;
        EXPECT_EQ(runs, std::vector<int>(std::size_t(threads), 1)) << "round " << round;
        EXPECT_EQ(ids[0], std::this_thread::get_id());
        EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), std::size_t(threads));
    }
    // Workers are started once, for the largest call.
    EXPECT_EQ(pool.workers(), 6);
}

// The caller's part may throw: the call still waits for the workers' parts,
// which use the job, before passing the exception on, and the pool works on.
TEST(TrainerWorkers, CallerExceptionWaitsForTheWorkers) {
    WorkerPool pool;
    std::atomic<int> done = 0;
    EXPECT_THROW(pool.run(3,
                          [&](int t) {
                              if (t == 0)
                                  throw std::runtime_error("part 0");
                              std::this_thread::sleep_for(std::chrono::milliseconds(20));
                              ++done;
                          }),
                 std::runtime_error);
    EXPECT_EQ(done.load(), 2);
    pool.run(3, [&](int) { ++done; });
    EXPECT_EQ(done.load(), 5);
}

// A call from inside a part runs its own parts in turn on that thread.
TEST(TrainerWorkers, NestedCallRunsOnTheCallingThread) {
    WorkerPool pool;
    std::vector<std::vector<int>> order(3);
    pool.run(3, [&](int t) {
        const auto self = std::this_thread::get_id();
        pool.run(4, [&](int inner) {
            EXPECT_EQ(std::this_thread::get_id(), self);
            order[std::size_t(t)].push_back(inner);
        });
    });
    for (const auto& parts : order)
        EXPECT_EQ(parts, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
