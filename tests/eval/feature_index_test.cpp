#include <gtest/gtest.h>

#include <set>

#include "eval/feature_index.h"

using namespace Brennvik;
using namespace Brennvik::Eval::NNUE;

namespace {

TEST(FeatureIndex, OrientationAndKingBucket) {
    struct Case {
        Color perspective;
        Square king;
        int orientation;
        int bucket;
    };
    const Case cases[] = {
        {White, SqE1, 0, 31},   // start position, White's view
        {Black, SqE8, 56, 31},  // the black king on e8 reads as e1
        {White, SqD1, 7, 31},   // files a-d are mirrored: d1 reads as e1
        {Black, SqD8, 63, 31},
        {White, SqH8, 0, 0},
        {White, SqH1, 0, 28},
        {White, SqA1, 7, 28},
        {Black, SqA1, 63, 0},
        {White, SqG2, 0, 25},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orientation(c.perspective, c.king), c.orientation) << square_text(c.king);
        EXPECT_EQ(king_bucket(c.perspective, c.king), c.bucket) << square_text(c.king);
        EXPECT_EQ(king_bucket_square(c.bucket), Square(c.king ^ c.orientation)) << square_text(c.king);
    }
}

TEST(FeatureIndex, WeightSet) {
    EXPECT_EQ(weight_set(false, false), 0);
    EXPECT_EQ(weight_set(false, true), 1);
    EXPECT_EQ(weight_set(true, true), 2);
}

TEST(FeatureIndex, PieceSquareIndex) {
    // Own pawn on e2 and the opponent's on e7 read alike from both sides.
    EXPECT_EQ(piece_square_index(White, SqE1, WhitePawn, SqE2), 704 * 31 + 0 + SqE2);
    EXPECT_EQ(piece_square_index(Black, SqE8, BlackPawn, SqE7), 704 * 31 + 0 + SqE2);
    EXPECT_EQ(piece_square_index(White, SqE1, BlackQueen, SqD8), 704 * 31 + 64 * 9 + SqD8);
    EXPECT_EQ(piece_square_index(Black, SqE8, WhiteQueen, SqD1), 704 * 31 + 64 * 9 + SqD8);
    // Both kings share slot 10; with the king on c1 the squares are mirrored.
    EXPECT_EQ(piece_square_index(White, SqC1, WhiteKing, SqC1), 704 * 30 + 64 * 10 + SqF1);
    EXPECT_EQ(piece_square_index(White, SqC1, BlackKing, SqA8), 704 * 30 + 64 * 10 + SqH8);
    // Non-piece codes hold the bucket and the orientation only.
    EXPECT_EQ(PieceSquareIndex.entry[White][SqC1][0], 704 * 30 + 7);

    // Every index of every king square, piece and square is in range and
    // distinct within one perspective and king square.
    for (int p = 0; p < 2; ++p)
        for (int k = 0; k < 64; ++k) {
            std::set<int> seen;
            for (Piece pc : {WhitePawn, WhiteKnight, WhiteBishop, WhiteRook, WhiteQueen, WhiteKing, BlackPawn,
                             BlackKnight, BlackBishop, BlackRook, BlackQueen})
                for (int s = 0; s < 64; ++s) {
                    const int index = piece_square_index(Color(p), Square(k), pc, Square(s));
                    ASSERT_GE(index, 0);
                    ASSERT_LT(index, PieceSquareFeatures);
                    seen.insert(index);
                }
            EXPECT_EQ(seen.size(), 11u * 64u);
        }
}

TEST(FeatureIndex, PawnPairIndex) {
    // a2 (white) and b7 (black), White's view: ids 0 and 48 + 49 - 8.
    EXPECT_EQ(pawn_pair_index(White, SqE1, SqA2, White, SqB7, Black), ThreatFeatures + 89 * 88 / 2 + 0);
    // Symmetric in its two pawns, and the largest pair ends the table.
    EXPECT_EQ(pawn_pair_index(White, SqE1, SqB7, Black, SqA2, White),
              pawn_pair_index(White, SqE1, SqA2, White, SqB7, Black));
    EXPECT_EQ(pawn_pair_index(White, SqE1, SqH7, Black, SqG7, Black), ThreatTableRows - 1);
}

}  // namespace
