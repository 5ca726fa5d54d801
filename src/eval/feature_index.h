// Shape of the network and the index arithmetic of its piece-square and
// pawn-pair input features. Depends only on the core value types, so the
// network generator (tools/netgen) and the evaluation share one definition.
#pragma once

#include <array>
#include <cstdint>

#include "board/types.h"

namespace Brennvik::Eval::NNUE {

// ---- shape -----------------------------------------------------------------

inline constexpr int TransformedWidth = 1024;  // accumulator elements per perspective
inline constexpr int HalfWidth = TransformedWidth / 2;
inline constexpr int KingBuckets = 32;
inline constexpr int PieceSquareSlots = 11;  // five own, five opponent piece types, kings
inline constexpr int PieceSquareFeatures = KingBuckets * PieceSquareSlots * 64;  // 22,528 per weight set
inline constexpr int WeightSets = 3;
inline constexpr int ThreatFeatures = 59808;
inline constexpr int PawnPairFeatures = 4560;
inline constexpr int ThreatTableRows = ThreatFeatures + PawnPairFeatures;  // 64,368
inline constexpr int InputFeatures = WeightSets * PieceSquareFeatures + ThreatTableRows;  // 131,952

inline constexpr int LayerStacks = 32;
inline constexpr int Fc0Outputs = 32;
inline constexpr int Fc1Inputs = 2 * Fc0Outputs;
inline constexpr int Fc1Outputs = 32;
inline constexpr int Fc2Inputs = 2 * Fc0Outputs + 2 * Fc1Outputs;

static_assert(PieceSquareFeatures == 22528);
static_assert(InputFeatures == 131952);

// ---- per-perspective quantities --------------------------------------------

// Squares are read through the orientation: the perspective's king always
// stands on files e to h and its pawns always advance towards higher ranks.
constexpr int orientation(Color perspective, Square ownKing) {
    return (file_of(ownKing) <= FileD ? 7 : 0) ^ (perspective == Black ? 56 : 0);
}

// 0 for a king on h8 (as seen through the orientation), 28 for h1, 31 for e1.
constexpr int king_bucket(Color perspective, Square ownKing) {
    const Square k = Square(ownKing ^ orientation(perspective, ownKing));
    return 4 * (7 - rank_of(k)) + (7 - file_of(k));
}

// The square a king bucket stands for, as seen through the orientation.
constexpr Square king_bucket_square(int bucket) {
    return make_square(File(7 - bucket % 4), Rank(7 - bucket / 4));
}

constexpr int weight_set(bool opponentHasQueen, bool anyRookOrQueen) {
    return opponentHasQueen ? 2 : anyRookOrQueen ? 1 : 0;
}

// Own pawn 0, their pawn 1, own knight 2, ... their queen 9; kings of either colour 10.
constexpr int piece_square_slot(Color perspective, Piece pc) {
    const PieceType pt = type_of(pc);
    if (pt == King)
        return 10;
    return 2 * (pt - 1) + (color_of(pc) != perspective ? 1 : 0);
}

// ---- piece-square features -------------------------------------------------

namespace Detail {

struct PieceSquareIndexTable {
    std::uint16_t entry[ColorCount][SquareCount][PieceCount];
};

constexpr PieceSquareIndexTable make_piece_square_index() {
    PieceSquareIndexTable t{};
    for (int p = 0; p < ColorCount; ++p)
        for (int k = 0; k < SquareCount; ++k) {
            const Color perspective = Color(p);
            const int o = orientation(perspective, Square(k));
            const int base = 704 * king_bucket(perspective, Square(k));
            for (int pc = 0; pc < PieceCount; ++pc) {
                const PieceType pt = type_of(Piece(pc));
                const bool isPiece = pt >= Pawn && pt <= King;
                const int slot = isPiece ? piece_square_slot(perspective, Piece(pc)) : 0;
                t.entry[p][k][pc] = std::uint16_t((base + 64 * slot) | o);
            }
        }
    return t;
}

}  // namespace Detail

// PieceSquareIndex[perspective][own king square][piece]: the feature index
// with the orientation in its low six bits, so that the index of a piece on
// square s is the entry XOR s.
inline constexpr Detail::PieceSquareIndexTable PieceSquareIndex = Detail::make_piece_square_index();

constexpr int piece_square_index(Color perspective, Square ownKing, Piece pc, Square s) {
    return PieceSquareIndex.entry[perspective][ownKing][pc] ^ s;
}

// ---- pawn-pair features ----------------------------------------------------

// Index of a pair of pawns in the joint threat/pawn-pair table (already
// offset by ThreatFeatures). Both pawns stand on ranks 2 to 7.
constexpr int pawn_pair_index(Color perspective, Square ownKing, Square s1, Color c1, Square s2,
                              Color c2) {
    const int o = orientation(perspective, ownKing);
    const int id1 = 48 * (c1 != perspective ? 1 : 0) + (s1 ^ o) - 8;
    const int id2 = 48 * (c2 != perspective ? 1 : 0) + (s2 ^ o) - 8;
    const int hi = id1 > id2 ? id1 : id2;
    const int lo = id1 > id2 ? id2 : id1;
    return ThreatFeatures + hi * (hi - 1) / 2 + lo;
}

}  // namespace Brennvik::Eval::NNUE
