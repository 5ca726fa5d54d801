/*
 * Checks the command lists behind the fixed benchmark and the timed speed test, and the recorded
 * games that the speed test replays. The command builders read their arguments from a stream, so
 * the tests feed them text and compare the UCI commands that come out. The last test searches the
 * legal moves of each position for one that leads to the next, which proves that every game is
 * unbroken.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "board/movegen.h"
#include "board/board_fixture.h"
#include "frontend/benchmark.h"

using namespace Brennvik::Benchmark;

TEST(BenchCommands, DefaultsAndArguments) {
    std::istringstream none("");
    // The current position is passed as fen0 but is not command 4: without arguments the list
    // brings its own positions.
    auto commands = make_bench_commands("fen0", none);
    ASSERT_GE(commands.size(), 5u);
    EXPECT_EQ(commands[0], "setoption name Threads value 1");
    EXPECT_EQ(commands[1], "setoption name Hash value 16");
    EXPECT_EQ(commands[2], "ucinewgame");
    EXPECT_EQ(commands[3], "setoption name UCI_Chess960 value false");
    EXPECT_EQ(commands[4], "position fen rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
    EXPECT_EQ(commands[5], "go depth 13");
    EXPECT_EQ(commands.back(), "setoption name UCI_Chess960 value false");

    // The order is hash, threads, limit, position source, limit type, so 64 is the hash although
    // the Threads command is emitted first.
    std::istringstream args("64 2 5000 current nodes");
    commands = make_bench_commands("8/8/8/8/8/k7/8/K7 w - - 0 1", args);
    const std::vector<std::string> expected = {"setoption name Threads value 2", "setoption name Hash value 64",
                                               "ucinewgame", "position fen 8/8/8/8/8/k7/8/K7 w - - 0 1",
                                               "go nodes 5000"};
    EXPECT_EQ(commands, expected);

    std::istringstream eval("16 1 1 current eval");
    EXPECT_EQ(make_bench_commands("x", eval).back(), "eval");
}

TEST(SpeedtestSetup, ClampsAndFillsTheInvocation) {
    testing::internal::CaptureStderr();
    std::istringstream none("");
    auto setup = make_speedtest_setup(none, 1024, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(setup.threads, 2);
    EXPECT_EQ(setup.hash_mib, 256);
    EXPECT_EQ(setup.user_invocation, "");
    EXPECT_EQ(setup.filled_invocation, "2 256 150");

    testing::internal::CaptureStderr();
    // Here threads come first, then hash and seconds. Each value out of range moves to the nearer
    // bound and gets its own message.
    std::istringstream args("5000 0 99999999");
    setup = make_speedtest_setup(args, 1024, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "info string speedtest: threads 5000 is outside [1, 1024]; using 1024\n"
              "info string speedtest: hash 0 is outside [1, 33554432]; using 1\n"
              "info string speedtest: seconds 99999999 is outside [1, 2147483]; using 2147483\n");
    // The invocation is rebuilt from the clamped values, not from what was typed.
    EXPECT_EQ(setup.user_invocation, "1024 1 2147483");
    EXPECT_EQ(clamp_speedtest_argument("x", 7, 8), 7);
}


TEST(SpeedtestSetup, TimeIsSpreadOverEachGame) {
    const std::size_t lengths[] = {57, 52, 49, 41, 59};
    ASSERT_EQ(speedtest_games().size(), 5u);
    for (std::size_t g = 0; g < 5; ++g) EXPECT_EQ(speedtest_games()[g].size(), lengths[g]);

    std::istringstream none("");
    const auto setup = make_speedtest_setup(none, 1024, 1);
    std::vector<std::string> lastGame;
    for (const auto& c : setup.commands) {
        // Clearing at each new game leaves only the go commands of the fifth game, whose 59
        // positions match the count below.
        if (c == "ucinewgame") lastGame.clear();
        else if (c.rfind("go ", 0) == 0) lastGame.push_back(c);
    }
    ASSERT_EQ(lastGame.size(), 59u);
    EXPECT_EQ(lastGame[0], "go movetime 1283");
    EXPECT_EQ(lastGame[1], "go movetime 1208");
    EXPECT_EQ(lastGame[58], "go movetime 277");
    EXPECT_EQ(std::count(setup.commands.begin(), setup.commands.end(), "ucinewgame"), 5);
    // The games hold 57 + 52 + 49 + 41 + 59 = 258 positions. Two commands for each and one
    // ucinewgame per game give 521.
    EXPECT_EQ(setup.commands.size(), 5u + 2u * 258u);
}

TEST(SpeedtestGames, EachPositionFollowsThePreviousByOneLegalMove) {
    BoardTest::init_tables();
    for (const auto& game : speedtest_games())
        for (std::size_t i = 1; i < game.size(); ++i) {
            Brennvik::Position pos;
            Brennvik::StateInfo st, next;
            ASSERT_FALSE(pos.set(game[i - 1], false, &st)) << game[i - 1];
            bool found = false;
            for (const Brennvik::Move m : Brennvik::MoveList(pos)) {
                pos.make_move(m, next);
                // The whole FEN is compared, so side to move, castling rights and move counters
                // must agree too. The move is taken back even after a match, because the next one
                // must start from the same position.
                found = found || pos.fen() == game[i];
                pos.unmake_move(m);
            }
            EXPECT_TRUE(found) << game[i - 1] << " -> " << game[i];
        }
}
