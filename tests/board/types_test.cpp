#include <gtest/gtest.h>

#include <string>

#include "board/types.h"

using namespace Brennvik;

// The 16-bit encoding is part of the game chunks (moves are stored as their
// index among the legal moves sorted by it) and of the network's move tables,
// so its worked values stay pinned.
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
    // Pieces and squares round-trip through their parts; piece letters follow FEN.
    for (Color c : {White, Black})
        for (PieceType t : {Pawn, Knight, Bishop, Rook, Queen, King}) {
            const Piece p = make_piece(c, t);
            EXPECT_EQ(color_of(p), c);
            EXPECT_EQ(type_of(p), t);
            const char letter = "?pnbrqk"[t];
            EXPECT_EQ(PieceChars[p], c == White ? char(letter - 'a' + 'A') : letter);
        }
    for (int s = SqA1; s <= SqH8; ++s) {
        const Square sq = Square(s);
        const std::string text = square_text(sq);
        ASSERT_EQ(text.size(), 2u);
        EXPECT_EQ(make_square(File(text[0] - 'a'), Rank(text[1] - '1')), sq);
        EXPECT_EQ(relative_square(Black, relative_square(Black, sq)), sq);
        EXPECT_EQ(relative_square(White, sq), sq);
    }
    EXPECT_EQ(relative_square(Black, SqA1), SqA8);
    EXPECT_EQ(relative_rank(Black, Rank7), Rank2);
}

TEST(Types, ValueBands) {
    // Mate scores, tablebase scores and ordinary scores occupy disjoint bands,
    // each symmetric about zero, and a nearer mate scores higher.
    EXPECT_LT(TablebaseWinInMaxPly, TablebaseWinValue);
    EXPECT_LT(TablebaseWinValue, MateInMaxPly);
    EXPECT_LT(MateValue, InfiniteValue);
    for (int ply = 0; ply < MaxPly; ++ply) {
        EXPECT_GT(mate_score_in(ply), mate_score_in(ply + 1));
        EXPECT_GT(mate_score_in(ply), MateInMaxPly);
        EXPECT_EQ(mated_score_in(ply), -mate_score_in(ply));
        EXPECT_TRUE(is_win(mate_score_in(ply)));
        EXPECT_TRUE(is_loss(mated_score_in(ply)));
        EXPECT_TRUE(is_win(TablebaseWinValue - ply));
    }
    EXPECT_FALSE(is_win(TablebaseWinInMaxPly - 1));
    EXPECT_FALSE(is_loss(TablebaseLossInMaxPly + 1));

    // Piece values: the same for both colours, ordered by strength, no value
    // for the king, and far from the decisive bands.
    for (PieceType t : {Pawn, Knight, Bishop, Rook, Queen, King})
        EXPECT_EQ(PieceValues[make_piece(White, t)], PieceValues[make_piece(Black, t)]);
    EXPECT_EQ(PieceValues[WhiteKing], 0);
    EXPECT_LT(PieceValues[WhitePawn], PieceValues[WhiteKnight]);
    EXPECT_LE(PieceValues[WhiteKnight], PieceValues[WhiteBishop]);
    EXPECT_LT(PieceValues[WhiteBishop], PieceValues[WhiteRook]);
    EXPECT_LT(PieceValues[WhiteRook], PieceValues[WhiteQueen]);
    EXPECT_LT(9 * PieceValues[WhiteQueen] + 2 * PieceValues[WhiteRook], TablebaseWinInMaxPly);
    EXPECT_EQ(int(BoundExact), int(BoundUpper) | int(BoundLower));
}
