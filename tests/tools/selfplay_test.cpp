/*
 * Checks how a self-play game ends and which of its positions are kept for training. A test builds
 * a game from a position, asks one function for a verdict and compares an optional outcome, where
 * empty means that play goes on. The rules of chess come first, then the score-based adjudicator,
 * which carries its runs from one call to the next, then the position filter and the tablebase
 * verdict. Tests that set up a board must call init_tables beforehand; the adjudicator works on
 * bare scores and move numbers.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "adjudication.h"
#include "board/board_fixture.h"
#include "board/movegen.h"
#include "board/notation.h"
#include "selfplay.h"
#include "support/temp_dir.h"
#include "tablebases/tbprobe.h"

using namespace Brennvik;
using namespace Brennvik::Training;

namespace {

TEST(GameRules, EndsByTheRules) {
    BoardTest::init_tables();
    struct Case {
        const char* fen;
        std::optional<Outcome> outcome;
    };
    const Case cases[] = {
        {"7k/6Q1/6K1/8/8/8/8/8 b - - 0 1", Outcome::WhiteWins},          // mate
        {"k7/8/1QK5/8/8/8/8/8 b - - 0 1", Outcome::Draw},                // stalemate
        {"8/8/8/4k3/8/8/3RK3/8 w - - 100 80", Outcome::Draw},            // fifty moves
        {"8/8/8/4k3/8/8/3NK3/8 w - - 0 80", Outcome::Draw},              // a lone knight
        {"8/8/8/4k3/8/8/3BK3/8 b - - 0 80", Outcome::Draw},              // a lone bishop
        {"8/8/8/4k3/8/8/2NBK3/8 w - - 0 80", std::nullopt},              // two minors can mate
        {"8/8/8/4k3/8/8/3PK3/8 w - - 99 80", std::nullopt},              // rule 50 not reached
        {"r1b1kbnr/pppp1ppp/8/4p3/4P3/2q5/PPPP1PPP/RNBQKBNR w KQkq - 0 1", std::nullopt},
    };
    for (const Case& c : cases) {
        BoardTest::Game game(c.fen);
        const auto end = rules_end(game.pos);
        // Has to stop the test on a mismatch: the next line dereferences c.outcome whenever end is
        // set, and it holds a value only if the two agree.
        ASSERT_EQ(end.has_value(), c.outcome.has_value()) << c.fen;
        if (end) EXPECT_EQ(end->outcome, *c.outcome) << c.fen;
    }
}

TEST(GameRules, ThreefoldRepetitionNotTwofold) {
    BoardTest::init_tables();
    BoardTest::Game game{std::string(StartFEN)};
    const char* shuffle[] = {"g1f3", "g8f6", "f3g1", "f6g8"};
    // A round of four knight moves returns to the start position, so that position stands on the
    // board for the second time after round 0 and for the third time after round 1. The check at
    // the beginning of round 1 therefore sees a twofold repetition and must find no end.
    for (int round = 0; round < 2; ++round)
        for (const char* m : shuffle) {
            EXPECT_EQ(rules_end(game.pos), std::nullopt) << round << m;
            game.play(parse_move(game.pos, m));
        }
    const auto end = rules_end(game.pos);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->outcome, Outcome::Draw);
}

TEST(Adjudication, WinNeedsAnUnbrokenRunAndDrawWaitsForTheMoveNumber) {
    AdjudicationRules rules;
    rules.winCp = 500;
    rules.winPlies = 4;
    rules.drawCp = 10;
    rules.drawPlies = 3;
    rules.drawMove = 40;

    Adjudicator win(rules);
    EXPECT_EQ(win.add(600, 20), std::nullopt);
    EXPECT_EQ(win.add(700, 20), std::nullopt);
    EXPECT_EQ(win.add(499, 21), std::nullopt);  // breaks the run
    // The run starts again from zero: these three plies and the 500 below make the four of
    // winPlies, and 500 itself still counts as a winning score.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(win.add(AdjudicationRules::MateCp, 22), std::nullopt);
    const auto won = win.add(500, 23);
    ASSERT_TRUE(won.has_value());
    EXPECT_EQ(won->outcome, Outcome::WhiteWins);

    Adjudicator loss(rules);
    // Negative scores form a run of their own: three plies at -900 decide nothing, the fourth
    // does.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(loss.add(-900, 30), std::nullopt);
    ASSERT_TRUE(loss.add(-900, 30).has_value());

    Adjudicator draw(rules);
    // Five plies within 10 either way already exceed drawPlies, but move 39 lies before drawMove.
    // They still count, since the first ply at move 40 ends the game at once.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(draw.add(i % 2 ? 10 : -10, 39), std::nullopt);
    const auto drawn = draw.add(0, 40);
    ASSERT_TRUE(drawn.has_value());
    EXPECT_EQ(drawn->outcome, Outcome::Draw);

    rules.enabled = false;
    Adjudicator off(rules);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(off.add(0, 60), std::nullopt);
}

TEST(SelfPlay, KeepsQuietPositionsWithOrdinaryScores) {
    BoardTest::init_tables();
    BoardTest::Game quiet("r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3");
    EXPECT_TRUE(keep_position(quiet.pos, parse_move(quiet.pos, "f1b5"), 30));
    EXPECT_FALSE(keep_position(quiet.pos, parse_move(quiet.pos, "f3e5"), 30));               // capture
    EXPECT_FALSE(keep_position(quiet.pos, parse_move(quiet.pos, "f1b5"), MateValue - 5));    // mate score
    EXPECT_FALSE(keep_position(quiet.pos, parse_move(quiet.pos, "f1b5"), -TablebaseWinValue + 3));
    // Black is in check from b5, while c7c6 is no capture and the score is 0, so the check alone
    // has to reject the position.
    BoardTest::Game check("rnbqkbnr/ppp2ppp/3p4/1B2p3/4P3/8/PPPP1PPP/RNBQK1NR b KQkq - 1 3");
    EXPECT_FALSE(keep_position(check.pos, parse_move(check.pos, "c7c6"), 0));
    BoardTest::Game promotion("8/P6k/8/8/8/8/8/K7 w - - 0 60");
    EXPECT_FALSE(keep_position(promotion.pos, parse_move(promotion.pos, "a7a8q"), 2000));
    // The target square f6 is empty, so an en passant capture has to be recognised by the kind of
    // move.
    BoardTest::Game enPassant("rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3");
    EXPECT_FALSE(keep_position(enPassant.pos, parse_move(enPassant.pos, "e5f6"), 0));
}

TEST(SelfPlay, TablebasesDecideTheGamesTheyHold) {
    BoardTest::init_tables();
    const std::string dir = std::string(VALTREAN_TEST_DATA) + "/syzygy";
    // Unloaded however the test ends, so that later tests see no tables.
    struct Tables {
        explicit Tables(const std::string& path) { Tablebases::init(path); }
        ~Tables() { Tablebases::init(""); }
    } tables(dir);
    struct Case {
        const char* fen;
        std::optional<Outcome> outcome;  // nullopt: the tables do not decide
    };
    // The queen ending is asked with either side to move and then with a winning black rook, so a
    // result seen from the side to move has to be turned into White or Black.
    const Case cases[] = {
        {"8/8/8/4k3/8/8/3QK3/8 w - - 0 80", Outcome::WhiteWins},
        {"8/8/8/4k3/8/8/3QK3/8 b - - 0 80", Outcome::WhiteWins},
        {"8/8/8/4K3/8/8/3rk3/8 w - - 0 80", Outcome::BlackWins},
        {"8/8/8/4k3/8/8/3BK3/8 w - - 0 80", Outcome::Draw},
        {"8/8/8/4k3/8/8/2rQK3/8 w - - 0 80", Outcome::WhiteWins},  // no KQvKR table: the queen takes the rook
        {"8/8/8/4k3/8/8/1PRQK3/8 w - - 0 80", std::nullopt},  // five pieces: beyond the tables
    };
    for (const Case& c : cases) {
        BoardTest::Game game(c.fen);
        const auto end = tablebase_end(game.pos, dir);
        ASSERT_EQ(end.has_value(), c.outcome.has_value()) << c.fen;
        if (end) EXPECT_EQ(end->outcome, *c.outcome) << c.fen;
        EXPECT_EQ(tablebase_end(game.pos, ""), std::nullopt) << "no path, no adjudication: " << c.fen;
    }
}

}  // namespace
