#include "search/search.h"

#include <thread>

#include "search/thread.h"
#include "search/tt.h"

namespace Brennvik::Search {

Searcher::Searcher(const SharedState& sharedState, std::unique_ptr<SearchManager> mainManager,
                   std::size_t index, std::size_t nodeIndex, std::size_t nodeThreads, NumaIndex node,
                   NodeSharedHistories* histories)
    : nodeHistories(histories),
      threadIndex(index),
      indexOnNode(nodeIndex),
      threadsOnNode(nodeThreads),
      replicaNode(node),
      manager(std::move(mainManager)),
      shared(sharedState) {}

void Searcher::clear() {
    // The per-thread history tables are reset here once they exist.
}

// PLACEHOLDER for the search itself: the frame of a "go" without iterative
// deepening. Secondary threads return at once; the main thread starts a new
// table generation, lets the others run, waits while pondering or in an
// infinite search, then stops everyone. No best move is reported yet.
void Searcher::start_search() {
    if (!is_main())
        return;

    ThreadPool& threads = shared.threads;
    shared.tt.begin_search();
    if (manager->updates.onSearchStart)
        manager->updates.onSearchStart();

    threads.start_searching();
    while (!threads.stop && (manager->pondering || limits.infinite))
        std::this_thread::yield();

    threads.stop = true;
    threads.wait_until_idle();
}

}  // namespace Brennvik::Search
