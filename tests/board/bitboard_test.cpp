/*
 * Checks the bitboard tables and bit helpers in two ways: against hand-written square sets, and
 * against slow walks over the board that serve as the reference. The fixture fills the tables once
 * before the first of its tests, and the tests then only read them. The bit helper test at the end
 * runs outside that fixture. Squares are numbered rank by rank from a1 = 0, so the file is s & 7
 * and the rank s >> 3.
 */
#include <gtest/gtest.h>

#include <random>

#include "board/bitboard.h"

using namespace Brennvik;

namespace {

struct BitboardTables : ::testing::Test {
    static void SetUpTestSuite() { init_bitboards(); }
};

Bitboard squares(std::initializer_list<Square> list) {
    Bitboard b = 0;
    for (Square s : list) b |= square_bb(s);
    return b;
}

// A pointer parameter drops the array's length, so the count of 4 is fixed here and dirs must hold
// at least four directions.
Bitboard walk(Square s, Bitboard occ, const int (*dirs)[2]) { return Detail::ray_walk(s, occ, dirs, 4); }

}  // namespace

// The generator has a fixed seed, so a failing square and occupancy come up again on the next run.
TEST_F(BitboardTables, SliderAttacksMatchRayWalk) {
    std::mt19937_64 rng(20261213);
    for (int s = 0; s < 64; ++s) {
        for (int i = 0; i < 2000; ++i) {
            // Mix sparse and dense occupancies.
            Bitboard occ = rng();
            // On average 16 squares stay occupied here, 8 with the next line, and 32 when neither
            // applies, so both long and short rays are exercised.
            if (i % 3 == 0) occ &= rng();
            if (i % 3 == 1) occ &= rng() & rng();
            const SliderAttacks a = slider_attacks(Square(s), occ);
            const SliderAttacks sc = slider_attacks_scalar(Square(s), occ);
            const Bitboard bishop = walk(Square(s), occ, Detail::BishopDirs);
            const Bitboard rook = walk(Square(s), occ, Detail::RookDirs);
            ASSERT_EQ(a.bishop, bishop) << "square " << s << " occ " << occ;
            ASSERT_EQ(a.rook, rook) << "square " << s << " occ " << occ;
            ASSERT_EQ(sc.bishop, bishop);
            ASSERT_EQ(sc.rook, rook);
            // The slider's own square may or may not be in the occupancy.
            const SliderAttacks without = slider_attacks(Square(s), occ & ~square_bb(Square(s)));
            ASSERT_EQ(without.bishop, bishop);
            ASSERT_EQ(without.rook, rook);
        }
    }
}

TEST_F(BitboardTables, SliderExamples) {
    SliderAttacks a = slider_attacks(SqA1, 0);
    EXPECT_EQ(a.bishop, squares({SqB2, SqC3, SqD4, SqE5, SqF6, SqG7, SqH8}));
    EXPECT_EQ(a.rook, (FileABB | Rank1BB) & ~square_bb(SqA1));
    // On a full board each ray stops at its first neighbour, which still counts as attacked.
    a = slider_attacks(SqA1, ~Bitboard(0));
    EXPECT_EQ(a.bishop, squares({SqB2}));
    EXPECT_EQ(a.rook, squares({SqA2, SqB1}));
    // The blockers d6 and b4 belong to the result, while d7, d8 and a4 behind them do not.
    a = slider_attacks(SqD4, squares({SqD6, SqB4}));
    EXPECT_EQ(a.rook, squares({SqD5, SqD6, SqC4, SqB4, SqE4, SqF4, SqG4, SqH4, SqD1, SqD2, SqD3}));
}

TEST_F(BitboardTables, EmptyBoardAttackExamples) {
    EXPECT_EQ(EmptyBoardAttacks[0][SqA1], squares({SqB2}));
    EXPECT_EQ(EmptyBoardAttacks[Knight][SqA1], squares({SqB3, SqC2}));
    EXPECT_EQ(EmptyBoardAttacks[King][SqA1], squares({SqA2, SqB1, SqB2}));
    EXPECT_EQ(EmptyBoardAttacks[7][SqD4], 0u);
    // Pawn attacks must vanish on the last rank of their direction: row 1 is empty on rank 1, row
    // 0 on rank 8.
    for (int f = 0; f < 8; ++f) {
        EXPECT_EQ(EmptyBoardAttacks[1][f], 0u);
        EXPECT_EQ(EmptyBoardAttacks[0][56 + f], 0u);
    }
    for (int s = 0; s < 64; ++s)
        EXPECT_EQ(EmptyBoardAttacks[Queen][s], EmptyBoardAttacks[Bishop][s] | EmptyBoardAttacks[Rook][s]);
    // Pawns on the a- and h-files would expose attacks that wrap round the board edge.
    EXPECT_EQ(pawn_attacks_bb<White>(squares({SqA2, SqH2})), squares({SqB3, SqG3}));
    EXPECT_EQ(pawn_attacks_bb<Black>(squares({SqA7, SqH7})), squares({SqB6, SqG6}));
}

TEST_F(BitboardTables, SquarePairExamples) {
    EXPECT_EQ(PathTo[SqE1][SqE8], squares({SqE2, SqE3, SqE4, SqE5, SqE6, SqE7, SqE8}));
    EXPECT_EQ(PathTo[SqE1][SqF3], squares({SqF3}));
    EXPECT_EQ(PathTo[SqE4][SqE4], squares({SqE4}));
    EXPECT_EQ(LineThrough[SqB2][SqD4], squares({SqA1, SqB2, SqC3, SqD4, SqE5, SqF6, SqG7, SqH8}));
    EXPECT_EQ(LineThrough[SqB2][SqC4], 0u);
    EXPECT_EQ(LineThrough[SqE4][SqE4], 0u);
    EXPECT_EQ(RayBeyond[SqC3][SqA1], squares({SqB2, SqC3, SqD4, SqE5, SqF6, SqG7, SqH8}));
    EXPECT_EQ(RayBeyond[SqC4][SqA1], 0u);
}

// The square-pair tables against their definitions, computed by walking the board.
TEST_F(BitboardTables, SquarePairTablesMatchDefinitions) {
    constexpr int dirs[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, -1}, {1, -1}, {-1, 1}};
    for (int a = 0; a < 64; ++a)
        for (int b = 0; b < 64; ++b) {
            // These defaults hold for pairs that share no line, and for a == b, which no walk
            // meets because it starts one step away: an empty line, just b as the path, and
            // nothing beyond.
            Bitboard line = 0, path = square_bb(Square(b)), beyond = 0;
            for (auto& d : dirs) {
                // Walk from a in direction d; if b is met, a and b are aligned along d and the
                // walk continues to the edge for the ray beyond b.
                int f = a & 7, r = a >> 3;
                Bitboard between = 0;
                bool found = false;
                while (true) {
                    f += d[0], r += d[1];
                    if (f < 0 || f > 7 || r < 0 || r > 7) break;
                    const int s = r * 8 + f;
                    // Tested before found is set, so b itself is not collected here; it comes in
                    // with the path. From a1 to c3, between is b2 and beyond starts as d4 to h8,
                    // ending as b2 to h8.
                    if (found) beyond |= square_bb(Square(s));
                    if (s == b) found = true;
                    else if (!found) between |= square_bb(Square(s));
                }
                if (!found) continue;
                path = between | square_bb(Square(b));
                beyond |= path;
                line = square_bb(Square(a));
                // The full line runs to the edge both ways from a, so b2 and d4 give a1 to h8.
                for (auto dd : {1, -1}) {
                    int ff = a & 7, rr = a >> 3;
                    while (true) {
                        ff += dd * d[0], rr += dd * d[1];
                        if (ff < 0 || ff > 7 || rr < 0 || rr > 7) break;
                        line |= square_bb(Square(rr * 8 + ff));
                    }
                }
            }
            ASSERT_EQ(LineThrough[a][b], line) << a << " " << b;
            ASSERT_EQ(PathTo[a][b], path) << a << " " << b;
            // The indices are swapped here: the square passed through comes first, the ray's
            // origin second.
            ASSERT_EQ(RayBeyond[b][a], beyond) << a << " " << b;
        }
    for (int s = 0; s < 64; ++s) {
        // Picks a diagonal neighbour, upward if there is one, else downward. On h1 and a8 there is
        // neither, so s is paired with itself, the line is empty and the table must hold the lone
        // square.
        const Bitboard diag = LineThrough[s][s + 9 < 64 && (s & 7) != 7 ? s + 9 : (s >= 9 && (s & 7) ? s - 9 : s)];
        if (diag) EXPECT_EQ(DiagonalThrough[s], diag);
        else EXPECT_EQ(DiagonalThrough[s], square_bb(Square(s)));
        // Likewise with steps of 7, where the corners without a neighbour are a1 and h8.
        const Bitboard anti = LineThrough[s][s + 7 < 64 && (s & 7) ? s + 7 : (s >= 7 && (s & 7) != 7 ? s - 7 : s)];
        if (anti) EXPECT_EQ(AntiDiagonalThrough[s], anti);
        else EXPECT_EQ(AntiDiagonalThrough[s], square_bb(Square(s)));
    }
}

TEST(Bitboard, BitHelpers) {
    EXPECT_EQ(popcount(0xF0F0ULL), 8);
    Bitboard b = square_bb(SqC3) | square_bb(SqH8);
    EXPECT_EQ(lsb(b), SqC3);
    EXPECT_EQ(msb(b), SqH8);
    EXPECT_EQ(pop_lsb(b), SqC3);
    EXPECT_EQ(b, square_bb(SqH8));
    EXPECT_TRUE(is_single(b));
    // Zero is the edge case: an empty board must not pass as a single square.
    EXPECT_FALSE(is_single(0));
    EXPECT_TRUE(more_than_one(0b11));
}
