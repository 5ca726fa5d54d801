/*
 * Checks that the threat changes recorded while a move is made add up to the real change in the
 * board's threats. threats_from_scratch rebuilds the full set by scanning the board, check_move
 * replays one move's records on that set, and the perft walks and random games feed it many
 * positions. Threats are compared as packed 32-bit words, so a set is a sorted vector of integers.
 * The remaining tests pin small hand-worked boards and the bit layout of the word. Each recording
 * starts with threatCount set to zero by the test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "board/movegen.h"
#include "board/notation.h"
#include "board_fixture.h"

using namespace Brennvik;
using BoardTest::Game;

namespace {

class Threats : public ::testing::Test {
protected:
    // GoogleTest calls this once, before the first test of the suite, so the tables are not set up
    // again for each test.
    static void SetUpTestSuite() { BoardTest::init_tables(); }
};

// Threat pair without the arise bit.
std::uint32_t pair_of(Square a, Piece pa, Square t, Piece pt) {
    // Passing false leaves the top bit clear, so the arising and the ending record of one threat
    // give the same key.
    return ThreatChange::make(a, pa, t, pt, false).data;
}

// The threat relation computed square by square, independently of the recording code.
std::vector<std::uint32_t> threats_from_scratch(const Position& pos) {
    // The row is the attacker's type, from pawn at 1 to king at 6, and its entries are the target
    // types that count. Unused slots are zero, which is no piece's type, so they match nothing and
    // kings threaten nothing. The relation is not symmetric: a queen threatens a rook, but a rook
    // does not threaten a queen.
    static constexpr PieceType allowed[7][6] = {
        {}, {Knight, Rook}, {Pawn, Knight, Bishop, Rook, Queen}, {Pawn, Knight, Bishop, Rook},
        {Pawn, Knight, Bishop, Rook}, {Pawn, Knight, Bishop, Rook, Queen}, {}};
    std::vector<std::uint32_t> set;
    for (int a = 0; a < 64; ++a) {
        const Piece pa = pos.piece_on(Square(a));
        if (pa == NoPiece) continue;
        const PieceType ta = type_of(pa);
        const Bitboard attacks = ta == Pawn ? pawn_attacks_from(color_of(pa), Square(a))
                                            : attacks_bb(ta, Square(a), pos.pieces());
        // Colour is not tested, so a piece guarding one of its own side counts as a threat too.
        for (Bitboard targets = attacks & pos.pieces(); targets;) {
            const Square t = pop_lsb(targets);
            const Piece pt = pos.piece_on(t);
            // The types within a row differ, so a pair is added at most once.
            for (PieceType ok : allowed[ta])
                if (ok == type_of(pt)) set.push_back(pair_of(Square(a), pa, t, pt));
        }
    }
    std::sort(set.begin(), set.end());
    return set;
}

// Makes m and checks that the recorded changes turn the threat set before it into the
// set after it: every ending threat existed, no arising one did, and nothing is missed.
// A capture (other than en passant) also records no threat pair twice: along
// the line through origin and destination, a slider behind the origin and a
// sliding victim would otherwise gain and lose the same threat within the
// move, which costs the evaluation two rows that cancel.
void check_move(Position& pos, Move m, StateInfo& st) {
    // The old threat set and the capture test both describe the position before the move, so they
    // must come before make_move.
    auto threats = threats_from_scratch(pos);
    const bool plainCapture = pos.capture(m) && m.type_of() != EnPassantMove;
    BoardDelta delta;
    delta.threatCount = 0;
    pos.make_move(m, st, pos.move_gives_check(m), delta);
    // This bound must hold before the loops below index the array. A failing ASSERT only leaves
    // this function, with the move still made, so callers must stop after a fatal failure.
    ASSERT_LE(delta.threatCount, std::uint64_t(MaxThreatChanges));
    if (plainCapture) {
        std::vector<std::uint32_t> pairs;
        for (std::uint64_t i = 0; i < delta.threatCount; ++i) {
            const ThreatChange c = delta.threatChanges[i];
            pairs.push_back(pair_of(c.attacker_square(), c.attacker_piece(), c.target_square(), c.target_piece()));
        }
        std::sort(pairs.begin(), pairs.end());
        // Sorting puts equal keys side by side. The keys carry no arise bit, so a threat that ends
        // and arises again within the move shows up as a duplicate.
        EXPECT_EQ(std::adjacent_find(pairs.begin(), pairs.end()), pairs.end())
            << pos.fen() << " move " << format_move(m, pos.is_chess960());
    }
    for (std::uint64_t i = 0; i < delta.threatCount; ++i) {
        const ThreatChange c = delta.threatChanges[i];
        const auto key = pair_of(c.attacker_square(), c.attacker_piece(), c.target_square(), c.target_piece());
        // Entries are applied in recorded order, and each is judged against the set as the earlier
        // entries left it.
        const auto it = std::find(threats.begin(), threats.end(), key);
        if (c.arises()) {
            ASSERT_EQ(it, threats.end()) << "arising threat already present, entry " << i;
            threats.push_back(key);
        } else {
            ASSERT_NE(it, threats.end()) << "ending threat not present, entry " << i;
            threats.erase(it);
        }
    }
    std::sort(threats.begin(), threats.end());
    const auto after = threats_from_scratch(pos);
    // Unmaking before the last check makes its message show the position the move was played from,
    // and restores the board even if the sets differ.
    pos.unmake_move(m);
    ASSERT_EQ(threats, after) << pos.fen() << " move " << format_move(m, pos.is_chess960());
}

void walk(Position& pos, int depth) {
    StateInfo st;
    // One StateInfo serves all moves of this node, because each move is unmade before the next one
    // uses it.
    for (Move m : MoveList(pos)) {
        check_move(pos, m, st);
        if (::testing::Test::HasFatalFailure()) return;
        // Depth 2 checks the moves of the root and of each position one move later; the last level
        // plays nothing further.
        if (depth > 1) {
            pos.make_move(m, st);
            walk(pos, depth - 1);
            pos.unmake_move(m);
        }
    }
}

// Unlike pair_of, this keeps the arise bit and the recorded order.
std::vector<std::uint32_t> entries(const BoardDelta& d) {
    std::vector<std::uint32_t> v;
    for (std::uint64_t i = 0; i < d.threatCount; ++i) v.push_back(d.threatChanges[i].data);
    return v;
}

}  // namespace

TEST_F(Threats, RecordingIsExactAlongPerftWalks) {
    for (const auto& c : BoardTest::all_perft_cases()) {
        Game g(c.fen, c.chess960);
        walk(g.pos, 2);
        ASSERT_FALSE(HasFatalFailure()) << c.fen;
    }
}

TEST_F(Threats, RecordingIsExactAlongRandomGames) {
    // The fixed seed gives the same numbers in each run, so a failing game can be repeated.
    std::mt19937 rng(20261213);
    for (const auto& c : BoardTest::all_perft_cases()) {
        for (int game = 0; game < 3; ++game) {
            Game g(c.fen, c.chess960);
            for (int ply = 0; ply < 150; ++ply) {
                MoveList moves(g.pos);
                if (moves.empty()) break;
                StateInfo st;
                for (Move m : moves) {
                    // All moves of the position are checked, not just the one then played.
                    check_move(g.pos, m, st);
                    ASSERT_FALSE(HasFatalFailure());
                }
                g.play(moves[rng() % moves.size()]);
            }
        }
    }
}

TEST_F(Threats, ThreatRelationExamples) {
    // A pawn threatens a knight but not a bishop; the bishop threatens the pawn.
    using V = std::vector<std::uint32_t>;
    EXPECT_EQ(threats_from_scratch(Game("4k3/8/8/3n4/4P3/8/8/4K3 w - - 0 1").pos),
              V{pair_of(SqE4, WhitePawn, SqD5, BlackKnight)});
    EXPECT_EQ(threats_from_scratch(Game("4k3/8/8/3b4/4P3/8/8/4K3 w - - 0 1").pos),
              V{pair_of(SqD5, BlackBishop, SqE4, WhitePawn)});
    // Kings facing each other threaten nothing.
    EXPECT_TRUE(threats_from_scratch(Game("8/8/8/4k3/8/4K3/8/8 w - - 0 1").pos).empty());
}

TEST_F(Threats, RookSlidingAlongTheLineOfAnEnemyRook) {
    Game g("r3k3/8/8/8/R7/8/8/N3K3 w - - 0 1");
    BoardDelta d;
    d.threatCount = 0;
    StateInfo st;
    g.pos.make_move(Move(SqA4, SqA2), st, false, d);
    // The comparison includes order: three endings, then three arisings. The a8 rook stays put,
    // but a threat names its target's square, so its threat on a4 ends and one on a2 arises.
    const std::vector<std::uint32_t> expected = {
        ThreatChange::make(SqA4, WhiteRook, SqA1, WhiteKnight, false).data,
        ThreatChange::make(SqA4, WhiteRook, SqA8, BlackRook, false).data,
        ThreatChange::make(SqA8, BlackRook, SqA4, WhiteRook, false).data,
        ThreatChange::make(SqA2, WhiteRook, SqA1, WhiteKnight, true).data,
        ThreatChange::make(SqA2, WhiteRook, SqA8, BlackRook, true).data,
        ThreatChange::make(SqA8, BlackRook, SqA2, WhiteRook, true).data,
    };
    EXPECT_EQ(entries(d), expected);
}

TEST_F(Threats, LiftAndPlaceRevealAndHideTheThreatBehind) {
    Game g("4k3/8/8/Q2N3r/8/8/8/4K3 w - - 0 1");
    BoardDelta d;
    d.threatCount = 0;
    g.pos.lift_piece(SqD5, &d);
    const auto reveal = ThreatChange::make(SqA5, WhiteQueen, SqH5, BlackRook, true).data;
    auto got = entries(d);
    // The list is searched, not compared whole, because lifting the knight also ends threats on
    // the knight itself.
    EXPECT_NE(std::find(got.begin(), got.end(), reveal), got.end());

    d.threatCount = 0;
    g.pos.place_piece(WhiteBishop, SqD5, &d);
    got = entries(d);
    const auto hide = ThreatChange::make(SqA5, WhiteQueen, SqH5, BlackRook, false).data;
    EXPECT_NE(std::find(got.begin(), got.end(), hide), got.end());

    // A rook's threat on a queen does not exist, so nothing is revealed behind.
    Game q("4k3/8/8/R2N3q/8/8/8/4K3 w - - 0 1");
    d.threatCount = 0;
    q.pos.lift_piece(SqD5, &d);
    // Only the target is tested, since the h5 queen's own threat on the a5 rook does arise.
    for (auto e : entries(d)) EXPECT_NE(ThreatChange{e}.target_square(), SqH5);
}

TEST_F(Threats, ChangeLayout) {
    const ThreatChange c = ThreatChange::make(SqB3, BlackQueen, SqH8, WhiteRook, true);
    // From the top: the arise bit, attacker piece 13 at bit 20, target piece 4 at bit 16, target
    // square 63 at bit 8, and attacker square 17 in the low bits.
    EXPECT_EQ(c.data, 0x80000000u | (13u << 20) | (4u << 16) | (63u << 8) | 17u);
    EXPECT_EQ(c.attacker_square(), SqB3);
    EXPECT_EQ(c.attacker_piece(), BlackQueen);
    EXPECT_EQ(c.target_square(), SqH8);
    EXPECT_EQ(c.target_piece(), WhiteRook);
    EXPECT_TRUE(c.arises());
    static_assert(offsetof(BoardDelta, threatChanges) == 8);
    static_assert(offsetof(BoardDelta, threatCount) == 8 + 4 * MaxThreatChanges);
}
