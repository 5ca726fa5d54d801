/*
 * Runs the engine as a separate process and checks its bench and speedtest commands through exit
 * status and printed text. The two helpers pull the node total and the number of positions out of
 * the error stream, where the bench report goes, while bestmove lines are read from standard
 * output. Perft totals are compared with known counts, and search totals only with another run,
 * either of the same engine or of another build.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "e2e/harness.h"
#include "support/temp_dir.h"

using E2E::run_engine;

namespace {

std::uint64_t nodes_searched(const std::string& err) {
    // The label is 18 characters long, so the number starts at offset 18. A missing label gives
    // the largest 64-bit value, which no real count reaches, so comparisons with a known total
    // fail.
    const auto at = err.find("Nodes searched  : ");
    if (at == std::string::npos) return ~0ull;
    return std::stoull(err.substr(at + 18));
}

int positions_reported(const std::string& err) {
    int n = 0;
    // The leading newline counts the label only at the start of a line.
    for (auto at = err.find("\nPosition: "); at != std::string::npos; at = err.find("\nPosition: ", at + 1)) ++n;
    return n;
}

}  // namespace

TEST(Bench, MissingOrUnreadablePositionFileIsFatal) {
    TestSupport::TempDir dir;
    const std::string directory = dir.path().string();
    // The three names cover a file that does not exist and two directories, which are paths that
    // exist but hold no readable list. The whole error text is compared, so nothing else may be
    // printed there.
    for (const std::string& name : {std::string("missing.fen"), directory, std::string("/")}) {
        const auto r = run_engine("", {"bench", "16", "1", "13", name});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.err, "Unable to open file " + name + "\n");
    }
}

// The process id in the file name keeps suites running at the same time from sharing a file.
TEST(Bench, PerftLimitSumsMovePaths) {
    // perft 3 of the start position and of the second standard position.
    const std::string file = "/tmp/valtrean-bench-" + std::to_string(::getpid()) + ".fen";
    {
        // The inner block closes the stream, so the text is on disk before the engine starts. The
        // blank line between the positions must not count as a position.
        std::ofstream f(file);
        f << "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1\n\n"
          << "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1\n";
    }
    const auto r = run_engine("", {"bench", "16", "1", "3", file, "perft"});
    std::remove(file.c_str());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(positions_reported(r.err), 2);
    EXPECT_EQ(nodes_searched(r.err), 8902u + 97862u) << r.err;

    // The word current takes the position set earlier in the session. After e2e4, two further
    // plies give 600 move paths.
    const auto current = run_engine("position startpos moves e2e4\nbench 16 1 2 current perft\n");
    EXPECT_EQ(positions_reported(current.err), 1);
    EXPECT_NE(current.err.find("(rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1)"), std::string::npos);
    EXPECT_EQ(nodes_searched(current.err), 600u);
}

TEST(Bench, DefaultListEndsInStandardChess) {
    const auto r = run_engine("bench 16 1 1 default perft\nd\nposition startpos moves e1g1\n");
    EXPECT_EQ(positions_reported(r.err), 51);
    // GEge names the castling rooks by file: in NQBNRKRB they stand on e and g, with the king on
    // f.
    EXPECT_NE(r.err.find("(nqbnrkrb/pppppppp/8/8/8/8/PPPPPPPP/NQBNRKRB w GEge - 0 1)"), std::string::npos);
    // The bench list switches Chess960 off at its end.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Reason: Illegal move: e1g1"), std::string::npos);
}

TEST(Speedtest, OutOfRangeArgumentsAreClamped) {
    const auto r = run_engine("", {"speedtest", "0", "16", "2"}, std::chrono::seconds(120));
    EXPECT_EQ(r.status, 0);
    // The message is matched in two pieces around the upper limit, so the test does not depend on
    // its value.
    EXPECT_NE(r.err.find("info string speedtest: threads 0 is outside [1, "), std::string::npos);
    EXPECT_NE(r.err.find("]; using 1\n"), std::string::npos);
    // The report shows the clamped thread count, not the 0 that was passed.
    EXPECT_NE(r.err.find("\nUser invocation            : speedtest 1 16 2\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nThread count               : 1\n"), std::string::npos);
    EXPECT_NE(r.err.find("\nTT size [MiB]              : 16\n"), std::string::npos);
    EXPECT_NE(r.err.find("\nThread binding             : none\n"), std::string::npos);
    EXPECT_TRUE(r.out_has_line("info string Using 1 thread"));
}

TEST(Bench, SmallDepthRepeatsItsNodeCount) {
    const auto first = run_engine("", {"bench", "16", "1", "4"}, std::chrono::seconds(120));
    const auto second = run_engine("", {"bench", "16", "1", "4"}, std::chrono::seconds(120));
    ASSERT_EQ(first.status, 0);
    ASSERT_EQ(second.status, 0);
    EXPECT_EQ(positions_reported(first.err), 51);
    EXPECT_GT(nodes_searched(first.err), 0u);
    EXPECT_EQ(nodes_searched(first.err), nodes_searched(second.err));
    EXPECT_NE(first.err.find("\nNodes/second    : "), std::string::npos);
    int bestmoves = 0;
    // A bool adds 0 or 1, so this counts the lines that begin with bestmove; there must be one for
    // each of the 51 positions.
    for (const auto& l : first.out_lines()) bestmoves += l.rfind("bestmove ", 0) == 0;
    EXPECT_EQ(bestmoves, 51);
}

// Another build of the engine (the Windows program, run by VALTREAN_E2E_ENGINE)
// searches the same tree as the one this suite was built with: the default
// bench gives the same node count, and move-path counts agree.
TEST(Bench, AnotherBuildSearchesTheSameTree) {
    // Comparing a program with itself would prove nothing, so the test runs only when another
    // engine is selected.
    if (E2E::binary_path() == VALTREAN_BINARY)
        GTEST_SKIP() << "the engine under test is the one built with this suite";
    const std::string input = "go perft 4\n"
                              "position fen r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1\n"
                              "go perft 4\n";
    const auto mine = run_engine(input, {}, std::chrono::seconds(120), "", VALTREAN_BINARY);
    const auto theirs = run_engine(input, {}, std::chrono::seconds(120));
    ASSERT_EQ(mine.status, 0);
    ASSERT_EQ(theirs.status, 0);
    std::vector<std::string> counts;
    for (const auto& line : mine.out_lines())
        if (E2E::starts_with(line, "Nodes searched: ")) counts.push_back(line);
    ASSERT_EQ(counts.size(), 2u) << mine.out;
    for (const auto& line : counts) EXPECT_TRUE(theirs.out_has_line(line)) << line << "\n" << theirs.out;

    const auto benchMine = run_engine("", {"bench"}, std::chrono::seconds(300), "", VALTREAN_BINARY);
    const auto benchTheirs = run_engine("", {"bench"}, std::chrono::seconds(300));
    ASSERT_EQ(benchTheirs.status, 0);
    // If both runs lacked the node line, both would return the same fallback value and compare
    // equal; this rules that out.
    EXPECT_NE(nodes_searched(benchMine.err), ~0ull);
    EXPECT_EQ(nodes_searched(benchTheirs.err), nodes_searched(benchMine.err));
}
