#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include "e2e/harness.h"
#include "support/temp_dir.h"

using E2E::run_engine;

TEST(Cli, BannerAndHandshake) {
    const auto r = run_engine("uci\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = r.out_lines();
    // The size check comes first because fixed indices are read below. With at least five lines,
    // the last one is also distinct from the four checked by index.
    ASSERT_GE(lines.size(), 5u);
    // The banner comes before the answer to uci, so the id lines start at index 1.
    EXPECT_EQ(lines[0].rfind("Valtrean 5 dev-", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" by "), std::string::npos);
    EXPECT_EQ(lines[1].rfind("id name Valtrean 5 dev-", 0), 0u);
    EXPECT_EQ(lines[2].rfind("id author ", 0), 0u);
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines.back(), "uciok");
}

TEST(Cli, CommandTable) {
    // An unknown command, a comment or a blank line must not end the session with an error, so
    // each case also expects status 0.
    struct Case {
        const char* input;
        std::vector<std::string> expectedLines;  // must appear, in this order
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"isready\n", {"readyok"}, {}},
        {"foo bar\n", {"Unknown command: 'foo bar'. Type help for more information."}, {}},
        {"\n# a comment\n   \nisready\n", {"readyok"}, {"Unknown command"}},
        {"isready\nquit\nisready\n", {"readyok"}, {}},
        {"Isready\n", {"Unknown command: 'Isready'. Type help for more information."}, {}},
        {"compiler\n", {"Compilation architecture   : " + E2E::expected_arch()}, {}},
    };
    for (const auto& c : cases) {
        const auto r = run_engine(c.input);
        EXPECT_EQ(r.status, 0) << c.input;
        std::size_t pos = 0;
        for (const auto& want : c.expectedLines) {
            // Each search starts where the last match ended, which enforces the order of the
            // lines. The added newline stops a longer line from matching by its beginning.
            const auto found = r.out.find(want + "\n", pos);
            EXPECT_NE(found, std::string::npos) << "missing '" << want << "' for input " << c.input << r.out;
            if (found != std::string::npos) pos = found + want.size();
        }
        for (const auto& bad : c.absent) EXPECT_EQ(r.out.find(bad), std::string::npos) << c.input;
    }
    // "quit" ends the loop: the second isready is never answered.
    const auto r = run_engine("isready\nquit\nisready\n");
    // The first and the last match are at the same place only if the text occurs once. That it
    // occurs at all is checked by the same input in the table above.
    EXPECT_EQ(r.out.find("readyok"), r.out.rfind("readyok"));
}

TEST(Cli, CompilerReport) {
    const auto r = run_engine("compiler\n");
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\nCompiled by                : "), std::string::npos);
    EXPECT_NE(r.out.find("Compilation settings       : " + E2E::expected_settings() + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Compiler __VERSION__ macro : "), std::string::npos);
}

TEST(Cli, ArgumentsRunAsOneCommand) {
    // Standard input is never read in argument mode: "quit" on it would not matter,
    // but a second command there must not run either.
    const auto r = run_engine("isready\nisready\n", {"isready"});
    // Both sources hold the same command, so one readyok shows that only the argument was run.
    EXPECT_EQ(r.status, 0);
    int count = 0;
    for (const auto& l : r.out_lines()) count += l == "readyok";
    EXPECT_EQ(count, 1);
}

TEST(Cli, EndOfInputIsQuit) {
    const auto r = run_engine("");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out_lines().size(), 1u);  // the banner only
}

TEST(Cli, Help) {
    for (const char* word : {"help", "--help", "license", "--license"}) {
        const auto r = run_engine(std::string(word) + "\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("Universal Chess Interface"), std::string::npos) << word;
    }
}

TEST(Cli, SpsaArgumentPrintsOnlyTheParameterLines) {
    // Pasted as it stands into a tuner's inputs: no banner, nothing but the
    // parameter lines (a release build has none and says so in one line).
    for (const std::vector<std::string>& args : {std::vector<std::string>{"spsa"}, {"spsa", "quit"}}) {
        const auto r = run_engine("", args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto lines = r.out_lines();
        ASSERT_FALSE(lines.empty());
        if (lines == std::vector<std::string>{"info string no tunable parameters in this build"}) continue;
        for (const auto& l : lines)
            EXPECT_EQ(std::count(l.begin(), l.end(), ','), 6) << "not a parameter line: " << l;
    }
    // Typed at the console, the banner comes first as always.
    const auto typed = run_engine("spsa\n");
    ASSERT_FALSE(typed.out_lines().empty());
    EXPECT_EQ(typed.out_lines()[0].rfind("Valtrean 5 dev-", 0), 0u) << typed.out;
}

namespace {

// The FENs of a genfens run's "info string genfens" lines.
std::vector<std::string> genfens_lines(const E2E::Result& r) {
    std::vector<std::string> fens;
    for (const auto& l : r.out_lines())
        if (l.rfind("info string genfens ", 0) == 0) fens.push_back(l.substr(20));
    return fens;
}

}  // namespace

TEST(Cli, ArgumentsThatAreEachACommandRunInTurn) {
    // Every argument starts with a command word: each is a command of its own.
    const auto split = run_engine("", {"isready", "position startpos moves e2e4", "d", "quit"});
    ASSERT_EQ(split.status, 0) << split.err;
    EXPECT_TRUE(split.out_has_line("readyok"));
    EXPECT_NE(split.out.find("Fen: rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1"), std::string::npos)
        << split.out;

    // Otherwise the arguments make one command line, as before.
    const auto perft = run_engine("", {"go", "perft", "3"});
    ASSERT_EQ(perft.status, 0);
    EXPECT_NE(perft.out.find("\nNodes searched: 8902\n"), std::string::npos) << perft.out;
    const auto count_ready = [](const E2E::Result& r) {
        int n = 0;
        for (const auto& l : r.out_lines()) n += l == "readyok";
        return n;
    };
    EXPECT_EQ(count_ready(run_engine("", {"isready", "isready"})), 2);
    // The word now is not a command, so the two arguments form the single line "isready now",
    // which is answered once. Two command words above give two answers.
    EXPECT_EQ(count_ready(run_engine("", {"isready", "now"})), 1);
}

TEST(Cli, GenfensPrintsExactlyTheOpeningsAskedForDeterministically) {
    const auto a = run_engine("", {"genfens 12 seed 7 book None", "quit"});
    ASSERT_EQ(a.status, 0) << a.err;
    const auto fens = genfens_lines(a);
    ASSERT_EQ(fens.size(), 12u) << a.out;
    // The same seed must give the same openings in the same order, and another seed a different
    // list.
    EXPECT_EQ(genfens_lines(run_engine("", {"genfens 12 seed 7 book None", "quit"})), fens);
    const auto other = genfens_lines(run_engine("", {"genfens 12 seed 8 book None", "quit"}));
    ASSERT_EQ(other.size(), 12u);
    EXPECT_NE(other, fens);
    // A set drops duplicates, so equal sizes mean that no opening was printed twice.
    EXPECT_EQ(std::set<std::string>(fens.begin(), fens.end()).size(), fens.size());

    // Eight random plies from the start position: White to move at move 5, and
    // every position is one the engine accepts and can move in.
    std::string check;
    for (const auto& fen : fens) {
        EXPECT_NE(fen.find(" w "), std::string::npos) << fen;
        // The text after the last space is the move number. Eight plies are four full moves, so a
        // game that starts at move 1 stands at move 5.
        EXPECT_EQ(fen.substr(fen.rfind(' ')), " 5") << fen;
        check += "position fen " + fen + "\ngo perft 1\n";
    }
    const auto r = run_engine(check);
    ASSERT_EQ(r.status, 0) << r.out;
    int counted = 0;
    for (const auto& l : r.out_lines())
        if (l.rfind("Nodes searched: ", 0) == 0) {
            ++counted;
            // A perft of depth 1 counts the moves of the position, so zero would mean a finished
            // game.
            EXPECT_GT(std::stoi(l.substr(16)), 0) << l;
        }
    // The loop alone would pass if a position gave no count line, so the number of lines is
    // checked as well.
    EXPECT_EQ(counted, 12);
}

TEST(Cli, GenfensKeepsOnlyBalancedOpenings) {
    // A short search of each opening stays within the score gate.
    const auto fens = genfens_lines(run_engine("", {"genfens 16 seed 3 book None", "quit"}));
    ASSERT_EQ(fens.size(), 16u);
    std::string input;
    for (const auto& fen : fens) input += "ucinewgame\nposition fen " + fen + "\ngo nodes 5000\nisready\n";
    const auto r = run_engine(input, {}, std::chrono::seconds(120));
    ASSERT_EQ(r.status, 0);
    int last = 0, searched = 0;
    for (const auto& l : r.out_lines()) {
        const auto at = l.find(" score cp ");
        // Each score line overwrites the last, so at bestmove this holds the final score of that
        // search. The prefix is 10 characters long, and stoi reads a minus sign.
        if (at != std::string::npos) last = std::stoi(l.substr(at + 10));
        if (l.rfind("bestmove ", 0) == 0) {
            ++searched;
            // The size of the score matters, not its sign. The limit is 400 plus a margin of 150,
            // because this search need not agree exactly with the one that chose the opening.
            EXPECT_LE(std::abs(last), 400 + 150) << l;  // the probe's own search stopped a little earlier
        }
        // A mate score fails the test at any point of a search, not only at its end.
        EXPECT_EQ(l.find(" score mate "), std::string::npos) << l;
    }
    EXPECT_EQ(searched, 16);
}

TEST(Cli, GenfensFromABookAndFromChess960Starts) {
    TestSupport::TempDir dir;
    const std::string book = (dir / "book.epd").string();
    {
        std::ofstream out(book);
        out << "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3 id \"a\";\n"
               "rnbqkb1r/pppppppp/5n2/8/3P4/8/PPP1PPPP/RNBQKBNR w KQkq - 1 2\n";
    }
    const auto fromBook = genfens_lines(run_engine("", {"genfens 6 seed 1 book " + book, "quit"}));
    ASSERT_EQ(fromBook.size(), 6u);
    for (const auto& fen : fromBook) {
        // Eight plies after either book position: White to move at move 7 or 6.
        const std::string move = fen.substr(fen.rfind(' ') + 1);
        EXPECT_TRUE(move == "7" || move == "6") << fen;
    }

    // A book written with EPD operations, as OpenBench writes its books: its move
    // counters carry on through the eight plies.
    const std::string epd = (dir / "ops.epd").string();
    std::ofstream(epd) << "r1bqk1nr/pppp1ppp/2n5/2b1p3/2B1P3/5N2/PPPP1PPP/RNBQK2R w KQkq - hmvc 4; fmvn 9;\n";
    const auto fromOperations = genfens_lines(run_engine("", {"genfens 4 seed 2 book " + epd, "quit"}));
    ASSERT_EQ(fromOperations.size(), 4u);
    for (const auto& fen : fromOperations) EXPECT_EQ(fen.substr(fen.rfind(' ') + 1), "13") << fen;

    const auto chess960 = genfens_lines(
        run_engine("", {"setoption name UCI_Chess960 value true", "genfens 8 seed 1 book None", "quit"}));
    ASSERT_EQ(chess960.size(), 8u);
    int standard = 0;
    std::string input = "setoption name UCI_Chess960 value true\n";
    for (const auto& fen : chess960) {
        standard += fen.find("/RNBQKBNR ") != std::string::npos || fen.find("rnbqkbnr/") == 0;
        input += "position fen " + fen + "\ngo perft 1\n";
    }
    EXPECT_LT(standard, 8);
    const auto r = run_engine(input);
    EXPECT_EQ(r.status, 0) << r.out;

    const auto missing = run_engine("", {"genfens 3 seed 1 book " + (dir / "none.epd").string(), "quit"});
    EXPECT_EQ(genfens_lines(missing).size(), 0u);
    EXPECT_NE(missing.out.find("info string genfens: cannot open"), std::string::npos) << missing.out;
}
