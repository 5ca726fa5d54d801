/*
 * Drives the referee with invented engine replies, so that clocks, faults and adjudication can be
 * checked without an engine or real waiting. Each reply carries its own elapsed time, and the
 * referee's state changes only through the calls made here. The later cases cover the parsing
 * around it: scores taken from engine output lines, the move comments built from them, and the
 * command-line flags.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board/board_fixture.h"
#include "pgn.h"
#include "referee.h"

using namespace Brennvik;
using namespace Brennvik::Training;

namespace {

const std::string Start(StartFEN);

// A short clock with round numbers: 1000 ms, 100 ms added per move, and 50 ms of grace before a
// late move loses.
RefereeRules clock_rules() {
    RefereeRules r;
    r.clock = true;
    r.baseMs = 1000;
    r.incMs = 100;
    r.timeMarginMs = 50;
    return r;
}

// Builds the reply of an engine that is still running. The last field is true only in the "exited"
// case below, which must end as a disconnect.
EngineReply move(const std::string& text, std::int64_t elapsed = 10, std::optional<int> score = std::nullopt) {
    return {text, elapsed, score, false};
}

TEST(Referee, PlaysMovesKeepsClocksAndEndsByTheRules) {
    BoardTest::init_tables();
    Referee ref(Start, clock_rules());
    EXPECT_EQ(ref.position_command(), "position startpos");
    EXPECT_EQ(ref.go_command(), "go wtime 1000 btime 1000 winc 100 binc 100");
    // The whole clock plus the margin: 1000 + 50.
    EXPECT_EQ(ref.time_allowed_ms(), 1050);

    ref.judge(move("f2f3", 300));
    // 1000 - 300 + 100 = 800. The increment is added after the move and only to the side that
    // moved, so Black's clock still reads 1000 in the next command.
    EXPECT_EQ(ref.clock_ms(White), 800);
    EXPECT_EQ(ref.side_to_move(), Black);
    EXPECT_EQ(ref.go_command(), "go wtime 800 btime 1000 winc 100 binc 100");
    ref.judge(move("e7e5", 50));
    ref.judge(move("g2g4", 10));
    EXPECT_EQ(ref.position_command(), "position startpos moves f2f3 e7e5 g2g4");
    EXPECT_FALSE(ref.end());
    ref.judge(move("d8h4"));
    // Checked with an assertion because the lines after it read through the result.
    ASSERT_TRUE(ref.end());
    EXPECT_EQ(ref.end()->outcome, Outcome::BlackWins);
    EXPECT_EQ(ref.termination(), "normal");
    EXPECT_EQ(ref.fault(), Fault::None);
    EXPECT_EQ(ref.san_moves(), (std::vector<std::string>{"f3", "e5", "g4", "Qh4#"}));

    // Answers after the end change nothing.
    ref.judge(move("e1f2"));
    EXPECT_EQ(ref.san_moves().size(), 4u);
}

TEST(Referee, FaultsLoseTheGameForTheSideThatCausedThem) {
    BoardTest::init_tables();
    struct Case {
        const char* name;
        EngineReply reply;
        Fault fault;
        const char* termination;
    };
    // The last two rows mark the edge of the margin: 1051 ms loses, 1050 ms does not. "silent" and
    // "exited" both lack a move and are told apart by the exit flag, which counts even though only
    // 5 ms have passed.
    const Case cases[] = {
        {"illegal", move("e2e5"), Fault::IllegalMove, "rules infraction"},
        {"garbage", move("xyz"), Fault::IllegalMove, "rules infraction"},
        {"silent", {std::nullopt, 2000, std::nullopt, false}, Fault::TimeLoss, "time forfeit"},
        {"exited", {std::nullopt, 5, std::nullopt, true}, Fault::Disconnect, "abandoned"},
        {"overstep", move("b8c6", 1000 + 50 + 1), Fault::TimeLoss, "time forfeit"},
        {"in-margin", move("b8c6", 1000 + 50), Fault::None, ""},
    };
    for (const Case& c : cases) {
        Referee ref(Start, clock_rules());
        // White's 200 ms must not touch Black's clock, so the limits in the table hold for Black's
        // first move.
        ref.judge(move("e2e4", 200));  // Black to move, with 1000 ms and a 50 ms margin
        ref.judge(c.reply);
        if (c.fault == Fault::None) {
            EXPECT_FALSE(ref.end()) << c.name;
            continue;
        }
        ASSERT_TRUE(ref.end()) << c.name;
        EXPECT_EQ(ref.end()->outcome, Outcome::WhiteWins) << c.name;
        EXPECT_EQ(ref.fault(), c.fault) << c.name;
        EXPECT_EQ(ref.fault_side(), Black) << c.name;
        EXPECT_EQ(ref.termination(), c.termination) << c.name;
    }

    // A node-count game has no clock: a slow move is judged by the runner's timeout only.
    RefereeRules nodes;
    nodes.nodes = 500;
    Referee ref(Start, nodes);
    EXPECT_EQ(ref.go_command(), "go nodes 500");
    EXPECT_EQ(ref.time_allowed_ms(), nodes.moveTimeoutMs);
    // With no clock set, 100000 ms is accepted here, as judge does not hold elapsed time against
    // the mover.
    ref.judge(move("e2e4", 100000));
    EXPECT_FALSE(ref.end());

    Referee absent(Start, nodes);
    // Ends a game before any move, as when an engine never starts. The side named is the one that
    // loses.
    absent.abandon(Black);
    ASSERT_TRUE(absent.end());
    EXPECT_EQ(absent.end()->outcome, Outcome::WhiteWins);
    EXPECT_EQ(absent.fault(), Fault::Disconnect);
}

TEST(Referee, AdjudicatesOnScoresFromEachEnginesOwnView) {
    BoardTest::init_tables();
    RefereeRules rules;
    rules.nodes = 100;
    // A win is given once both engines have agreed on at least 500 centipawns for the same side
    // over 4 plies in a row.
    rules.adjudication.winCp = 500;
    rules.adjudication.winPlies = 4;
    // White reports +600 and Black -600 (its own view): both say White is winning.
    Referee ref("4k3/8/8/8/8/8/8/QQ2K3 w - - 0 30", rules);
    const char* moves[] = {"a1a2", "e8f8", "a2a3", "f8e8"};
    for (int i = 0; i < 4; ++i) {
        // Checked before each reply, so the game must still be running after three agreeing scores
        // and end with the fourth.
        EXPECT_FALSE(ref.end()) << i;
        ref.judge(move(moves[i], 10, i % 2 ? -600 : 600));
    }
    ASSERT_TRUE(ref.end());
    EXPECT_EQ(ref.end()->outcome, Outcome::WhiteWins);
    EXPECT_EQ(ref.termination(), "adjudication");
    EXPECT_EQ(ref.position_command(), "position fen 4k3/8/8/8/8/8/8/QQ2K3 w - - 0 30 moves a1a2 e8f8 a2a3 f8e8");

    // The same scores with Black's sign read as its own view flipped: no adjudication.
    Referee mixed("4k3/8/8/8/8/8/8/QQ2K3 w - - 0 30", rules);
    // Now Black claims +600 for itself, which is -600 for White. The sign flips at every ply and
    // the run of agreeing scores never grows to 4.
    for (int i = 0; i < 4; ++i) mixed.judge(move(moves[i], 10, 600));
    EXPECT_FALSE(mixed.end());
}

TEST(Referee, InfoScoresAreTakenFromTheFirstLineOnly) {
    struct Case {
        const char* line;
        std::optional<int> previous;
        std::optional<int> expected;
    };
    // Lines that say nothing about the first variation, such as "multipv 2" or "info string", must
    // hand back the previous score. Mates become plus or minus MateCp whatever their distance, so
    // they can be compared with the centipawn limits.
    const Case cases[] = {
        {"info depth 5 score cp 37 nodes 100 pv e2e4", std::nullopt, 37},
        {"info depth 5 multipv 1 score cp -12 pv e2e4", 3, -12},
        {"info depth 5 multipv 2 score cp 90 pv d2d4", 3, 3},
        {"info depth 9 score mate 3 pv h5f7", std::nullopt, AdjudicationRules::MateCp},
        {"info depth 9 score mate -2 pv h5f7", std::nullopt, -AdjudicationRules::MateCp},
        {"info string score cp 5", 7, 7},
        {"info depth 1 nodes 20", 7, 7},
        {"bestmove e2e4", 7, 7},
    };
    for (const Case& c : cases) EXPECT_EQ(info_score(c.line, c.previous), c.expected) << c.line;
}

TEST(Referee, MoveCommentsGiveTheLastScoreWithItsDepthAndTheTime) {
    struct Case {
        std::vector<const char*> lines;
        std::int64_t ms;
        const char* comment;
    };
    // Depth and score must come from the same line: in the second row the depth 4 line has no
    // score, so the comment keeps "-2.50/3". A zero score is written with a plus sign, a report
    // without a score leaves only the time, and a negative time is shown as 0.000s.
    const Case cases[] = {
        {{"info depth 12 seldepth 18 score cp 37 nodes 100 pv e2e4"}, 105, "+0.37/12 0.105s"},
        {{"info depth 3 score cp -250", "info depth 4 currmove e2e4 currmovenumber 1"}, 2000, "-2.50/3 2.000s"},
        {{"info depth 7 score cp 0", "info depth 8 multipv 2 score cp 90"}, 1, "+0.00/7 0.001s"},
        {{"info depth 9 score cp 10", "info depth 20 score mate 3 pv h5f7"}, 0, "+M3/20 0.000s"},
        {{"info depth 15 multipv 1 score mate -2 lowerbound"}, 40, "-M2/15 0.040s"},
        {{"info string score cp 5", "info depth 1 nodes 20"}, 12, "0.012s"},
        {{}, -3, "0.000s"},
    };
    for (const Case& c : cases) {
        // A fresh report per case, since read_report builds it up line by line and would carry an
        // old score along.
        SearchReport report;
        for (const char* line : c.lines) read_report(line, report);
        EXPECT_EQ(move_comment(report, c.ms), c.comment) << (c.lines.empty() ? "" : c.lines[0]);
        // What the comment says is what a PGN reader takes for the mover's score.
        if (!report.score.empty() && report.score[1] != 'M')
            EXPECT_NEAR(*leading_pawns(move_comment(report, c.ms)), std::stod(report.score), 1e-9);
    }
}

TEST(CommonFlags, BothToolsGetTheSameRules) {
    struct Case {
        std::vector<std::string> args;
        FlagResult result;
    };
    // The limits differ between flags: 0 is refused for --win-cp but accepted for --draw-cp and
    // --random-plies. --nodes is a flag for the calling tool, so it is passed back as NotMine and
    // not reported as a mistake.
    const Case cases[] = {
        {{"--win-cp", "0"}, FlagResult::Bad},       {{"--win-plies", "0"}, FlagResult::Bad},
        {{"--win-cp", "800"}, FlagResult::Taken},   {{"--draw-cp", "0"}, FlagResult::Taken},
        {{"--draw-plies", "0"}, FlagResult::Bad},   {{"--random-plies", "201"}, FlagResult::Bad},
        {{"--random-plies", "0"}, FlagResult::Taken}, {{"--seed", "-4"}, FlagResult::Bad},
        {{"--seed", "12"}, FlagResult::Taken},      {{"--draw-move"}, FlagResult::Bad},
        {{"--no-adjudication"}, FlagResult::Taken}, {{"--nodes", "5"}, FlagResult::NotMine},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = {"tool"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        // The pointers lead into the strings in words, which must therefore not be changed or
        // resized while argv is in use.
        for (std::string& w : words) argv.push_back(w.data());
        int i = 1;
        CommonFlags flags;
        std::string error;
        EXPECT_EQ(parse_common_flag(int(argv.size()), argv.data(), i, flags, error), c.result) << c.args[0];
        // Only Bad fills in the error text; NotMine leaves it empty so that the caller can try the
        // flag itself.
        EXPECT_EQ(error.empty(), c.result != FlagResult::Bad) << c.args[0];
    }
    std::vector<std::string> words = {"tool", "--win-cp", "800", "--seed", "12", "--no-adjudication"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    CommonFlags flags;
    std::string error;
    // The parser moves i onto a flag's value and the loop steps past it, so i takes the values 1,
    // 3 and 5. If it did not, "800" would be read as a flag and the assertion would fail.
    for (int i = 1; i < int(argv.size()); ++i)
        ASSERT_EQ(parse_common_flag(int(argv.size()), argv.data(), i, flags, error), FlagResult::Taken);
    EXPECT_EQ(flags.adjudication.winCp, 800);
    EXPECT_EQ(flags.seed, 12u);
    // Records that a seed was stated, which the number alone cannot tell.
    EXPECT_TRUE(flags.seedGiven);
    EXPECT_FALSE(flags.adjudication.enabled);
}

}  // namespace
