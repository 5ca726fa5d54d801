// What the search threads take, table by table: the shares of one thread
// (its worker with its histories, accumulator trail, refresh cache, stack and
// root moves), the tables a node's threads share, and whole pools, as the
// engine counts them when it checks a "Threads" value against the memory it
// may use. "written" is memory the engine writes (resident), "mapped" the
// address space (Linux) or commit (Windows) it takes.
//   thread_memory            the breakdown and pools of 1 to 1024 threads on one node
#include <cstddef>
#include <cstdio>
#include <string>

#include "eval/accumulator.h"
#include "platform/memory.h"
#include "platform/numa.h"
#include "search/history.h"
#include "search/search.h"
#include "search/thread.h"
#include "search/tt.h"

using namespace Brennvik;

namespace {

std::string mib(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MiB", double(bytes) / (1024.0 * 1024.0));
    return text;
}

void row(const char* name, std::uint64_t written, std::uint64_t mapped) {
    std::printf("  %-30s %14s %14s\n", name, mib(written).c_str(), mib(mapped).c_str());
}

void size_row(const char* name, std::size_t bytes) {
    std::printf("    %-28s %12zu bytes\n", name, bytes);
}

}  // namespace

int main() {
    using Search::Searcher;
    std::printf("One search thread                      written         mapped\n");
    for (const MemoryPart& part : Thread::memory_parts())
        row(part.name, part.amount.resident, part.amount.reserved);
    const MemoryAmount perThread = Thread::memory_cost();
    row("total", perThread.resident, perThread.reserved);

    std::printf("\nThe search worker (one block), by member\n");
    const Searcher* w = nullptr;
    size_row("moveHistory", sizeof w->moveHistory);
    size_row("earlyPlyHistory", sizeof w->earlyPlyHistory);
    size_row("captureStats", sizeof w->captureStats);
    size_row("followUpCorrection", sizeof w->followUpCorrection);
    size_row("prevPv", sizeof w->prevPv);
    size_row("rootPosition", sizeof w->rootPosition);
    size_row("rootState", sizeof w->rootState);
    size_row("limits", sizeof w->limits);
    size_row("search stack (256 plies)", 256 * sizeof(Search::PlyState));
    const std::size_t listed = sizeof w->moveHistory + sizeof w->earlyPlyHistory + sizeof w->captureStats
                             + sizeof w->followUpCorrection + sizeof w->prevPv + sizeof w->rootPosition
                             + sizeof w->rootState + sizeof w->limits + 256 * sizeof(Search::PlyState);
    size_row("everything else", sizeof(Searcher) - listed);
    size_row("sizeof(Searcher)", sizeof(Searcher));
    std::printf("  accumulator trail: %d entries of %zu bytes; refresh cache: %d cells of %zu bytes\n",
                Eval::NNUE::AccumulatorTrail::Capacity, sizeof(Eval::NNUE::AccumulatorEntry),
                Eval::NNUE::RefreshCache::CellCount, sizeof(Eval::NNUE::RefreshCache::Cell));

    std::printf("\nTables shared by the threads of one node\n");
    std::printf("  %-30s %14s %14s\n", "threads on the node", "written", "mapped");
    for (std::size_t t : {1, 2, 3, 4, 8, 16, 64, 256, 1024}) {
        const MemoryAmount m = NodeSharedHistories::memory_for(t);
        row(std::to_string(t).c_str(), m.resident, m.reserved);
    }

    std::printf("\nPools on one node (\"NumaPolicy none\")\n");
    std::printf("  %-30s %14s %14s %14s\n", "threads", "written", "mapped", "written/thread");
    const NumaConfig oneNode = NumaConfig::single_node(1);
    for (std::size_t n : {1, 2, 4, 8, 15, 16, 64, 256, 1024}) {
        const MemoryAmount m = ThreadPool::memory_for(oneNode, n, "none");
        std::printf("  %-30zu %14s %14s %14s\n", n, mib(m.resident).c_str(), mib(m.reserved).c_str(),
                    mib(m.resident / n).c_str());
    }

    const MemoryAmount tt = TranspositionTable::memory_for(16);
    std::printf("\nTransposition table of the default 16 MB: %s\n", mib(tt.resident).c_str());
    return 0;
}
