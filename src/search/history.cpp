/*
 * Allocates, sizes and resets the history tables that the threads of one node share. The
 * constructor makes three blocks, each a count word followed by entries, and writes only the
 * counts; the entries get their starting values from clear_slice. The correction and pawn tables
 * grow with the thread count, while the follow-up table stays a single one. Every index from 0 to
 * threadsOnNode - 1 has to run clear_slice for the tables to be fully reset.
 */
#include "search/history.h"

#include <bit>

#include "platform/memory.h"
#include "search/params.h"

namespace Brennvik {

namespace {

// A block of `count` entries of `entrySize` bytes behind an 8-byte count word.
std::size_t table_bytes(std::size_t count, std::size_t entrySize) { return sizeof(std::uint64_t) + count * entrySize; }

std::uint64_t* allocate_table(std::size_t count, std::size_t entrySize) {
    const std::size_t bytes = table_bytes(count, entrySize);
    auto* block = static_cast<std::uint64_t*>(large_pages_alloc(bytes));
    if (!block)
        fatal_alloc_failure(bytes);
    block[0] = count;
    return block;
}

// Treats the entries as one flat run of 16-bit values, so Entry must consist of nothing else.
template <typename Entry>
void fill_entries(Entry* first, std::size_t count, std::int16_t value) {
    auto* p = reinterpret_cast<std::int16_t*>(first);
    std::fill(p, p + count * sizeof(Entry) / sizeof(std::int16_t), value);
}

// The tables grow with the smallest power of two at least the thread count.
std::size_t table_scale(std::size_t threadCount) { return threadCount <= 1 ? 1 : std::bit_ceil(threadCount); }

constexpr std::size_t CorrectionEntriesPerThread = 65536;
constexpr std::size_t PawnEntriesPerThread = 8192;

}  // namespace

// Must add up the same three blocks as the constructor allocates, or the estimate drifts from the
// real use.
MemoryAmount NodeSharedHistories::memory_for(std::size_t threadCount) {
    const std::size_t scale = table_scale(threadCount);
    return large_pages_cost(table_bytes(CorrectionEntriesPerThread * scale, sizeof(CorrectionEntry)))
         + large_pages_cost(table_bytes(PawnEntriesPerThread * scale, sizeof(PawnEntry)))
         + large_pages_cost(table_bytes(1, sizeof(FollowUpTable)));
}

NodeSharedHistories::NodeSharedHistories(std::size_t threadCount) : threads(threadCount) {
    const std::size_t scale = table_scale(threadCount);
    correctionCount = CorrectionEntriesPerThread * scale;
    // Works as an index mask only because the count is a power of two: 6 threads give scale 8,
    // 524288 entries and mask 524287.
    correctionMask = correctionCount - 1;
    pawnCount = PawnEntriesPerThread * scale;
    pawnMask = pawnCount - 1;

    correctionBlock = allocate_table(correctionCount, sizeof(CorrectionEntry));
    pawnBlock = allocate_table(pawnCount, sizeof(PawnEntry));
    followUpBlock = allocate_table(1, sizeof(FollowUpTable));
    correctionEntries = reinterpret_cast<CorrectionEntry*>(correctionBlock + 1);
    pawnEntries = reinterpret_cast<PawnEntry*>(pawnBlock + 1);
    followUpHistory = reinterpret_cast<FollowUpTable*>(followUpBlock + 1);
}

NodeSharedHistories::~NodeSharedHistories() {
    // The blocks are freed, not the entry pointers, which lie 8 bytes past each allocation's
    // start.
    large_pages_free(correctionBlock);
    large_pages_free(pawnBlock);
    large_pages_free(followUpBlock);
}

void NodeSharedHistories::clear_slice(std::size_t indexOnNode, std::size_t threadsOnNode) {
    const std::size_t n = std::max<std::size_t>(threadsOnNode, 1);
    auto slice = [&](std::size_t count) {
        // Neighbouring slices share the same rounded bound, so they neither overlap nor leave
        // gaps: 262144 entries over 3 threads split at 87381 and 174762.
        const std::size_t begin = indexOnNode * count / n;
        const std::size_t end = indexOnNode + 1 >= n ? count : (indexOnNode + 1) * count / n;
        return std::pair{begin, end};
    };
    const auto [cBegin, cEnd] = slice(correctionCount);
    fill_entries(correctionEntries + cBegin, cEnd - cBegin, std::int16_t(Search::Param::CorrectionReset));
    const auto [pBegin, pEnd] = slice(pawnCount);
    fill_entries(pawnEntries + pBegin, pEnd - pBegin, std::int16_t(Search::Param::PawnHistoryReset));
    // The unscaled table is not sliced; the first thread alone fills it.
    if (indexOnNode == 0)
        fill_entries(followUpHistory, 1, std::int16_t(Search::Param::FollowUpReset));
}

}  // namespace Brennvik
