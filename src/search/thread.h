// The search threads: native threads with large stacks that sleep in an idle
// loop until handed a job, each owning one search worker; thread 0 is the main
// thread, whose worker also owns the search manager.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string_view>
#include <vector>

#include "platform/memory_room.h"
#include "platform/numa.h"
#include "search/limits.h"
#include "search/search.h"
#include "search/timeman.h"

namespace Brennvik {

class ThreadPool;

// The states of a game's moves, oldest first; the last is the current one.
using StateListPtr = std::unique_ptr<std::deque<StateInfo>>;

// The start routine of a native thread, type-erased.
struct ThreadCallableBase {
    virtual ~ThreadCallableBase() = default;
    virtual void run() = 0;
};

template <typename F>
struct ThreadCallable final : ThreadCallableBase {
    explicit ThreadCallable(F f) : func(std::move(f)) {}
    void run() override { func(); }
    F func;
};

// One named share of what the search threads take.
struct MemoryPart {
    const char* name;
    MemoryAmount amount;
};

class Thread {
public:
    static constexpr std::size_t StackSize = 8 * 1024 * 1024;
    // The part of the stack a search may write: a line of MaxPly plies, with
    // about 4 KiB of frames a ply (see docs/development.md).
    static constexpr std::size_t StackInUse = 1024 * 1024;

    // What one thread takes beyond its node's shared tables, share by share:
    // its worker, the worker's accumulator trail and refresh cache, its stack
    // and the root moves a search gives it.
    static std::vector<MemoryPart> memory_parts();
    static MemoryAmount memory_cost();

    Thread(const Search::SharedState& shared, std::unique_ptr<Search::SearchManager> manager,
           std::size_t threadIndex, std::size_t indexOnNode, std::size_t threadsOnNode,
           OptionalThreadToNumaNodeBinder binder);
    virtual ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Hands a job to the thread once it is idle.
    void run_job(std::function<void()> job);
    void wait_until_idle();
    void start_searching();
    void clear_worker();

    Search::Searcher* worker = nullptr;
    std::size_t threadIndex, indexOnNode, threadsOnNode;
    NumaIndex replicaNode = 0;

private:
    void idle_loop();

    std::function<void()> job;
    std::mutex mutex;
    std::condition_variable cv;
    bool quit = false;
    bool busy = true;
    std::unique_ptr<ThreadCallableBase> startRoutine;  // what the native thread runs
    pthread_t nativeThread{};
};

class ThreadPool {
public:
    ThreadPool() = default;
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Destroys every thread and creates `requested` new ones with fresh
    // workers and node histories, bound to NUMA nodes when the configuration
    // and the "NumaPolicy" value call for it.
    void set(const NumaConfig& numaConfig, const Search::SharedState& shared,
             const Search::SearchManager::UpdateContext& updates, std::size_t requested,
             std::string_view numaPolicy);

    // What `set` with these arguments would allocate, and what the pool
    // holds now (given back by `set` before it allocates).
    static MemoryAmount memory_for(const NumaConfig& numaConfig, std::size_t requested, std::string_view numaPolicy);
    MemoryAmount memory_held() const;

    // Starts a search of `pos` and returns at once. The root moves are the
    // legal "searchmoves" of the limits, or every legal move when none is.
    // A given move history replaces the one kept from the previous search;
    // every worker searches its own copy of the position with that history.
    void start_thinking(const Search::SearchConfig& config, const Position& pos, StateListPtr states,
                        const Search::LimitsType& limits);

    // Waits until the search has finished. A search that would not end by itself
    // ("infinite", pondering, or no reachable limit) is stopped first, as "stop"
    // does, so that a command arriving without "stop" cannot wait for ever.
    void finish_search();

    // Resets every worker and the manager's values carried between searches.
    void clear();

    // Makes every thread's network copy present on its node.
    template <typename Networks>
    void ensure_network_replicas(Networks& networks) {
        for (auto& th : threads)
            networks.ensure_present(th->replicaNode);
    }

    std::uint64_t total_nodes() const;
    std::uint64_t total_tb_hits() const;

    // The thread whose result is reported, after all threads stopped.
    Thread* pick_best_thread() const;

    void wait_until_idle() const;  // every thread but the main one
    void start_searching();        // every thread but the main one

    void run_on_thread(std::size_t index, std::function<void()> job);
    void wait_on_thread(std::size_t index);

    std::size_t size() const { return threads.size(); }
    Thread* main() const { return threads.front().get(); }
    Search::SearchManager* manager() const { return main()->worker->manager.get(); }
    Search::Searcher& worker(std::size_t index) const { return *threads[index]->worker; }
    const std::vector<NumaIndex>& bound_thread_nodes() const { return threadNodes; }

    std::atomic<bool> stop{false};
    std::atomic<bool> advanceDepth{false};

private:
    // Which node each of `requested` threads goes to.
    struct Plan {
        bool bind = false;
        std::vector<NumaIndex> threadNodes;               // empty when not binding
        std::map<NumaIndex, std::size_t> threadsPerNode;  // every thread on node 0 when not binding
    };
    static Plan plan(const NumaConfig& numaConfig, std::size_t requested, std::string_view numaPolicy);
    static MemoryAmount memory_of(const std::map<NumaIndex, std::size_t>& threadsPerNode);

    bool searchEndsByItself = true;  // the limits of the last search started
    StateListPtr gameStates;
    std::vector<std::unique_ptr<Thread>> threads;
    std::vector<NumaIndex> threadNodes;
};

// The vote over the threads' first root moves: the index of the root move to
// report. Scores count above the lowest one; a decisive exact score beats
// every vote and a larger one beats a smaller one.
std::size_t pick_best_result(const std::vector<const Search::RootMove*>& results);

}  // namespace Brennvik
