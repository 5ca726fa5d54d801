// Per-thread accumulator upkeep: a trail of accumulators parallel to the moves
// the search has made, filled lazily from the nearest usable entry, and a
// cache of piece-square accumulations per king square that makes rebuilding an
// accumulator cheap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "board/position.h"
#include "eval/feature_index.h"
#include "eval/features.h"
#include "eval/work_counters.h"

namespace Brennvik::Eval::NNUE {

struct Network;
class RefreshCache;

// One ply of the trail. The two accumulators are stored in the network's
// element order (see bias_position), which the vector code relies on.
struct alignas(64) AccumulatorEntry {
    alignas(64) std::int16_t accumulation[ColorCount][TransformedWidth];
    bool computed[ColorCount];
    std::uint8_t weightSetBefore[ColorCount];
    // Work counts only: whether the entry's position was evaluated while it
    // was on top.
    bool evaluated;
    // The move that led from the previous entry to this one. Its feature
    // changes are worked out when an update needs them: most moves the
    // search makes are never evaluated, so lists kept per entry would mostly
    // be wasted work and memory.
    BoardDelta delta;
};

// The accumulators of the positions along the current search line. Entry 0 is
// the root; entry size() - 1 is the position being searched. Owned by one
// search thread and allocated once; nothing on the update path allocates.
class AccumulatorTrail {
public:
    static constexpr int Capacity = MaxPly + 1;

    AccumulatorTrail();
    ~AccumulatorTrail();
    AccumulatorTrail(const AccumulatorTrail&) = delete;
    AccumulatorTrail& operator=(const AccumulatorTrail&) = delete;

    // At the start of every search: only the root entry, not computed.
    void reset();

    // Immediately before making a move on pos (not a null move): opens the
    // next entry and returns its delta for make_move to fill.
    BoardDelta& push(const Position& pos);

    // After the move is unmade.
    void pop() {
        if constexpr (WorkCounters::Enabled)
            count_popped();
        --count;
    }

    // Makes both accumulators of the top entry valid for pos, the position
    // reached by the moves pushed so far.
    void update(const Position& pos, const Network& net, RefreshCache& cache);

    [[nodiscard]] int size() const { return count; }
    [[nodiscard]] const AccumulatorEntry& top() const { return entries[count - 1]; }
    [[nodiscard]] const AccumulatorEntry& entry(int i) const { return entries[i]; }

private:
    struct Release {
        void operator()(AccumulatorEntry* p) const;
    };

    void count_popped() const;
    void forward(int e, Color p, Square king, int weightSet, const Network& net);
    void backward(int e, Color p, Square king, int weightSet, const Network& net);
    void refresh(int t, Color p, const Position& pos, const Network& net, RefreshCache& cache);
    // When the top move moved p's king within its half of the board or
    // changed p's weight set, the threat rows stay valid across it and only
    // the piece-square part changes wholesale: entry t is entry t - 1 less the
    // cache cell of the board before the move plus the cell of the board after
    // it, with the move's threat changes. exchange_base returns the computed
    // entry from which forward updates reach t - 1 with the king square and
    // weight set before the move, or -1 when the exchange does not apply.
    int exchange_base(int t, Color p, const Position& pos) const;
    void exchange_cells(int t, Color p, const Position& pos, const Network& net, RefreshCache& cache);

    std::unique_ptr<AccumulatorEntry[], Release> entries;
    int count = 1;
};

// For every weight set, own king square and perspective, the biases plus the
// piece-square rows of the last board seen there. Owned by one search thread.
class RefreshCache {
public:
    struct alignas(64) Cell {
        alignas(64) std::int16_t accumulation[TransformedWidth];
        alignas(32) Piece pieces[SquareCount];
        Bitboard occupancy;
    };
    static constexpr int CellCount = WeightSets * SquareCount * ColorCount;

    RefreshCache();
    ~RefreshCache();
    RefreshCache(const RefreshCache&) = delete;
    RefreshCache& operator=(const RefreshCache&) = delete;

    // Every cell back to the biases of net and an empty board. Needed after a
    // network change; update() also does it by itself when it meets a network
    // other than the one the cache was last cleared for.
    void clear(const Network& net);

    [[nodiscard]] Cell& cell(int weightSet, Square king, Color perspective) {
        return cells[(weightSet * SquareCount + king) * ColorCount + perspective];
    }
    [[nodiscard]] const Network* network() const { return clearedFor; }

private:
    struct Release {
        void operator()(Cell* p) const;
    };

    std::unique_ptr<Cell[], Release> cells;
    const Network* clearedFor = nullptr;
};

// The weight set a perspective's piece-square rows come from: 2 when the
// opponent has a queen, else 1 when any rook or queen is on the board, else 0.
inline int weight_set(const Position& pos, Color perspective) {
    return weight_set(pos.count(~perspective, Queen) > 0, pos.pieces(Rook, Queen) != 0);
}

}  // namespace Brennvik::Eval::NNUE
