/*
 * Drives the engine as a child process and checks how it names, exports, loads and misses its
 * evaluation network, and what "eval" and an eval-only bench print. Each run feeds a whole command
 * script to a fresh process, so no option carries over from one run to the next. Checks read the
 * captured output and exit status; the export test also compares files in a temporary directory
 * that serves as the engine's working directory.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "e2e/harness.h"
#include "support/temp_dir.h"

using E2E::run_engine;

namespace {

// Asks the engine for its options and cuts the name out of the EvalFile line. The matched prefix
// is 41 characters long, so substr(41) starts right at the name. Without such a line the result is
// empty, which fails the length check below.
std::string default_name() {
    const auto r = run_engine("uci\n");
    for (const auto& l : r.out_lines())
        if (l.rfind("option name EvalFile type string default ", 0) == 0) return l.substr(41);
    return "";
}

// Binary mode keeps the bytes unaltered. A file that cannot be opened gives an empty string, not
// an error.
std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(Network, DefaultNameIsItsContentHash) {
    const std::string name = default_name();
    // 3 + 12 + 5 = 20 characters, which puts ".nnue" at index 15. This must stay an ASSERT:
    // substr(15) throws on a shorter name.
    ASSERT_EQ(name.size(), std::string("nn-0123456789ab.nnue").size()) << name;
    EXPECT_EQ(name.rfind("nn-", 0), 0u);
    EXPECT_EQ(name.substr(15), ".nnue");
}

TEST(Network, ExportAndReloadRoundTrip) {
    TestSupport::TempDir dir;
    const std::string name = default_name();

    // Without a name the built-in network is written under its default name.
    auto r = run_engine("export_net\n", {}, std::chrono::seconds(60), dir.path().string());
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(r.out_has_line("Network saved successfully to " + name)) << r.out;
    const std::string original = read_bytes(dir / name);
    // Rules out an empty or truncated read, since two unreadable files would compare equal at the
    // end.
    ASSERT_GT(original.size(), 100000000u);

    // Load the exported copy under another name and export it again: same bytes.
    std::filesystem::rename(dir / name, dir / "copy.nnue");
    r = run_engine("setoption name EvalFile value copy.nnue\ngo perft 1\nexport_net again.nnue\n", {},
                   std::chrono::seconds(60), dir.path().string());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out_has_line("info string NNUE evaluation using copy.nnue (129MiB, (131952, 1024, 32, 32, 1))"))
        << r.out;
    EXPECT_TRUE(r.out_has_line("Network saved successfully to again.nnue"));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of over 100 MB.
    EXPECT_TRUE(read_bytes(dir / "again.nnue") == original);
}

TEST(Network, MissingNetworkEndsTheProgramAtGo) {
    for (const char* command : {"go depth 1", "go perft 1"}) {
        // The trailing "isready" shows whether the process outlives the failed "go": a "readyok"
        // would mean it read on.
        const auto r = run_engine(std::string("setoption name EvalFile value missing.nnue\n") + command + "\nisready\n");
        EXPECT_EQ(r.status, 1) << command;
        const auto lines = r.out_lines();
        int errors = 0;
        for (const auto& l : lines) errors += l.rfind("info string ERROR: ", 0) == 0;
        EXPECT_EQ(errors, 5) << r.out;
        EXPECT_TRUE(r.out_has_line("info string ERROR: The network file missing.nnue was not loaded successfully."));
        EXPECT_TRUE(r.out_has_line("info string ERROR: The engine will be terminated now."));
        EXPECT_FALSE(r.out_has_line("readyok"));
    }
    // Setting the option back to the built-in network makes it usable again.
    const auto r = run_engine("setoption name EvalFile value missing.nnue\nsetoption name EvalFile value <empty>\n"
                              "go perft 1\n");
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Eval, ReportAfterTheNetworkCheck) {
    // The black rook on h1 checks the king on e1 along the empty squares f1 and g1.
    auto r = run_engine("position fen 4k3/8/8/8/8/8/8/4K2r w - - 0 1\neval\n");
    ASSERT_EQ(r.status, 0);
    // The network lines, one blank line and the in-check line end the output.
    const std::string inCheck = "\n\nFinal evaluation: none (in check)\n";
    // Keeps the unsigned subtraction in the next check from wrapping around.
    ASSERT_GT(r.out.size(), inCheck.size());
    EXPECT_EQ(r.out.substr(r.out.size() - inCheck.size()), inCheck) << r.out;
    EXPECT_NE(r.out.find("info string NNUE evaluation using nn-"), std::string::npos);

    r = run_engine("position startpos moves e2e4 d7d5 e4d5\neval\n");
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(r.out_has_line("NNUE network contributions (Normalized, Black to move)"));
    EXPECT_TRUE(r.out_has_line("|   Bucket   | Evaluation |"));
    int used = 0;
    for (const auto& l : r.out_lines()) used += l.find(" <-- this bucket is used") != std::string::npos;
    EXPECT_EQ(used, 1);
    // White is a pawn up: the final evaluation from White's side is positive.
    EXPECT_NE(r.out.find("Final evaluation      +"), std::string::npos) << r.out;

    r = run_engine("setoption name EvalFile value missing.nnue\neval\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("Bucket"), std::string::npos);
}

TEST(Eval, BenchWithEvalLimitCountsNoNodes) {
    const auto r = run_engine("", {"bench", "16", "1", "1", "default", "eval"});
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Nodes searched  : 0\n"), std::string::npos) << r.err;
    int reports = 0;
    // The padding spaces keep "info string NNUE evaluation using ..." lines out of the count; at +
    // 1 moves past the match just found.
    for (auto at = r.out.find("NNUE evaluation          "); at != std::string::npos;
         at = r.out.find("NNUE evaluation          ", at + 1))
        ++reports;
    int inCheck = 0;
    for (auto at = r.out.find("Final evaluation: none (in check)"); at != std::string::npos;
         at = r.out.find("Final evaluation: none (in check)", at + 1))
        ++inCheck;
    // Each of the 51 positions must yield either a report or the in-check line.
    EXPECT_EQ(reports + inCheck, 51);
}
