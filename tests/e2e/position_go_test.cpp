/*
 * Feeds the engine a whole script of commands in one run, then judges it by exit status and
 * collected output. The tables hold one script per row and every row gets its own run, so no
 * position or option carries over to the next. To show how far a script got, a later command is
 * used as a marker: "isready" answers with "readyok" and "d" prints a FEN line, so a missing
 * answer means the engine ended before it. Illegal moves and malformed arguments are expected to
 * end it with status 1.
 */
#include <gtest/gtest.h>

#include "e2e/harness.h"

using E2E::run_engine;

namespace {

std::string critical(const std::string& command, const std::string& reason) {
    return "info string CRITICAL ERROR: Command `" + command + "` failed. Reason: " + reason;
}

// The FEN line of the "d" display.
std::string fen_of(const E2E::Result& r) {
    // Stays empty when no board was displayed, which the control byte test relies on. With several
    // displays the last one wins.
    std::string fen;
    for (const auto& l : r.out_lines())
        if (l.rfind("Fen: ", 0) == 0) fen = l.substr(5);
    return fen;
}

}  // namespace

TEST(PositionGo, FatalErrorsEndTheProgram) {
    struct Case {
        std::string command;
        std::string reason;
    };
    const Case cases[] = {
        {"position startpos moves e2e5", "Illegal move: e2e5"},
        {"position startpos moves e2e4 e7e5 g1f3 xyz", "Illegal move: xyz"},
        {"position fen 8/8/8/8/8/8/8/8 w - - 0 1", "Unsupported position. Incorrect number of kings."},
        {"go depth", "Invalid argument for 'depth'"},
        {"go depth x", "Invalid argument for 'depth'"},
        {"go wtime 1000 btime", "Invalid argument for 'btime'"},
        {"go nodes abc", "Invalid argument for 'nodes'"},
        {"go movestogo 3 perft", "Invalid argument for 'perft'"},
    };
    for (const auto& c : cases) {
        const auto r = run_engine(c.command + "\nisready\n");
        EXPECT_EQ(r.status, 1) << c.command;
        // The command is echoed exactly as sent, and the second newline demands an empty line
        // after the message.
        const std::string expected = critical(c.command, c.reason) + "\n\n";
        EXPECT_NE(r.out.find(expected), std::string::npos) << c.command << "\n" << r.out;
        // "isready" comes after the failing command, so an answer to it would mean the engine
        // carried on.
        EXPECT_FALSE(r.out_has_line("readyok")) << c.command;
    }
}

TEST(PositionGo, PositionCommandSetsTheBoard) {
    struct Case {
        std::string commands;
        std::string fen;
    };
    const Case cases[] = {
        {"position startpos moves e2e4 E7E5", "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2"},
        {"position fen 4k3/8/8/8/8/8/8/R3K2R w KQ - 0 1 moves e1g1", "4k3/8/8/8/8/8/8/R4RK1 b - - 1 1"},
        {"setoption name UCI_Chess960 value true\nposition fen 4k3/8/8/8/8/8/8/R3K2R w KQ - 0 1 moves e1h1",
         "4k3/8/8/8/8/8/8/R4RK1 b - - 1 1"},
        // An unknown first word changes nothing.
        {"position startpos moves e2e4\nposition nonsense", "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1"},
        {"position startpos\nflip", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 0 1"},
        {"position startpos moves g1f3\nflip\nflip", "rnbqkbnr/pppppppp/8/8/8/5N2/PPPPPPPP/RNBQKB1R b KQkq - 1 1"},
    };
    for (const auto& c : cases) {
        const auto r = run_engine(c.commands + "\nd\n");
        EXPECT_EQ(r.status, 0) << c.commands << r.out;
        EXPECT_EQ(fen_of(r), c.fen) << c.commands;
    }
}

TEST(PositionGo, CastlingTextFollowsTheChess960Option) {
    // The king's real destination in standard chess is refused in Chess960 mode, where
    // castling is written king-takes-rook, and the other way round.
    const std::string fen = "position fen r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1 moves ";
    struct Case {
        bool chess960;
        std::string move;
        int status;
    };
    const Case cases[] = {{false, "e1g1", 0}, {false, "e1h1", 1}, {true, "e1h1", 0},
                          {true, "e1g1", 1},  {false, "e1c1", 0}, {true, "e1a1", 0}};
    for (const auto& c : cases) {
        const auto r = run_engine(std::string("setoption name UCI_Chess960 value ") +
                                  (c.chess960 ? "true" : "false") + "\n" + fen + c.move + "\nisready\n");
        EXPECT_EQ(r.status, c.status) << c.move << " chess960 " << c.chess960;
    }
    // Perft output writes castling the same way.
    auto r = run_engine(fen.substr(0, fen.size() - 7) + "\ngo perft 1\n");
    EXPECT_TRUE(r.out_has_line("e1g1: 1"));
    EXPECT_TRUE(r.out_has_line("e1c1: 1"));
    // Cuts the seven characters of " moves " off the end, leaving a plain position command for
    // perft.
    r = run_engine("setoption name UCI_Chess960 value true\n" + fen.substr(0, fen.size() - 7) + "\ngo perft 1\n");
    EXPECT_TRUE(r.out_has_line("e1h1: 1"));
    EXPECT_TRUE(r.out_has_line("e1a1: 1"));
}

TEST(PositionGo, GoPerftPrintsDividedCounts) {
    const auto r = run_engine("go perft 3\n");
    ASSERT_EQ(r.status, 0);
    const auto lines = r.out_lines();
    EXPECT_TRUE(r.out_has_line("info string Using 1 thread"));
    bool sawProcessors = false;
    // Only the prefix is compared, because the rest depends on the machine.
    for (const auto& l : lines) sawProcessors |= l.rfind("info string Available processors: ", 0) == 0;
    EXPECT_TRUE(sawProcessors);
    // Each root move is listed with the leaves below it: a2a3 leads to 380 positions two plies
    // later, and all root moves together make the 8902 checked below.
    EXPECT_TRUE(r.out_has_line("a2a3: 380"));
    EXPECT_TRUE(r.out_has_line("g1h3: 400"));
    EXPECT_TRUE(r.out_has_line("b1c3: 440"));
    EXPECT_NE(r.out.find("\n\nNodes searched: 8902\n\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("bestmove"), std::string::npos);
}

// A NUL or control byte in a FEN's board is an invalid piece, not a phantom one.
TEST(PositionGo, ControlBytesInTheBoardAreFatal) {
    for (const char c : {'\0', '\x07', '\x7f', '\xff'}) {
        // "4K2" covers seven files, so the byte stands where h1 belongs. Appending it as a char
        // keeps a NUL inside the string, where a C string literal would end at it.
        const std::string board = std::string("4k3/8/8/8/8/8/8/4K2") + c;
        const auto r = run_engine("position fen " + board + " w - - 0 1\nd\nisready\n");
        EXPECT_EQ(r.status, 1) << int(c);
        EXPECT_NE(r.out.find("Reason: Invalid FEN. Invalid piece: "), std::string::npos) << r.out;
        EXPECT_EQ(fen_of(r), "") << "the board was set up";
    }
}

// A perft depth of many thousands once overflowed the stack within milliseconds; now
// the count just runs (it cannot finish) until the process is ended.
TEST(PositionGo, HugePerftDepthDoesNotCrash) {
    const auto r = run_engine("go perft 100000\n", {}, std::chrono::milliseconds(1500));
    // 128 plus the signal number is the shell's convention for a killed process, and 11 is SIGSEGV
    // on Linux.
    EXPECT_NE(r.status, 128 + 11) << "segmentation fault";
    EXPECT_EQ(r.out.find("Nodes searched"), std::string::npos);
}
