// A thread pool with its table and node histories, as the engine owns them.
#pragma once

#include <cstddef>

#include "platform/numa.h"
#include "search/history.h"
#include "search/thread.h"
#include "search/tt.h"

namespace Brennvik::Testing {

struct PoolFixture {
    explicit PoolFixture(std::size_t threadCount = 1) { build(threadCount); }

    void build(std::size_t threadCount) { pool.set(numa, shared, updates, threadCount, "auto"); }

    NumaConfig numa = NumaConfig::single_node(4);
    Search::SearchManager::UpdateContext updates;
    NodeHistoryMap histories;
    TranspositionTable tt;
    ThreadPool pool;  // last, so its threads stop before the rest goes
    Search::SharedState shared{pool, tt, histories, nullptr};
};

}  // namespace Brennvik::Testing
