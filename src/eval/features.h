// The network's input features: piece-square, threat and pawn-pair indices
// with their tables, the feature lists of a whole position and of one move,
// and the row arithmetic that turns lists into accumulators.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "board/position.h"
#include "eval/feature_index.h"

namespace Brennvik::Eval::NNUE {

struct Network;

// ThreatBase entry of a pair that never forms a feature; also the first index
// of the pawn-pair rows in the joint threat/pawn-pair table.
inline constexpr std::uint32_t NoThreatFeature = ThreatFeatures;

// [16 * relative attacker + relative target][attacker square < target square
// (both oriented)]: first index of the pair's block of threat features.
extern const std::array<std::array<std::uint32_t, 2>, 256> ThreatBase;
// [piece type][oriented attacker square][oriented target square]: position of
// the attack within its block.
extern const std::array<std::array<std::array<std::uint16_t, 64>, 64>, 8> AttackIndex;

// A block of the threat table: the rows of one (attacker, target) pair of
// relative piece codes (own pieces with the white codes), in table order, as
// ThreatBase lays them out. The trainer shares weights within a block;
// evaluation does not use it.
struct ThreatBlock {
    Piece attacker;
    Piece target;
    std::uint32_t first;
    std::uint32_t rows;
};
// Every block, in increasing row order; together they cover rows
// 0..ThreatFeatures-1.
std::vector<ThreatBlock> threat_blocks();

// Squares on ranks 2 to 7 other than s whose file is within one of s's file.
extern const std::array<Bitboard, 64> PawnPairMask;

template <int Capacity>
struct IndexList {
    std::uint32_t size = 0;
    std::uint32_t values[Capacity];

    void push(std::uint32_t v) { values[size++] = v; }
    [[nodiscard]] const std::uint32_t* begin() const { return values; }
    [[nodiscard]] const std::uint32_t* end() const { return values + size; }
};

// At most 30 non-king pieces with 8 targets each, and 120 pawn pairs.
inline constexpr int MaxActiveThreatFeatures = 384;
// 96 recorded threat changes, and up to two vanished pawns (en passant) with
// 17 partners each; at most one pawn appears.
inline constexpr int MaxChangedThreatFeatures = 160;

// Every active feature of a position for one perspective.
struct ActiveFeatures {
    IndexList<32> pieceSquare;
    IndexList<MaxActiveThreatFeatures> threats;  // threat and pawn-pair rows
};

// The features one move removes and adds for one perspective.
struct ChangedFeatures {
    IndexList<4> pieceSquareRemoved, pieceSquareAdded;
    IndexList<MaxChangedThreatFeatures> threatsRemoved, threatsAdded;

    void swap_directions();
};

// Orientation of a perspective: XOR applied to squares so that its king stands
// on files e to h and its pawns advance towards higher ranks. The relative
// piece codes (own pieces with the white codes) take pair XOR 0x88 for Black.
struct Perspective {
    Color color;
    int orient;
    std::uint32_t pairFlip;

    Perspective(Color c, Square ownKing)
        : color(c), orient(orientation(c, ownKing)), pairFlip(c == Black ? 0x88 : 0) {}
};

// Index in the threat table of attacker on a threatening target on v, or a
// value >= NoThreatFeature when the pair forms no feature.
inline std::uint32_t threat_index(const Perspective& p, Piece attacker, Square a, Piece target, Square v) {
    const int oa = a ^ p.orient, ov = v ^ p.orient;
    const std::uint32_t pair = (std::uint32_t(attacker) << 4 | target) ^ p.pairFlip;
    return ThreatBase[pair][oa < ov] + AttackIndex[type_of(attacker)][oa][ov];
}

// Feature lists of the whole position (the threat list also carries the
// pawn pairs). With a network given, the rows are prefetched as listed.
void append_piece_square_features(const Position& pos, Color perspective, IndexList<32>& out);
void append_threat_features(const Position& pos, Color perspective, IndexList<MaxActiveThreatFeatures>& out,
                            const Network* prefetch = nullptr);
void refresh_features(const Position& pos, Color perspective, ActiveFeatures& out);

// Feature changes of a move for a perspective whose king square after the move
// is ownKing; the piece-square part is meaningful only when that king did not
// move, the threat and pawn-pair part whenever its orientation did not change.
void delta_features(const BoardDelta& delta, Color perspective, Square ownKing, ChangedFeatures& out,
                    const Network* prefetch = nullptr);

// ---- row arithmetic ---------------------------------------------------------

// target = source - the removed rows + the added rows, element by element with
// wrap-around int16 arithmetic. Accumulators are in the network's element
// order (bias_position); rows are 1024 int8 in natural order. source and target
// may be the same.
void apply_rows(const std::int16_t* source, std::int16_t* target, const std::int8_t* const* removed,
                int removedCount, const std::int8_t* const* added, int addedCount);
// The same, one element at a time.
void apply_rows_scalar(const std::int16_t* source, std::int16_t* target, const std::int8_t* const* removed,
                       int removedCount, const std::int8_t* const* added, int addedCount);

// target = source - minus + plus (all accumulators).
void combine_accumulators(const std::int16_t* source, std::int16_t* target, const std::int16_t* minus,
                          const std::int16_t* plus);

const std::int8_t* piece_square_row(const Network& net, int weightSet, std::uint32_t index);
const std::int8_t* threat_row(const Network& net, std::uint32_t index);

// Applies the lists of one move for one perspective, the piece-square rows
// taken from the given weight set; with `undo`, the other way round (the
// accumulator before the move from the one after it).
void apply(const std::int16_t* source, std::int16_t* target, const Network& net, const ChangedFeatures& changes,
           int weightSet, bool undo = false);

// Starts fetching a weight row: its first cache line, the hardware follows
// with the rest as the row is read (fetching all sixteen lines explicitly
// measured slower).
inline void prefetch_row(const std::int8_t* row) { __builtin_prefetch(row); }

// An accumulator computed from nothing but the position: biases plus the rows
// of every active feature, added one element at a time. The yardstick for
// every incremental path.
void scratch_accumulator(const Position& pos, Color perspective, const Network& net, std::int16_t* out);

}  // namespace Brennvik::Eval::NNUE
