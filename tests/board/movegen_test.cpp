#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "board/movegen.h"
#include "board/notation.h"
#include "board/perft.h"
#include "board_fixture.h"

using namespace Brennvik;
using BoardTest::Game;

namespace {

class MoveGen : public ::testing::Test {
protected:
    static void SetUpTestSuite() { BoardTest::init_tables(); }
};

std::vector<std::string> move_texts(const Position& pos) {
    std::vector<std::string> texts;
    for (Move m : MoveList(pos)) texts.push_back(format_move(m, pos.is_chess960()));
    return texts;
}

std::set<std::string> move_set(const std::string& fen, bool chess960 = false) {
    Game g(fen, chess960);
    auto v = move_texts(g.pos);
    return {v.begin(), v.end()};
}

}  // namespace

// Every suite position, standard and Chess960, to the deepest depth whose count stays
// small enough for a quick suite; the deeper counts belong to the perft benchmark.
TEST_F(MoveGen, PerftSuite) {
    constexpr std::uint64_t MaxLeaves = 1'500'000;
    const auto cases = BoardTest::all_perft_cases();
    ASSERT_GE(cases.size(), 18u);
    for (const auto& c : cases) {
        Game g(c.fen, c.chess960);
        for (std::size_t d = 1; d <= c.counts.size() && c.counts[d - 1] <= MaxLeaves; ++d)
            EXPECT_EQ(perft(g.pos, int(d)), c.counts[d - 1]) << c.fen << " depth " << d;
        EXPECT_EQ(g.pos.fen(), Game(c.fen, c.chess960).pos.fen());
    }
}

TEST_F(MoveGen, StartPositionOrderAndDividedOutput) {
    std::ostringstream out;
    ASSERT_FALSE(perft_root(StartFEN, 1, false, out));
    const std::string expected =
        "a2a3: 1\nb2b3: 1\nc2c3: 1\nd2d3: 1\ne2e3: 1\nf2f3: 1\ng2g3: 1\nh2h3: 1\n"
        "a2a4: 1\nb2b4: 1\nc2c4: 1\nd2d4: 1\ne2e4: 1\nf2f4: 1\ng2g4: 1\nh2h4: 1\n"
        "b1a3: 1\nb1c3: 1\ng1f3: 1\ng1h3: 1\n\nNodes searched: 20\n\n";
    EXPECT_EQ(out.str(), expected);

    std::ostringstream out3;
    ASSERT_FALSE(perft_root(StartFEN, 3, false, out3));
    EXPECT_NE(out3.str().find("e2e4: 600\n"), std::string::npos);
    EXPECT_NE(out3.str().find("\nNodes searched: 8902\n\n"), std::string::npos);

    std::ostringstream bad;
    const auto err = perft_root("8/8/8/8/8/8/8/8 w - - 0 1", 2, false, bad);
    ASSERT_TRUE(err);
    EXPECT_STREQ(err->what(), "Unsupported position. Incorrect number of kings.");
    EXPECT_TRUE(bad.str().empty());
}

TEST_F(MoveGen, CapturesComeInTheirFixedOrder) {
    // Promotions by capture (+9 then +7 direction, four each), the queen push, plain
    // pawn captures, en passant, then pieces by type and the king last.
    Game g("r1n1k3/1P6/8/3pP3/2r5/1P6/8/R3K2N w - d6 0 1");
    Move list[MoveListCapacity];
    Move* end = generate_captures(g.pos, list);
    std::vector<std::string> got;
    for (Move* m = list; m != end; ++m) got.push_back(format_move(*m, false));
    const std::vector<std::string> expected = {"b7c8q", "b7c8r", "b7c8b", "b7c8n", "b7a8q", "b7a8r", "b7a8b",
                                               "b7a8n", "b7b8q", "b3c4",  "e5d6",  "a1a8"};
    EXPECT_EQ(got, expected);
}

TEST_F(MoveGen, PinsChecksAndEnPassant) {
    struct Case {
        const char* fen;
        std::vector<std::string> present, absent;
    };
    const Case cases[] = {
        // Pawn pinned on a diagonal takes the pinner but cannot push.
        {"4k3/8/8/8/8/2b5/3P4/4K3 w - - 0 1", {"d2c3"}, {"d2d3", "d2d4"}},
        // Pawn pinned on its file pushes but cannot capture.
        {"4r1k1/8/8/8/8/3b4/4P3/4K3 w - - 0 1", {"e2e3", "e2e4"}, {"e2d3"}},
        // Pinned knight never moves; pinned bishop moves along the pin only.
        {"4k3/4r3/8/b7/4N3/8/3B4/4K3 w - - 0 1", {"d2c3", "d2b4", "d2a5"}, {"e4c5", "e4d6", "d2e3", "d2c1"}},
        // En passant that removes the checking pawn is an evasion.
        {"8/8/8/2k5/3Pp3/8/8/4K3 b - d3 0 1", {"e4d3", "c5d4"}, {}},
        // Both pawns between king and rook on the rank: the square is dropped.
        {"8/8/8/8/k2Pp2Q/8/8/4K3 b - d3 0 1", {"e4e3"}, {"e4d3"}},
        // Castling through an attacked square or out of check is not generated.
        {"4k3/8/8/8/8/8/3r4/R3K2R w KQ - 0 1", {"e1g1"}, {"e1c1"}},
        {"4k3/4r3/8/8/8/8/8/R3K2R w KQ - 0 1", {}, {"e1g1", "e1c1"}},
        {"4k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", {"e1g1", "e1c1"}, {}},
        // Only the b1 square is attacked: queen-side castling stays legal.
        {"1r2k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", {"e1g1", "e1c1"}, {}},
    };
    for (const Case& c : cases) {
        const auto moves = move_set(c.fen);
        for (const auto& m : c.present) EXPECT_TRUE(moves.count(m)) << c.fen << " lacks " << m;
        for (const auto& m : c.absent) EXPECT_FALSE(moves.count(m)) << c.fen << " has " << m;
    }
}

TEST_F(MoveGen, DiscoveredCheckThroughThePawnsOriginLeavesNoEnPassant) {
    Game g("8/8/8/6k1/4p3/8/3P4/2B1K3 w - - 0 1");
    g.play(Move(SqD2, SqD4));
    ASSERT_TRUE(g.pos.checkers());
    EXPECT_EQ(g.pos.ep_square(), NoSquare);
    EXPECT_FALSE(move_texts(g.pos).empty());
    for (const auto& m : move_texts(g.pos)) EXPECT_NE(m, "e4d3");
}

TEST_F(MoveGen, DoubleCheckAllowsOnlyKingMoves) {
    Game g("4k3/8/8/8/8/5n2/8/R3K2r w Q - 0 1");
    ASSERT_TRUE(more_than_one(g.pos.checkers()));
    for (Move m : MoveList(g.pos)) EXPECT_EQ(m.from_sq(), SqE1) << format_move(m, false);
    EXPECT_EQ(move_set("4k3/8/8/8/8/5n2/8/R3K2r w Q - 0 1"), (std::set<std::string>{"e1e2", "e1f2"}));
}

TEST_F(MoveGen, Chess960Castling) {
    // King already on its destination square: castling is the rook's move alone.
    auto moves = move_set("1r4k1/8/8/8/8/8/8/2K1R3 w E - 0 1", true);
    EXPECT_TRUE(moves.count("c1e1")) << "king stays on c1, rook goes to d1";
    // The castling rook shields the king from a rook on the back rank: no castling,
    // even though the king's square is not attacked while the rook stands there.
    moves = move_set("4k3/8/8/8/8/8/8/rRK4R w HB - 0 1", true);
    EXPECT_FALSE(moves.count("c1b1"));
    EXPECT_TRUE(moves.count("c1h1"));
    moves = move_set("1r2k3/8/8/8/8/8/8/r1RK3R w HC - 0 1", true);
    EXPECT_FALSE(moves.count("d1c1"));
    EXPECT_TRUE(moves.count("d1h1"));

    Game g("rk5r/pppppppp/8/8/8/8/PPPPPPPP/RK5R w HAha - 0 1", true);
    const Move ooo = Move::castling(SqB1, SqA1);
    ASSERT_TRUE(MoveList(g.pos).contains(ooo));
    EXPECT_EQ(format_move(ooo, true), "b1a1");
    EXPECT_EQ(format_move(ooo, false), "b1c1");
    g.play(ooo);
    EXPECT_EQ(g.pos.piece_on(SqC1), WhiteKing);
    EXPECT_EQ(g.pos.piece_on(SqD1), WhiteRook);
    EXPECT_TRUE(g.pos.empty(SqA1));
    EXPECT_TRUE(g.pos.empty(SqB1));
}

TEST_F(MoveGen, MoveTextRoundTrip) {
    Game g("r3k2r/1P6/8/8/8/8/8/R3K2R w KQkq - 0 1");
    for (Move m : MoveList(g.pos)) EXPECT_EQ(parse_move(g.pos, format_move(m, false)), m);
    EXPECT_EQ(parse_move(g.pos, "E1G1"), Move::castling(SqE1, SqH1));
    EXPECT_EQ(parse_move(g.pos, "b7b8q"), Move::promotion(SqB7, SqB8, Queen));
    EXPECT_EQ(parse_move(g.pos, "e1h1"), NoMove);
    EXPECT_EQ(parse_move(g.pos, "b7b8"), NoMove);
    EXPECT_EQ(format_move(NoMove, false), "(none)");
    EXPECT_EQ(format_move(NullMove, false), "0000");
}

TEST_F(MoveGen, EnemyAttackMapIsLazyAndSeesThroughTheKing) {
    Game g("4k3/8/8/8/8/8/8/r3K3 w - - 0 1");
    EXPECT_EQ(g.pos.state()->enemyAttacks[AllPieces], 0u);
    const Bitboard* map = g.pos.enemy_attacks();
    EXPECT_TRUE(map[Rook] & square_bb(SqF1)) << "square behind the checked king counts as attacked";
    EXPECT_EQ(map[King], EmptyBoardAttacks[King][SqE8]);
    EXPECT_FALSE(MoveList(g.pos).contains(Move(SqE1, SqF1)));
}
