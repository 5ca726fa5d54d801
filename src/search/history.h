// Statistics tables shared by the search threads of one NUMA node.
//
// PLACEHOLDER: only the shape the thread pool needs (one object per node in
// use, sized for the node's thread count). The tables themselves arrive with
// the move-ordering work.
#pragma once

#include <cstddef>

namespace Brennvik {

class NodeSharedHistories {
public:
    explicit NodeSharedHistories(std::size_t threadCount) : threads(threadCount) {}

    std::size_t thread_count() const { return threads; }

private:
    std::size_t threads;
};

}  // namespace Brennvik
