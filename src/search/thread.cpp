/*
 * Runs the search on a pool of native threads that sleep until a job is handed to them. A
 * handshake on each thread's mutex, condition variable and busy flag carries the work: run_job()
 * waits for idleness, stores one job and returns, and wait_until_idle() tells when it is done. The
 * pool plans which NUMA node a thread belongs to, creates the node histories first and then the
 * threads that point into them. A search start ends the previous search, prepares one list of root
 * moves, copies it into the workers and wakes only the main thread. Afterwards a vote over the
 * workers' first root moves picks the result to report.
 */
#include "search/thread.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <new>
#include <unordered_map>
#include <utility>

#include "platform/fatal_exit.h"
#include "platform/memory.h"
#include "board/movegen.h"
#include "board/notation.h"
#include "search/history.h"

namespace Brennvik {

namespace {

// Matches the signature pthread_create() requires. The callable stays owned by the Thread object,
// whose destructor joins before its members go, so the raw pointer remains valid for the thread's
// whole life.
void* native_thread_start(void* callable) {
    static_cast<ThreadCallableBase*>(callable)->run();
    return nullptr;
}

}  // namespace

Thread::Thread(const Search::SharedState& shared, std::unique_ptr<Search::SearchManager> manager,
               std::size_t index, std::size_t nodeIndex, std::size_t nodeThreads,
               OptionalThreadToNumaNodeBinder binder)
    : threadIndex(index), indexOnNode(nodeIndex), threadsOnNode(nodeThreads) {
    startRoutine = std::make_unique<ThreadCallable<std::function<void()>>>([this] { idle_loop(); });

    // The stack size has to be in the attributes before the thread is created. The chain stops at
    // the first failing call, and the attributes are destroyed only if their initialisation
    // succeeded.
    pthread_attr_t attr;
    bool started = pthread_attr_init(&attr) == 0;
    if (started) {
        started = pthread_attr_setstacksize(&attr, StackSize) == 0
               && pthread_create(&nativeThread, &attr, native_thread_start, startRoutine.get()) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!started) {
        std::cerr << "Failed to create search thread" << std::endl;
        fatal_exit();
    }

    // busy starts out true, so this returns only once the new thread has reached idle_loop() and
    // cleared it.
    wait_until_idle();

    // The worker is built by the thread itself, so that a thread pinned to a
    // node first touches its worker's memory there.
    run_job([&] {
        if (binder.config)
            replicaNode = binder.config->bind_current_thread(binder.node);

        void* mem = large_pages_alloc(sizeof(Search::Searcher));
        if (!mem)
            fatal_alloc_failure(sizeof(Search::Searcher));
        // Looked up after binding, because replicaNode is only known then; an unbound thread keeps
        // 0, the node under which plan() counts unbound threads. The worker gets a raw pointer, or
        // null when the map has no entry for the node, and the map keeps ownership.
        const auto it = shared.nodeHistories.find(replicaNode);
        NodeSharedHistories* histories = it != shared.nodeHistories.end() ? it->second.get() : nullptr;
        worker = new (mem) Search::Searcher(shared, std::move(manager), threadIndex, indexOnNode, threadsOnNode,
                                            replicaNode, histories);
    });
    // The job above captures this constructor's parameters by reference and moves the manager out
    // of one, so the constructor must not return before the job has run.
    wait_until_idle();
    clear_worker();
    wait_until_idle();
}

Thread::~Thread() {
    {
        // Setting quit alone would not wake the loop, whose wait tests only busy. The run_job()
        // behind the next call sets busy, and the loop then checks quit before it takes the job.
        std::lock_guard lock(mutex);
        quit = true;
    }
    start_searching();  // wakes the loop, which leaves without running the job
    pthread_join(nativeThread, nullptr);

    if (worker) {
        // The worker was built by placement new in memory from large_pages_alloc(), so it needs an
        // explicit destructor call and the matching free instead of delete. This comes after the
        // join, when the thread can no longer touch it.
        worker->~Searcher();
        large_pages_free(worker);
    }
}

void Thread::idle_loop() {
    while (true) {
        std::unique_lock lock(mutex);
        // Clearing busy at the top of the loop both announces the first idleness and reports the
        // previous job as finished. By then the local task has been destroyed, so whatever it
        // captured is released before a waiter continues.
        busy = false;
        cv.notify_all();
        cv.wait(lock, [&] { return busy; });
        if (quit)
            return;
        // The job is moved out and the lock dropped before it runs, so that other threads can take
        // the mutex and wait on the condition variable while a long search is going on.
        std::function<void()> task = std::exchange(job, nullptr);
        lock.unlock();
        if (task)
            task();
    }
}

// Returns as soon as the job is stored, not when it has run. Callers that compete are served one
// at a time, since each re-checks busy under the lock. A job must not call this or
// wait_until_idle() on its own thread: busy stays true until the job returns, so it would wait for
// ever.
void Thread::run_job(std::function<void()> task) {
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return !busy; });
        job = std::move(task);
        busy = true;
    }
    // Both the idle loop and callers waiting for idleness sleep on this one
    // variable, so wake them all and let each re-check its condition.
    cv.notify_all();
}

void Thread::wait_until_idle() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return !busy; });
}

void Thread::start_searching() {
    run_job([this] {
        if (worker)
            worker->start_search();
    });
}

void Thread::clear_worker() {
    run_job([this] { worker->clear(); });
}

std::vector<MemoryPart> Thread::memory_parts() {
    // A search copies the root moves to every thread, each with room for a
    // line of MaxPly moves twice over.
    constexpr std::size_t rootMoveBytes = sizeof(Search::RootMove) + 2 * MaxPly * sizeof(Move);
    return {
        {"search worker", large_pages_cost(sizeof(Search::Searcher))},
        {"accumulator trail", heap_cost(sizeof(Eval::NNUE::AccumulatorEntry) * Eval::NNUE::AccumulatorTrail::Capacity)},
        {"refresh cache", heap_cost(sizeof(Eval::NNUE::RefreshCache::Cell) * Eval::NNUE::RefreshCache::CellCount)},
        {"stack", {StackInUse, StackSize + 4096}},  // and its guard page
        {"root moves", heap_cost(MoveListCapacity * rootMoveBytes)},
        {"thread", heap_cost(sizeof(Thread))},
    };
}

MemoryAmount Thread::memory_cost() {
    MemoryAmount total;
    for (const MemoryPart& part : memory_parts())
        total += part.amount;
    return total;
}

ThreadPool::Plan ThreadPool::plan(const NumaConfig& numaConfig, std::size_t requested, std::string_view numaPolicy) {
    Plan p;
    p.bind = requested > 0 && numaConfig.should_bind_threads(requested, numaPolicy);
    if (p.bind)
        p.threadNodes = numaConfig.assign_threads_to_nodes(requested);
    // With four threads assigned to nodes 0, 0, 1, 1 the counts become {0: 2, 1: 2}; unbound, the
    // same four give {0: 4}. Zero requested threads leave the map empty.
    for (std::size_t i = 0; i < requested; ++i)
        ++p.threadsPerNode[p.bind ? p.threadNodes[i] : 0];
    return p;
}

// A node's shared histories are counted once, sized for its number of threads, while the private
// cost is multiplied by that number.
MemoryAmount ThreadPool::memory_of(const std::map<NumaIndex, std::size_t>& threadsPerNode) {
    MemoryAmount total;
    for (const auto& [node, count] : threadsPerNode)
        total += NodeSharedHistories::memory_for(count) + count * Thread::memory_cost();
    return total;
}

MemoryAmount ThreadPool::memory_for(const NumaConfig& numaConfig, std::size_t requested,
                                    std::string_view numaPolicy) {
    return memory_of(plan(numaConfig, requested, numaPolicy).threadsPerNode);
}

// Recomputed from the node each thread ended up on, with the same formula as memory_for(), so the
// two figures can be compared directly.
MemoryAmount ThreadPool::memory_held() const {
    std::map<NumaIndex, std::size_t> threadsPerNode;
    for (const auto& th : threads)
        ++threadsPerNode[th->replicaNode];
    return memory_of(threadsPerNode);
}

ThreadPool::~ThreadPool() {
    if (threads.empty())
        return;
    // A running search has to see the stop flag first, or the waits below would last until it
    // ended by itself. The pool's own wait leaves out the main thread, hence the separate call.
    stop = true;
    wait_until_idle();
    main()->wait_until_idle();
    threads.clear();
}

void ThreadPool::set(const NumaConfig& numaConfig, const Search::SharedState& shared,
                     const Search::SearchManager::UpdateContext& updates, std::size_t requested,
                     std::string_view numaPolicy) {
    // The old threads must be gone before the node histories are cleared further down, because
    // their workers hold raw pointers to them.
    if (!threads.empty()) {
        wait_until_idle();
        main()->wait_until_idle();
        threads.clear();
        threadNodes.clear();
    }
    if (requested == 0)
        return;

    Plan p = plan(numaConfig, requested, numaPolicy);
    const bool bind = p.bind;
    threadNodes = std::move(p.threadNodes);
    std::map<NumaIndex, std::size_t>& threadsPerNode = p.threadsPerNode;

    // Bound nodes get their shared histories from a thread of the node, so
    // that the memory is placed there.
    shared.nodeHistories.clear();
    for (const auto& [node, count] : threadsPerNode) {
        const std::size_t threadCount = count;
        std::unique_ptr<NodeSharedHistories> histories;
        const auto create = [&] { histories = std::make_unique<NodeSharedHistories>(threadCount); };
        if (bind)
            numaConfig.execute_on_numa_node(node, create);
        else
            create();
        shared.nodeHistories.emplace(node, std::move(histories));
    }

    std::map<NumaIndex, std::size_t> createdOnNode;
    for (std::size_t i = 0; i < requested; ++i) {
        const NumaIndex node = bind ? threadNodes[i] : 0;
        // Only thread 0 gets a manager; manager() reaches it through main(), and the other workers
        // hold null.
        auto manager = i == 0 ? std::make_unique<Search::SearchManager>(updates) : nullptr;
        const OptionalThreadToNumaNodeBinder binder =
            bind ? OptionalThreadToNumaNodeBinder(numaConfig, node) : OptionalThreadToNumaNodeBinder();
        // Numbers the threads within their node from 0. With nodes 0, 1, 0, 1 the four threads get
        // 0, 0, 1, 1, while threadsPerNode already holds the final total of 2 for both nodes.
        const std::size_t indexOnNode = createdOnNode[node]++;
        const auto create = [&] {
            threads.push_back(std::make_unique<Thread>(shared, std::move(manager), i, indexOnNode,
                                                       threadsPerNode[node], binder));
        };
        // A thread started from a pinned thread begins life on that node.
        if (bind)
            numaConfig.execute_on_numa_node(node, create);
        else
            create();
    }

    // The thread constructors have already cleared their workers; this call also resets the
    // manager, which they do not do.
    clear();
    main()->wait_until_idle();
}

void ThreadPool::finish_search() {
    if (threads.empty())
        return;
    // Pondering is tested separately, so such a search is stopped even when its limits would end
    // it.
    if (!searchEndsByItself || manager()->pondering)
        stop = true;
    main()->wait_until_idle();
}

void ThreadPool::start_thinking(const Search::SearchConfig& config, const Position& pos, StateListPtr states,
                                const Search::LimitsType& limits) {
    // Must come first: the code below clears the stop flag and overwrites worker fields that a
    // search still running would be using.
    finish_search();

    searchEndsByItself = limits.ends_by_itself(pos.side_to_move());
    stop = false;
    manager()->stopAfterPonder = false;
    manager()->pondering = limits.ponder_mode;
    advanceDepth = true;

    Search::RootMoves rootMoves;
    for (const std::string& text : limits.search_moves) {
        // Text that yields no move is skipped, and so is a repeated move, found by comparing with
        // the first move of each line. If nothing remains, the full legal list is used; without
        // legal moves the root list stays empty.
        const Move m = parse_move(pos, text);
        if (m && std::find(rootMoves.begin(), rootMoves.end(), m) == rootMoves.end())
            rootMoves.emplace_back(m);
    }
    if (rootMoves.empty())
        for (const Move m : MoveList(pos))
            rootMoves.emplace_back(m);

    // Ranking makes moves on its own copy of the position; the root moves
    // then take the ranking's order, ranks and scores.
    Position rankingPosition = pos;
    std::vector<Tablebases::RankedMove> ranked;
    for (const Search::RootMove& rm : rootMoves)
        ranked.push_back({rm.pv[0]});
    const Search::TablebaseConfig tablebases = Tablebases::tablebase_rank_root_moves(
        config.tablebases, rankingPosition, ranked, false, [] { return false; });
    rootMoves.clear();
    for (const Tablebases::RankedMove& r : ranked) {
        Search::RootMove& rm = rootMoves.emplace_back(r.move);
        rm.tablebaseRank = r.tablebaseRank;
        rm.tablebaseScore = r.tablebaseScore;
    }

    // Without a new history the previous one is kept. The pool owns it because the worker jobs
    // below copy its last state.
    if (states)
        gameStates = std::move(states);

    const std::string fen = pos.fen();
    const bool chess960 = pos.is_chess960();
    // The jobs capture the locals of this function by reference and fill the workers in parallel.
    // The wait after the loop keeps those locals alive and ensures that no search starts on a
    // half-filled worker.
    for (auto& th : threads)
        th->run_job([&, w = th->worker] {
            w->limits = limits;
            w->config = config;
            w->nodes = w->tablebaseHits = w->pvChanges = 0;
            w->nullMoveMinPly = 0;
            w->iterDepth = 0;
            w->rootMoves = rootMoves;
            // Copies do not keep the reserved room; the search must not allocate.
            for (auto& rm : w->rootMoves) {
                rm.pv.reserve(MaxPly);
                rm.previousLine.reserve(MaxPly);
            }
            // A position that fails to set up is ignored: the worker keeps
            // its previous one.
            if (!w->rootPosition.set(fen, chess960, &w->rootState) && gameStates && !gameStates->empty())
                w->rootState = gameStates->back();
            w->tablebases = tablebases;
        });
    for (auto& th : threads)
        th->wait_until_idle();

    // Wakes the main thread only; the others are started through the pool's start_searching().
    main()->start_searching();
}

void ThreadPool::clear() {
    if (threads.empty())
        return;
    for (auto& th : threads)
        th->clear_worker();
    for (auto& th : threads)
        th->wait_until_idle();
    manager()->reset_game();
}

std::uint64_t ThreadPool::total_nodes() const {
    std::uint64_t sum = 0;
    // Relaxed loads suffice for a plain sum; during a search the total may lag slightly behind the
    // counters.
    for (const auto& th : threads)
        sum += th->worker->nodes.load(std::memory_order_relaxed);
    return sum;
}

std::uint64_t ThreadPool::total_tb_hits() const {
    std::uint64_t sum = 0;
    for (const auto& th : threads)
        sum += th->worker->tablebaseHits.load(std::memory_order_relaxed);
    return sum;
}

// Leaving out the main thread lets a job running on it call this without waiting for itself.
void ThreadPool::wait_until_idle() const {
    for (const auto& th : threads)
        if (th.get() != main())
            th->wait_until_idle();
}

void ThreadPool::start_searching() {
    for (auto& th : threads)
        if (th.get() != main())
            th->start_searching();
}

// The index must be below size(), as it is not checked. Pair this with wait_on_thread() when the
// job refers to the caller's locals.
void ThreadPool::run_on_thread(std::size_t index, std::function<void()> job) {
    threads[index]->run_job(std::move(job));
}

void ThreadPool::wait_on_thread(std::size_t index) { threads[index]->wait_until_idle(); }

Thread* ThreadPool::pick_best_thread() const {
    std::vector<const Search::RootMove*> results;
    for (const auto& th : threads) {
        if (th->worker->rootMoves.empty())
            return main();
        // Results are stored in thread order, so the index the vote returns is also the thread's
        // index.
        results.push_back(&th->worker->rootMoves[0]);
    }
    return threads[pick_best_result(results)].get();
}

std::size_t pick_best_result(const std::vector<const Search::RootMove*>& results) {
    Value minScore = InfiniteValue;
    for (const auto* r : results)
        minScore = std::min(minScore, Value(r->value));

    std::unordered_map<std::uint16_t, std::int64_t> votes;
    // Threads that agree on a first move add up their votes, and the 14 gives even the lowest
    // score some weight. With scores 40, 30, 30 and the last two sharing a move, the first move
    // gets 24 and the shared one 28, so the shared one wins; with 50 in place of 40 it would be 34
    // against 28.
    for (const auto* r : results)
        votes[r->pv[0].raw()] += std::int64_t(r->value) - minScore + 14;

    auto decisiveExact = [](const Search::RootMove& r) {
        // The unsearched value -InfiniteValue is excluded by name, since its size alone would pass
        // as decisive.
        return r.value != -InfiniteValue && std::abs(r.value) > TablebaseWinInMaxPly - 1 && !r.isLowerBound
            && !r.isUpperBound;
    };

    std::size_t best = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Search::RootMove& th = *results[i];
        const Search::RootMove& b = *results[best];
        if (th.value == -InfiniteValue)
            continue;
        if (decisiveExact(th)) {
            if (!decisiveExact(b) || std::abs(th.value) > std::abs(b.value))
                best = i;
        } else {
            // An exact decisive result cannot be displaced by votes, and a decisive loss that is
            // only a bound is never chosen over the current best.
            if (decisiveExact(b) || th.value < -(TablebaseWinInMaxPly - 1))
                continue;
            const std::int64_t thVotes = votes[th.pv[0].raw()], bestVotes = votes[b.pv[0].raw()];
            // Equal votes go to the longer line; if that ties too, the earlier thread stays.
            if (thVotes > bestVotes || (thVotes == bestVotes && th.pv.size() > b.pv.size()))
                best = i;
        }
    }
    return best;
}

}  // namespace Brennvik
