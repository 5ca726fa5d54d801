#include <gtest/gtest.h>

#include <random>

#include "board/movegen.h"
#include "board/notation.h"
#include "board_fixture.h"

using namespace Brennvik;
using BoardTest::Game;

namespace {

class MoveTests : public ::testing::Test {
protected:
    static void SetUpTestSuite() { BoardTest::init_tables(); }
};

Move parse(const Position& pos, const std::string& text) {
    const Move m = parse_move(pos, text);
    EXPECT_NE(m, NoMove) << text << " in " << pos.fen();
    return m;
}

}  // namespace

TEST_F(MoveTests, CuckooTablesHoldEveryReversiblePieceMove) {
    int entries = 0;
    for (int i = 0; i < 8192; ++i) {
        if (CuckooMoves[i] == NoMove) continue;
        ++entries;
        EXPECT_TRUE(cuckoo_h1(CuckooKeys[i]) == i || cuckoo_h2(CuckooKeys[i]) == i);
    }
    EXPECT_EQ(entries, 3668);
}

// Every one of the 65,536 codes agrees with the generator, in positions from every
// suite position and a few random plies after each.
TEST_F(MoveTests, IsLegalMoveAgreesWithTheGenerator) {
    std::mt19937 rng(99);
    int positions = 0;
    for (const auto& c : BoardTest::all_perft_cases()) {
        Game g(c.fen, c.chess960);
        for (int ply = 0; ply < 40; ++ply) {
            MoveList moves(g.pos);
            if (moves.empty()) break;
            if (ply % 20 == 0) {
                ++positions;
                int legal = 0;
                for (int code = 0; code < 65536; ++code) {
                    const Move m{std::uint16_t(code)};
                    const bool expected = moves.contains(m);
                    legal += expected;
                    ASSERT_EQ(g.pos.is_legal_move(m), expected) << g.pos.fen() << " code " << code;
                }
                ASSERT_EQ(legal, int(moves.size()));
            }
            g.play(moves[rng() % moves.size()]);
        }
    }
    EXPECT_GE(positions, 30);
}

TEST_F(MoveTests, IsLegalMoveEdgeCases) {
    Game g("4k3/8/8/8/8/8/8/4K3 w - - 0 1");
    EXPECT_FALSE(g.pos.is_legal_move(NoMove));
    EXPECT_FALSE(g.pos.is_legal_move(NullMove));
    // Castling with an attacked path, or with the rook shielding the king.
    EXPECT_FALSE(Game("4k3/8/8/8/8/8/5r2/R3K2R w KQ - 0 1").pos.is_legal_move(Move::castling(SqE1, SqH1)));
    EXPECT_FALSE(Game("4k3/8/8/8/8/8/8/rRK4R w HB - 0 1", true).pos.is_legal_move(Move::castling(SqC1, SqB1)));
    EXPECT_TRUE(Game("4k3/8/8/8/8/8/8/rRK4R w HB - 0 1", true).pos.is_legal_move(Move::castling(SqC1, SqH1)));
    // A pinned knight cannot move; a pinned bishop moves along the pin.
    Game pin("4k3/4r3/8/b7/4N3/8/3B4/4K3 w - - 0 1");
    EXPECT_FALSE(pin.pos.is_legal_move(Move(SqE4, SqC5)));
    EXPECT_TRUE(pin.pos.is_legal_move(Move(SqD2, SqB4)));
    EXPECT_FALSE(pin.pos.is_legal_move(Move(SqD2, SqE3)));
    // Stepping back along the checking ray stays in check.
    EXPECT_FALSE(Game("4k3/8/8/8/8/8/8/r3K3 w - - 0 1").pos.is_legal_move(Move(SqE1, SqF1)));
    // A pawn reaching the last rank must be a promotion move.
    EXPECT_FALSE(Game("4k3/P7/8/8/8/8/8/4K3 w - - 0 1").pos.is_legal_move(Move(SqA7, SqA8)));
}

TEST_F(MoveTests, MoveGivesCheck) {
    struct Case {
        const char* fen;
        const char* move;
        bool check;
    };
    const Case cases[] = {
        {"4k3/8/8/8/8/8/4P3/4R2K w - - 0 1", "e2e4", false},
        {"4k3/8/8/8/8/8/3P4/2B4K w - - 0 1", "d2d3", false},
        {"7k/8/8/8/8/8/1P6/B6K w - - 0 1", "b2b3", true},  // discovered check by a pawn push
        {"3k4/1P6/8/8/8/8/8/7K w - - 0 1", "b7b8n", false},
        {"8/1P1k4/8/8/8/8/8/7K w - - 0 1", "b7b8n", true},  // knight promotion checks
        {"4k3/1P6/8/8/8/8/8/7K w - - 0 1", "b7b8q", true},
        {"4k3/1P6/8/8/8/8/8/7K w - - 0 1", "b7b8r", true},
        {"4k3/1P6/8/8/8/8/8/7K w - - 0 1", "b7b8b", false},
        {"8/RP2k3/8/8/8/8/8/7K w - - 0 1", "b7b8b", true},  // the promoting pawn uncovers the rook
        {"5k2/8/8/8/8/8/8/4K2R w K - 0 1", "e1g1", true},   // the rook checks from f1
        {"3k4/8/8/8/8/8/8/R3K3 w Q - 0 1", "e1c1", true},   // the rook checks from d1
        {"8/8/8/8/8/8/8/R3K1k1 w Q - 0 1", "e1c1", true},   // along the rank the king left
        {"4k3/8/8/8/8/8/8/R3K3 w Q - 0 1", "e1c1", false},
        {"7k/8/8/3pP3/8/8/8/B6K w - d6 0 1", "e5d6", true}, // en passant uncovers the bishop
        {"8/8/8/k2pP2R/8/8/8/7K w - d6 0 1", "e5d6", true}, // and a rook on the rank
        {"4k3/8/8/3pP3/8/8/8/7K w - d6 0 1", "e5d6", false},
    };
    for (const Case& c : cases) {
        Game g(c.fen);
        const Move m = parse(g.pos, c.move);
        EXPECT_EQ(g.pos.move_gives_check(m), c.check) << c.fen << " " << c.move;
        g.play(m);
        EXPECT_EQ(bool(g.pos.checkers()), c.check) << c.fen << " " << c.move;
    }
}

TEST_F(MoveTests, StaticExchange) {
    struct Case {
        const char* fen;
        const char* move;
        Value threshold;
        bool result;
    };
    const Case cases[] = {
        {"4k3/8/2p5/3n4/4P3/8/8/4K3 w - - 0 1", "e4d5", 0, true},     // PxN defended by a pawn
        {"4k3/8/2p5/3p4/8/8/8/3QK3 w - - 0 1", "d1d5", 0, false},     // QxP defended by a pawn
        {"4k3/8/8/3p4/8/8/8/3QK3 w - - 0 1", "d1d5", PawnValue, true},
        {"4k3/8/8/3p4/8/8/8/3QK3 w - - 0 1", "d1d5", PawnValue + 1, false},
        {"4k3/P7/8/8/8/8/8/4K3 w - - 0 1", "a7a8q", 1, false},        // promotions: threshold <= 0
        {"4k3/P7/8/8/8/8/8/4K3 w - - 0 1", "a7a8q", 0, true},
        {"4k3/8/8/3r4/8/8/3R4/3RK3 w - - 0 1", "d2d5", 0, true},      // rook trade with an x-ray backer
        {"3rk3/3r4/8/3p4/8/8/3R4/3RK3 w - - 0 1", "d2d5", 0, false},  // RxP, RxR, RxR, RxR
        {"4k3/8/8/3p4/4K3/8/8/8 w - - 0 1", "e4d5", 0, true},         // king takes an undefended pawn
        {"4k3/8/8/3p4/4K3/8/8/8 w - - 0 1", "e4d5", PawnValue + 1, false},
    };
    for (const Case& c : cases) {
        Game g(c.fen);
        EXPECT_EQ(g.pos.see_at_least(parse(g.pos, c.move), c.threshold), c.result)
            << c.fen << " " << c.move << " " << c.threshold;
    }
}

TEST_F(MoveTests, PinnedDefenderDoesNotRecapture) {
    // The black knight on f6 defends d5 but is pinned to its king by the rook on h6.
    Game g("7k/8/5n2/3p4/8/8/8/3QK3 w - - 0 1");
    Game pinned("8/8/k4n1R/3p4/8/8/8/3QK3 w - - 0 1");
    EXPECT_FALSE(g.pos.see_at_least(parse(g.pos, "d1d5"), 0)) << "the knight is free to recapture";
    EXPECT_TRUE(pinned.pos.see_at_least(parse(pinned.pos, "d1d5"), 0)) << "the pinned knight cannot";
}

TEST_F(MoveTests, FiftyMoveRuleAndRepetitionDraws) {
    EXPECT_TRUE(Game("4k3/8/8/8/8/8/8/4K2R w - - 100 80").pos.is_draw(1));
    EXPECT_FALSE(Game("4k3/8/8/8/8/8/8/4K2R w - - 99 80").pos.is_draw(1));
    // Checkmated with the counter at 100: the mate stands.
    EXPECT_FALSE(Game("R5k1/5ppp/8/8/8/8/8/4K3 b - - 100 80").pos.is_draw(1));
    EXPECT_TRUE(Game("R5k1/5pp1/8/8/8/8/8/4K3 b - - 100 80").pos.is_draw(1));

    Game g{std::string(StartFEN)};
    for (const char* m : {"g1f3", "g8f6", "f3g1", "f6g8"}) g.play(parse(g.pos, m));
    EXPECT_FALSE(g.pos.is_draw(4)) << "a single repetition counts only inside the search tree";
    EXPECT_TRUE(g.pos.is_draw(5));
    for (const char* m : {"g1f3", "g8f6", "f3g1", "f6g8"}) g.play(parse(g.pos, m));
    EXPECT_TRUE(g.pos.is_draw(1)) << "a second repetition is always a draw";
}

TEST_F(MoveTests, UpcomingCycle) {
    Game g{std::string(StartFEN)};
    for (const char* m : {"g1f3", "g8f6", "f3g1"}) g.play(parse(g.pos, m));
    EXPECT_TRUE(g.pos.has_upcoming_cycle(4));
    EXPECT_FALSE(g.pos.has_upcoming_cycle(3)) << "the earlier position lies before the root and never repeated";

    // The black king walks a square and back while the white rook goes a1-a2-c2-c1;
    // a1 and c1 then differ by one rook move, which the knight on b1 blocks.
    for (const char* fen : {"4k3/8/8/8/8/8/8/RN2K3 b - - 0 1", "4k3/8/8/8/8/8/8/R3K3 b - - 0 1"}) {
        Game b(fen);
        for (const char* m : {"e8d8", "a1a2", "d8d7", "a2c2", "d7e7", "c2c1", "e7e8"}) b.play(parse(b.pos, m));
        EXPECT_EQ(b.pos.has_upcoming_cycle(10), b.pos.empty(SqB1)) << fen;
    }

    Game none{std::string(StartFEN)};
    for (const char* m : {"g1f3", "g8f6", "e2e4"}) none.play(parse(none.pos, m));
    EXPECT_FALSE(none.pos.has_upcoming_cycle(10));
}
