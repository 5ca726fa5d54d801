#include <gtest/gtest.h>

#include "board/types.h"

using namespace Brennvik;

TEST(Types, MoveEncoding) {
    EXPECT_EQ(NoMove.raw(), 0);
    EXPECT_EQ(NullMove.raw(), 65);
    const Move a1b1(SqA1, SqB1);
    EXPECT_EQ(a1b1.raw(), 1);
    EXPECT_NE(a1b1, NoMove);
    EXPECT_NE(a1b1, NullMove);
    EXPECT_FALSE(NoMove.is_ok());
    EXPECT_FALSE(NullMove.is_ok());

    EXPECT_EQ(Move::promotion(SqE7, SqE8, Queen).raw(), 0x7D3C);
    EXPECT_EQ(Move::promotion(SqE7, SqE8, Rook).raw(), 0x6D3C);
    EXPECT_EQ(Move::promotion(SqE7, SqE8, Bishop).raw(), 0x5D3C);
    EXPECT_EQ(Move::promotion(SqE7, SqE8, Knight).raw(), 0x4D3C);
    EXPECT_EQ(Move::castling(SqE1, SqH1).raw(), 0xC107);
    EXPECT_EQ(Move::en_passant(SqE5, SqD6).type_of(), EnPassantMove);

    const Move m = Move::promotion(SqB2, SqA1, Rook);
    EXPECT_EQ(m.from_sq(), SqB2);
    EXPECT_EQ(m.to_sq(), SqA1);
    EXPECT_EQ(m.from_to(), SqB2 * 64 + SqA1);
    EXPECT_EQ(m.type_of(), PromotionMove);
    EXPECT_EQ(m.promotion_type(), Rook);
}

TEST(Types, PiecesAndSquares) {
    EXPECT_EQ(make_piece(Black, Knight), BlackKnight);
    EXPECT_EQ(int(BlackKnight), 10);
    EXPECT_EQ(color_of(BlackKing), Black);
    EXPECT_EQ(type_of(BlackKing), King);
    EXPECT_EQ(PieceChars[WhiteQueen], 'Q');
    EXPECT_EQ(PieceChars[BlackPawn], 'p');

    EXPECT_EQ(relative_square(Black, SqA1), SqA8);
    EXPECT_EQ(relative_rank(Black, Rank7), Rank2);
    EXPECT_EQ(make_square(FileH, Rank8), SqH8);
    EXPECT_EQ(square_text(SqE4), "e4");
    EXPECT_EQ(square_text(SqA8), "a8");
}

TEST(Types, ValueBands) {
    EXPECT_EQ(MateInMaxPly, 31754);
    EXPECT_EQ(TablebaseWinValue, 31753);
    EXPECT_EQ(TablebaseWinInMaxPly, 31507);
    EXPECT_EQ(mate_score_in(3), 31997);
    EXPECT_EQ(mated_score_in(4), -31996);
    EXPECT_EQ(PieceValues[BlackQueen], 2538);
    EXPECT_EQ(PieceValues[WhiteKing], 0);
    EXPECT_EQ(int(BoundExact), int(BoundUpper) | int(BoundLower));
}
