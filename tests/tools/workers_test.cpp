#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <set>
#include <thread>
#include <vector>

#include "workers.h"

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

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

#if defined(__linux__)
// The processors each part of a call may run on.
std::vector<std::vector<int>> part_processors(int threads) {
    std::vector<std::vector<int>> out(static_cast<std::size_t>(threads));
    parallel(threads, [&](int t) {
        cpu_set_t set;
        CPU_ZERO(&set);
        pthread_getaffinity_np(pthread_self(), sizeof set, &set);
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set))
                out[std::size_t(t)].push_back(c);
    });
    return out;
}

// Given the whole machine, each part gets a processor of its own, and the
// parts get back what they had afterwards; given fewer threads, nothing is bound.
TEST(TrainerWorkers, PinsThePartsOnlyWhenGivenEveryProcessor) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int count = CPU_COUNT(&allowed);
    if (count < 2)
        GTEST_SKIP() << "one processor";
    const auto before = part_processors(count);
    {
        const ProcessorPinning pinning(count);
        ASSERT_TRUE(pinning.active());
        const auto pinned = part_processors(count);
        std::set<int> used;
        for (const auto& cpus : pinned) {
            ASSERT_EQ(cpus.size(), 1u);
            EXPECT_TRUE(CPU_ISSET(cpus[0], &allowed));
            used.insert(cpus[0]);
        }
        EXPECT_EQ(int(used.size()), count);
    }
    EXPECT_EQ(part_processors(count), before);
    {
        const ProcessorPinning pinning(count - 1);
        EXPECT_FALSE(pinning.active());
        EXPECT_EQ(part_processors(count), before);
    }
}
#endif

}  // namespace
