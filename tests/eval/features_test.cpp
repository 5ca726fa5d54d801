#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "board/movegen.h"
#include "board/notation.h"
#include "eval/accumulator.h"
#include "eval/features.h"
#include "eval_fixture.h"

using namespace Brennvik;
using namespace Brennvik::Eval::NNUE;
using BoardTest::Game;

namespace {

class FeaturesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { BoardTest::init_tables(); }
};

// Threat rows of a position for one perspective, pawn pairs left out.
std::vector<std::uint32_t> threats_only(const Position& pos, Color p) {
    ActiveFeatures f;
    refresh_features(pos, p, f);
    std::vector<std::uint32_t> out;
    for (std::uint32_t i : f.threats)
        if (i < NoThreatFeature)
            out.push_back(i);
    return out;
}

std::vector<std::uint32_t> pawn_pairs_only(const Position& pos, Color p) {
    ActiveFeatures f;
    refresh_features(pos, p, f);
    std::vector<std::uint32_t> out;
    for (std::uint32_t i : f.threats)
        if (i >= NoThreatFeature)
            out.push_back(i);
    return out;
}

constexpr Piece RelativeCodes[] = {WhitePawn, WhiteKnight, WhiteBishop, WhiteRook, WhiteQueen,
                                   BlackPawn, BlackKnight, BlackBishop, BlackRook, BlackQueen};

}  // namespace

// The blocks follow one another without gaps in the fixed order, and every
// attack of every allowed pair on an empty board gets its own index below
// 59,808 (for same-type pairs only the direction from the higher square).
TEST_F(FeaturesTest, ThreatIndicesAreDistinctAndFillTheTable) {
    EXPECT_EQ(ThreatBase[16 * WhitePawn + WhiteKnight][0], 0u);
    EXPECT_EQ(ThreatBase[16 * WhiteKnight + WhitePawn][0], 336u);
    EXPECT_EQ(ThreatBase[16 * WhiteBishop + WhitePawn][0], 3696u);
    EXPECT_EQ(ThreatBase[16 * WhiteRook + WhitePawn][0], 8176u);
    EXPECT_EQ(ThreatBase[16 * WhiteQueen + WhitePawn][0], 15344u);
    EXPECT_EQ(ThreatBase[16 * BlackPawn + WhiteKnight][0], 29904u);
    EXPECT_EQ(ThreatBase[16 * WhiteKnight + BlackKnight][1], NoThreatFeature);
    EXPECT_EQ(ThreatBase[16 * WhiteKnight + BlackBishop][1], ThreatBase[16 * WhiteKnight + BlackBishop][0]);
    EXPECT_EQ(ThreatBase[16 * WhitePawn + WhiteBishop][0], NoThreatFeature);
    EXPECT_EQ(ThreatBase[16 * WhiteKing + WhitePawn][0], NoThreatFeature);
    EXPECT_EQ(ThreatBase[16 * WhiteQueen + BlackKing][1], NoThreatFeature);

    std::vector<int> seen(ThreatFeatures, 0);
    int used = 0, highest = -1;
    for (Piece a : RelativeCodes)
        for (Piece v : RelativeCodes) {
            if (!threatens(type_of(a), type_of(v)))
                continue;
            for (int from = 0; from < 64; ++from) {
                Bitboard targets;
                if (type_of(a) == Pawn) {
                    if (from < 8 || from >= 56)
                        continue;
                    targets = pawn_attacks_from(color_of(a), Square(from));
                } else
                    targets = EmptyBoardAttacks[type_of(a)][from];
                while (targets) {
                    const Square to = pop_lsb(targets);
                    const std::uint32_t index = ThreatBase[16 * a + v][from < to] + AttackIndex[type_of(a)][from][to];
                    if (type_of(a) == type_of(v) && from < to) {
                        EXPECT_GE(index, NoThreatFeature);
                        continue;
                    }
                    ASSERT_LT(index, NoThreatFeature);
                    EXPECT_EQ(seen[index]++, 0) << "index " << index << " used twice";
                    ++used;
                    highest = std::max(highest, int(index));
                }
            }
        }
    EXPECT_EQ(highest, ThreatFeatures - 1);
    // The four same-type blocks of each of knights, bishops, rooks and queens
    // use half of their attack pairs.
    EXPECT_EQ(used, ThreatFeatures - 4 * (336 + 560 + 896 + 1456) / 2);
}

TEST_F(FeaturesTest, PawnPairIndicesAreDistinctAndFillTheirBlock) {
    EXPECT_FALSE(PawnPairMask[SqA2] >> SqC2 & 1);
    EXPECT_TRUE(PawnPairMask[SqA2] >> SqB7 & 1);
    EXPECT_FALSE(PawnPairMask[SqA2] >> SqA2 & 1);
    EXPECT_FALSE(PawnPairMask[SqA2] >> SqB8 & 1);

    // Every two pawn identities (colour relative to the perspective, square)
    // give their own row, and together all rows of the block.
    std::set<std::uint32_t> rows;
    for (int s1 = 8; s1 < 56; ++s1)
        for (int s2 = 8; s2 < 56; ++s2)
            for (Color c1 : {White, Black})
                for (Color c2 : {White, Black})
                    if (s1 != s2 || c1 != c2)
                        rows.insert(pawn_pair_index(White, SqE1, Square(s1), c1, Square(s2), c2));
    EXPECT_EQ(rows.size(), std::size_t(PawnPairFeatures));
    EXPECT_EQ(*rows.begin(), std::uint32_t(ThreatFeatures));
    EXPECT_EQ(*rows.rbegin(), std::uint32_t(ThreatTableRows - 1));
}

struct ThreatCase {
    const char* fen;
    int threats;  // threat features per perspective (pawn pairs excluded)
};

TEST_F(FeaturesTest, ThreatFeaturesOfSmallPositions) {
    const ThreatCase cases[] = {
        {"4k3/8/8/3n4/8/4N3/8/4K3 w - - 0 1", 1},    // knights attacking each other: one direction kept
        {"4k3/r7/8/8/8/8/8/R3K3 w - - 0 1", 1},      // rooks facing on an open file
        {"4k3/8/8/3b4/4P3/8/8/4K3 w - - 0 1", 1},    // bishop attacks the pawn, the pawn not the bishop
        {"4k3/8/8/3q4/4P3/8/8/4K3 w - - 0 1", 1},    // the queen attacks the pawn, the pawn not the queen
        {"4k3/8/8/3n4/4P3/8/8/4K3 w - - 0 1", 1},    // a pawn attacks a knight
        {"4k3/8/8/3r4/4P3/8/8/4K3 w - - 0 1", 1},    // a pawn attacks a rook, which does not reach it
        {"8/8/8/3k4/8/3K4/8/8 w - - 0 1", 0},        // kings are neither attackers nor targets
        {"k7/8/8/8/8/2n5/4R3/3K4 w - - 0 1", 1},     // the knight checks, and attacks the rook
        {"4k3/8/8/8/R2n3r/8/8/4K3 w - - 0 1", 2},    // the knight blocks the rooks from each other
    };
    for (const auto& c : cases) {
        const Game g(c.fen);
        for (Color p : {White, Black}) {
            const auto t = threats_only(g.pos, p);
            EXPECT_EQ(int(t.size()), c.threats) << c.fen << " perspective " << int(p);
            EXPECT_EQ(std::set<std::uint32_t>(t.begin(), t.end()).size(), t.size()) << c.fen;
        }
    }
}

TEST_F(FeaturesTest, PawnPairsNeedNeighbouringFiles) {
    EXPECT_EQ(pawn_pairs_only(Game("4k3/8/8/8/8/8/P1P5/4K3 w - - 0 1").pos, White).size(), 0u);
    EXPECT_EQ(pawn_pairs_only(Game("4k3/1p6/8/8/8/8/P7/4K3 w - - 0 1").pos, White).size(), 1u);
    EXPECT_EQ(pawn_pairs_only(Game("4k3/1p6/8/8/8/8/P7/4K3 w - - 0 1").pos, Black).size(), 1u);
    // Three pawns on one file and one beside it: all six pairs.
    EXPECT_EQ(pawn_pairs_only(Game("4k3/3p4/3P4/8/3p4/2P5/8/4K3 w - - 0 1").pos, White).size(), 6u);
}

TEST_F(FeaturesTest, WeightSetsAndOrientation) {
    const Game minorsOnly("4k3/pp6/8/2n5/8/2B5/PP6/4K3 w - - 0 1");
    EXPECT_EQ(weight_set(minorsOnly.pos, White), 0);
    EXPECT_EQ(weight_set(minorsOnly.pos, Black), 0);
    const Game blackQueen("3qk3/8/8/8/8/8/8/4K3 w - - 0 1");
    EXPECT_EQ(weight_set(blackQueen.pos, White), 2);
    EXPECT_EQ(weight_set(blackQueen.pos, Black), 1);

    // A king on d1 reads as one on e1, and the start position looks the same
    // from both sides.
    EXPECT_EQ(orientation(White, SqD1), 7);
    EXPECT_EQ(king_bucket(White, SqD1), king_bucket(White, SqE1));
    EXPECT_EQ(king_bucket(White, SqE1), 31);
    EXPECT_EQ(king_bucket(Black, SqE8), 31);

    const Game start{std::string(StartFEN)};
    ActiveFeatures w, b;
    refresh_features(start.pos, White, w);
    refresh_features(start.pos, Black, b);
    auto sorted = [](const auto& list) {
        std::vector<std::uint32_t> v(list.begin(), list.end());
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(w.pieceSquare), sorted(b.pieceSquare));
    EXPECT_EQ(sorted(w.threats), sorted(b.threats));
    EXPECT_EQ(w.pieceSquare.size, 32u);
}

// The lists of a move turn the features before it into those after it, for
// every legal move of positions with castling, en passant, promotions and
// captures, as long as the perspective's king keeps its orientation.
TEST_F(FeaturesTest, MoveChangesMatchTheFeaturesBeforeAndAfter) {
    const struct {
        const char* fen;
        bool chess960;
    } positions[] = {
        {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", false},
        {"r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1", false},
        {"rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8", false},
        {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", false},
        {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 2", false},
        {"1r1k2r1/pppppppp/8/8/8/8/PPPPPPPP/1R1K2R1 w BGbg - 0 1", true},
        {"rk2r3/pp6/8/8/8/8/PP6/RK2R3 b AEae - 0 1", true},
    };
    auto multiset = [](const auto& list) { return std::multiset<std::uint32_t>(list.begin(), list.end()); };
    auto counts = [](const auto& list) {
        std::map<std::uint32_t, int> n;
        for (std::uint32_t i : list)
            ++n[i];
        return n;
    };
    int checked = 0;
    for (const auto& p : positions) {
        Game g(p.fen, p.chess960);
        for (Move m : MoveList(g.pos)) {
            ActiveFeatures before[2];
            for (Color c : {White, Black})
                refresh_features(g.pos, c, before[c]);
            StateInfo st;
            BoardDelta& delta = g.pos.board_delta();
            delta.threatCount = 0;
            g.pos.make_move(m, st, g.pos.move_gives_check(m), delta);
            for (Color c : {White, Black}) {
                ActiveFeatures after;
                refresh_features(g.pos, c, after);
                const Square king = g.pos.king_square(c);
                ChangedFeatures changes;
                delta_features(delta, c, king, changes);

                const bool kingMoved = delta.piece == make_piece(c, King);
                const bool orientationKept = !kingMoved || ((delta.from ^ delta.to) & 4) == 0;
                if (orientationKept) {
                    // A threat may arise and end again within one move, so
                    // the changes are counted rather than applied in order.
                    std::map<std::uint32_t, int> threats = counts(before[c].threats);
                    for (std::uint32_t i : changes.threatsRemoved)
                        --threats[i];
                    for (std::uint32_t i : changes.threatsAdded)
                        ++threats[i];
                    std::erase_if(threats, [](const auto& kv) { return kv.second == 0; });
                    EXPECT_EQ(threats, counts(after.threats)) << p.fen << " move " << m.raw();
                }
                if (!kingMoved) {
                    auto squares = multiset(before[c].pieceSquare);
                    for (std::uint32_t i : changes.pieceSquareRemoved) {
                        auto it = squares.find(i);
                        ASSERT_NE(it, squares.end());
                        squares.erase(it);
                    }
                    for (std::uint32_t i : changes.pieceSquareAdded)
                        squares.insert(i);
                    EXPECT_EQ(squares, multiset(after.pieceSquare)) << p.fen << " move " << m.raw();
                }
                ++checked;
            }
            g.pos.unmake_move(m);
        }
    }
    EXPECT_GT(checked, 300);
}
