#include "search/tt.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <numeric>
#include <vector>

#include "platform/fatal_exit.h"
#include "platform/memory.h"
#include "search/thread.h"

namespace Brennvik {

namespace {

constexpr int DepthOffset = -3;
constexpr std::uint8_t BoundMask = 0x60;
constexpr int LaneBits = 21;
constexpr std::uint64_t LaneLowBits = 1ull | 1ull << 21 | 1ull << 42;
constexpr std::uint64_t LaneHighBits = LaneLowBits << 20;

int relative_age(std::uint8_t searchGeneration, std::uint8_t genBound8) {
    return (searchGeneration - genBound8) & (TranspositionTable::GenerationCycle - 1);
}

std::uint64_t key_check(Key key) { return key & TranspositionTable::KeyCheckMask; }

std::uint64_t lane_check(std::uint64_t keyWord, int i) {
    return (keyWord >> (LaneBits * i)) & TranspositionTable::KeyCheckMask;
}

}  // namespace

TranspositionTable::~TranspositionTable() { large_pages_free(buckets); }

void TranspositionTable::resize(std::size_t mib, ThreadPool& threads) {
    if (threads.size() > 0)
        threads.main()->wait_until_idle();

    large_pages_free(buckets);
    buckets = nullptr;
    bucketCount = 0;

    const std::size_t bytes = mib * 1024 * 1024;
    buckets = static_cast<TTBucket*>(large_pages_alloc(bytes));
    if (!buckets) {
        std::cerr << "Failed to allocate " << mib << "MB for transposition table." << std::endl;
        fatal_exit();
    }
    bucketCount = bytes / sizeof(TTBucket);
    clear(threads);
}

MemoryAmount TranspositionTable::memory_for(std::size_t mib) { return large_pages_cost(mib * 1024 * 1024); }

MemoryAmount TranspositionTable::memory_held() const {
    return buckets ? large_pages_cost(bucketCount * sizeof(TTBucket)) : MemoryAmount{};
}

std::pair<std::uint64_t, std::uint64_t> TranspositionTable::clear_chunk(std::uint64_t count, std::size_t k,
                                                                        std::size_t n) {
    const std::uint64_t stride = count / n;
    const std::uint64_t first = stride * k;
    return {first, k + 1 == n ? count - first : stride};
}

void TranspositionTable::clear(ThreadPool& threads) {
    searchGeneration = 0;
    const std::size_t n = threads.size();
    if (n == 0) {
        std::memset(static_cast<void*>(buckets), 0, bucketCount * sizeof(TTBucket));
        return;
    }

    // Bound threads clear consecutive chunks node by node, so each node's
    // threads first touch the memory next to each other.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t(0));
    const auto& nodes = threads.bound_thread_nodes();
    if (nodes.size() == n)
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return nodes[a] < nodes[b]; });

    for (std::size_t k = 0; k < n; ++k) {
        const auto [first, count] = clear_chunk(bucketCount, k, n);
        TTBucket* start = buckets + first;
        // An init-capture: older compilers cannot capture a structured binding.
        threads.run_on_thread(order[k], [start, bytes = count * sizeof(TTBucket)] {
            std::memset(static_cast<void*>(start), 0, bytes);
        });
    }
    for (std::size_t k = 0; k < n; ++k)
        threads.wait_on_thread(k);
}

std::tuple<bool, TTSlotData, TTSlotRef> TranspositionTable::probe(Key key) const {
    TTBucket* const bucket = bucket_of(key);
    const std::uint64_t keyWord = bucket->keyWord;

    // Find a lane of the key word equal to the key's check bits: XOR leaves an
    // all-zero lane there, and the borrow trick flags zero lanes in their top
    // bit. Borrows can only flag lanes above a real zero, so the lowest flag
    // is trustworthy.
    const std::uint64_t diff = keyWord ^ (key_check(key) * LaneLowBits);
    const std::uint64_t zeroLanes = (diff - LaneLowBits) & ~diff & LaneHighBits;

    if (zeroLanes) {
        const int i = std::countr_zero(zeroLanes) / LaneBits;
        const TTSlot s = bucket->slot[i];
        const TTSlotData data{Move(s.move16),          s.value16, s.eval16, s.depth8 + DepthOffset,
                              Bound((s.genBound8 & BoundMask) >> 5), bool(s.genBound8 & 0x80)};
        return {s.depth8 != 0, data, TTSlotRef{bucket, i}};
    }

    // Replace the least valuable slot: shallow and old records go first, ties
    // keep the lower index.
    auto worth = [&](int i) {
        const TTSlot& s = bucket->slot[i];
        return int(s.depth8) - 8 * relative_age(searchGeneration, s.genBound8);
    };
    int victim = worth(0) > worth(1) ? 1 : 0;
    if (worth(2) < worth(victim))
        victim = 2;

    const TTSlotData none{NoMove, NoValue, NoValue, DepthOffset, BoundNone, false};
    return {false, none, TTSlotRef{bucket, victim}};
}

void TTSlotRef::store(Key key, Value value, bool isPv, Bound bound, Depth depth, Move move, Value eval,
                      std::uint8_t generation) const {
    TTSlot& s = bucket->slot[index];
    const int shift = LaneBits * index;
    const bool keyDiffers = lane_check(bucket->keyWord, index) != key_check(key);

    // A store without a move keeps the move already known for this position.
    if (move || keyDiffers)
        s.move16 = move.raw();

    if (bound == BoundExact || keyDiffers || s.depth8 + DepthOffset <= depth + 2 * isPv + 3
        || relative_age(generation, s.genBound8) != 0) {
        bucket->keyWord = (bucket->keyWord & ~(TranspositionTable::KeyCheckMask << shift))
                        | key_check(key) << shift;
        s.depth8 = std::uint8_t(depth - DepthOffset);
        s.genBound8 = std::uint8_t(generation | bound << 5 | int(isPv) << 7);
        s.value16 = std::int16_t(value);
        s.eval16 = std::int16_t(eval);
        return;
    }

    // A deeper record of this search refused the new data. If it is a
    // non-exact decisive score, let it age a little so it cannot block the
    // slot for ever.
    const int oldValue = std::abs(int(s.value16));
    if (s.depth8 >= 8 && (s.genBound8 & BoundMask) != (BoundExact << 5) && oldValue > TablebaseWinInMaxPly - 1
        && oldValue <= MateValue)
        --s.depth8;
}

int TranspositionTable::hashfull(int maxAge) const {
    const std::uint64_t scanned = std::min<std::uint64_t>(1000, bucketCount);
    int count = 0;
    for (std::uint64_t b = 0; b < scanned; ++b)
        for (const TTSlot& s : buckets[b].slot)
            count += s.depth8 != 0 && relative_age(searchGeneration, s.genBound8) <= maxAge;
    return count / 3;
}

Value score_to_storage(Value v, int ply) {
    return v >= TablebaseWinInMaxPly ? v + ply : v <= TablebaseLossInMaxPly ? v - ply : v;
}

Value score_from_storage(Value v, int ply, int r50) {
    if (v == NoValue)
        return NoValue;

    if (v > TablebaseWinInMaxPly - 1) {
        // A mate (above the tablebase band) or a tablebase win too far away to
        // be reached before the fifty-move rule draws the game.
        if (v > TablebaseWinValue && MateValue - v > 100 - r50)
            return TablebaseWinInMaxPly - 1;
        if (TablebaseWinValue - v > 100 - r50)
            return TablebaseWinInMaxPly - 1;
        return v - ply;
    }
    if (v < TablebaseLossInMaxPly + 1) {
        if (v < -TablebaseWinValue && MateValue + v > 100 - r50)
            return TablebaseLossInMaxPly + 1;
        if (TablebaseWinValue + v > 100 - r50)
            return TablebaseLossInMaxPly + 1;
        return v + ply;
    }
    return v;
}

}  // namespace Brennvik
