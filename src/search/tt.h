// The transposition table: one table of search results shared by all search
// threads, read and written without locks. A torn or foreign record is
// tolerated because stored moves are tested before use and stored scores only
// guide the search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "board/types.h"
#include "platform/memory_room.h"

namespace Brennvik {

class ThreadPool;

__extension__ using UInt128 = unsigned __int128;

// 8 bytes: depth + 3 (0 = empty), generation | bound << 5 | pv << 7, move,
// score in storage form, raw static evaluation.
struct TTSlot {
    std::uint8_t depth8;
    std::uint8_t genBound8;
    std::uint16_t move16;
    std::int16_t value16;
    std::int16_t eval16;
};

// 32 bytes, two to a cache line: the three slots' 21-bit key checks packed in
// one word (bits 0-20, 21-41, 42-62), then the slots.
struct alignas(32) TTBucket {
    std::uint64_t keyWord;
    TTSlot slot[3];
};

static_assert(sizeof(TTSlot) == 8);
static_assert(sizeof(TTBucket) == 32);

// A copy of one slot, taken once at probe time.
struct TTSlotData {
    Move move;
    Value value;  // storage form; see score_from_storage
    Value eval;
    Depth depth;
    Bound bound;
    bool isPv;
};

// The slot a probe chose: the matching one, or the replacement victim.
struct TTSlotRef {
    void store(Key key, Value value, bool isPv, Bound bound, Depth depth, Move move, Value eval,
               std::uint8_t generation) const;

    TTBucket* bucket = nullptr;
    int index = 0;
};

class TranspositionTable {
public:
    static constexpr int GenerationCycle = 32;
    static constexpr std::uint64_t KeyCheckMask = (1u << 21) - 1;

    TranspositionTable() = default;
    ~TranspositionTable();
    TranspositionTable(const TranspositionTable&) = delete;
    TranspositionTable& operator=(const TranspositionTable&) = delete;

    // Releases the old block before allocating the new one, so memory never
    // holds both; a failed allocation is fatal. Clears the new table.
    void resize(std::size_t mib, ThreadPool& threads);

    // What a table of `mib` MiB takes, and what this one holds.
    static MemoryAmount memory_for(std::size_t mib);
    MemoryAmount memory_held() const;

    // Zeroes the table in parallel on the search threads.
    void clear(ThreadPool& threads);

    // Once per "go": a new generation, so that older records age.
    void begin_search() { searchGeneration = std::uint8_t((searchGeneration + 1) % GenerationCycle); }

    // (found, copy of the slot, the slot to store into).
    std::tuple<bool, TTSlotData, TTSlotRef> probe(Key key) const;

    void prefetch(Key key) const { __builtin_prefetch(bucket_of(key), 0, 3); }

    // Occupied slots of the first 1000 buckets no older than maxAge, per mille.
    int hashfull(int maxAge = 0) const;

    std::uint8_t generation() const { return searchGeneration; }
    std::uint64_t bucket_count() const { return bucketCount; }

    // The buckets zeroed by the k-th of n clearing threads: {first, count}.
    static std::pair<std::uint64_t, std::uint64_t> clear_chunk(std::uint64_t bucketCount, std::size_t k,
                                                               std::size_t n);

private:
    TTBucket* bucket_of(Key key) const {
        return &buckets[std::uint64_t(UInt128(key) * UInt128(bucketCount) >> 64)];
    }

    std::uint64_t bucketCount = 0;
    TTBucket* buckets = nullptr;
    std::uint8_t searchGeneration = 0;
};

// Mate and tablebase scores are stored relative to the node, not the root.
Value score_to_storage(Value v, int ply);

// Back to root-relative; a decisive score that cannot be realised before the
// fifty-move rule (r50 = the position's counter) is cut to the largest
// non-decisive score.
Value score_from_storage(Value v, int ply, int r50);

}  // namespace Brennvik
