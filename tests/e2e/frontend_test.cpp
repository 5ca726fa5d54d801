/*
 * Runs the real engine binary through run_engine with a scripted standard input, then compares its
 * exit status, output and error text with what a user would see. The option tests feed "setoption"
 * and "uci" commands and look for exact lines or forbidden text. The debug log tests also look at
 * the log file, or at the fatal error when it cannot be opened. The scripts contain no "quit": the
 * harness closes the input after the last byte, and end of input is what stops the engine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/harness.h"

using E2E::run_engine;

namespace {

// Yields an empty string when the file cannot be opened, so a missing log shows up as a failed
// text check and not as an exception.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct TempDir {
    TempDir() {
        // The process id keeps test processes running side by side apart, and the counter keeps
        // directories of one process apart.
        path = std::filesystem::temp_directory_path() /
               ("valtrean-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path);
    }
    // Runs on an early return from a failed ASSERT as well, so the directory and its log do not
    // outlive the test.
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
    static inline int counter = 0;
};

}  // namespace

namespace {

// The lowest processor number this machine does not have online.
std::size_t first_absent_processor() {
    std::ifstream online("/sys/devices/system/cpu/online");
    std::string list;
    std::getline(online, list);
    // The list is ascending, so the number after the last comma or dash is the highest. "0-3,8-11"
    // gives 11 and a result of at least 12; a plain "0" has no separator and is parsed whole. An
    // unreadable file leaves the list empty, which counts as processor 0.
    const auto last = list.find_last_of(",-");
    const std::size_t highest = list.empty() ? 0 : std::stoul(last == std::string::npos ? list : list.substr(last + 1));
    // hardware_concurrency may return 0 when it is unknown, so it can raise the result but never
    // lower it.
    return std::max<std::size_t>(highest + 1, std::thread::hardware_concurrency());
}

}  // namespace

TEST(SetOption, MessagesAndListing) {
    // "2" and "0-5" on a machine of processors 0 and 1.
    const std::string absent = std::to_string(first_absent_processor());
    const std::string beyond = "0-" + std::to_string(first_absent_processor() + 3);
    struct Case {
        std::string input;
        std::string expectedOut;  // a line that must appear ("" for none)
        std::string absent;       // text that must not appear
    };
    const Case cases[] = {
        {"setoption name Nosuch value 1\n", "No such option: Nosuch", ""},
        {"setoption name Threads value 4\n", "info string Using 4 threads", ""},
        {"setoption name   threads   value 1\n", "info string Using 1 thread", ""},
        {"setoption name Threads value 0\n", "", "info string"},
        {"setoption name Hash value 12x\nsetoption name Ponder value TRUE\n", "", "info string"},
        {"setoption name Clear Hash\nisready\n", "readyok", "No such option"},
        {"setoption name Move    Overhead value 100\nisready\n", "readyok", "No such option"},
        {"setoption name NumaPolicy value 0-3:2\n",
         "info string NumaPolicy: invalid value '0-3:2', keeping previous config.", "Available processors"},
        {"setoption name NumaPolicy value 1-0\n", "info string NumaPolicy: invalid value '1-0', keeping previous config.",
         ""},
        {"setoption name NumaPolicy value 0:1\n", "info string Available processors: 0:1", ""},
        {"setoption name NumaPolicy value 0,1\n", "info string Available processors: 0-1", ""},
        // Processors the machine does not have: refused, and the engine goes on.
        {"setoption name NumaPolicy value " + absent + "\nisready\n",
         "info string NumaPolicy: invalid value '" + absent + "', keeping previous config.", "Available processors"},
        {"setoption name NumaPolicy value " + beyond + "\nisready\n",
         "info string NumaPolicy: invalid value '" + beyond + "', keeping previous config.", "Available processors"},
    };
    for (const auto& c : cases) {
        // A fresh engine process for each case, so options set by one row cannot affect the next.
        const auto r = run_engine(c.input);
        EXPECT_EQ(r.status, 0) << c.input << r.err;
        if (c.input.find("isready") != std::string::npos) EXPECT_TRUE(r.out_has_line("readyok")) << c.input;
        // The expected text must be a complete line, while the forbidden text below is searched
        // for anywhere in the output, so a fragment such as "info string" rules out a whole family
        // of messages.
        if (!c.expectedOut.empty()) EXPECT_TRUE(r.out_has_line(c.expectedOut)) << c.input << r.out;
        // An empty string is found at position 0 of any text, so without this guard the rows that
        // forbid nothing would fail.
        if (!c.absent.empty()) EXPECT_EQ(r.out.find(c.absent), std::string::npos) << c.input << r.out;
    }
}

TEST(SetOption, NumaPolicyNoneIsOneNodeOfEveryProcessor) {
    const auto r = run_engine("setoption name NumaPolicy value none\n");
    const auto lines = r.out_lines();
    // Stops the test here when output is short, because the indexing below would otherwise read
    // past the end of the vector.
    ASSERT_GE(lines.size(), 3u);
    // Falls back to 1 when the count is unknown, as n - 1 would wrap around for an unsigned 0.
    // With 8 processors the range is "0-7", with one it is "0" and not "0-0".
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    const std::string range = n == 1 ? "0" : "0-" + std::to_string(n - 1);
    EXPECT_EQ(lines[1], "info string Available processors: " + range);
    EXPECT_EQ(lines[2], "info string Using 1 thread");
}

TEST(SetOption, UciListsEveryOptionInOrder) {
    const auto r = run_engine("uci\n");
    // The leading newline makes the first option start a line. The text stops after "max " so that
    // the upper limit for Threads is left open.
    const std::string expected =
        "\noption name Debug Log File type string default <empty>\n"
        "option name NumaPolicy type string default auto\n"
        "option name Threads type spin default 1 min 1 max ";
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
    // The prefix "option name " is 12 characters long. In "option name Hash type spin" the text "
    // type " starts at 16, so 16 - 12 = 4 characters are taken, giving "Hash". Cutting at " type "
    // keeps names that contain spaces whole.
    std::vector<std::string> names;
    for (const auto& l : r.out_lines())
        if (l.rfind("option name ", 0) == 0) names.push_back(l.substr(12, l.find(" type ") - 12));
    const std::vector<std::string> order = {
        "Debug Log File", "NumaPolicy",  "Threads",           "Hash",       "Clear Hash",
        "Ponder",         "MultiPV",     "Skill Level",       "Move Overhead", "nodestime",
        "UCI_Chess960",   "UCI_LimitStrength", "UCI_Elo",     "UCI_ShowWDL", "SyzygyPath",
        "SyzygyProbeDepth", "Syzygy50MoveRule", "SyzygyProbeLimit", "EvalFile",  "SharedNetwork"};
    EXPECT_EQ(names, order);
    EXPECT_TRUE(r.out_has_line("option name Hash type spin default 16 min 1 max 33554432"));
    EXPECT_TRUE(r.out_has_line("option name UCI_Elo type spin default 1320 min 1320 max 3190"));
    EXPECT_TRUE(r.out_has_line("option name Syzygy50MoveRule type check default true"));
    EXPECT_TRUE(r.out_has_line("option name SharedNetwork type check default true"));
}

TEST(DebugLog, RecordsTheConversation) {
    TempDir dir;
    const auto log = dir.path / "log.txt";
    const auto r = run_engine("setoption name Debug Log File value " + log.string() +
                              "\nisready\nsetoption name Debug Log File value <empty>\nisready\n");
    ASSERT_EQ(r.status, 0);
    const std::string text = E2E::unix_line_ends(read_file(log));
    // The command that opens the log must not be recorded ahead of a later input line, while the
    // one that closes it must be, as checked below.
    EXPECT_EQ(text.find("setoption name Debug Log File value " + log.string() + "\n>>"), std::string::npos);
    EXPECT_NE(text.find(">> isready\n<< readyok\n"), std::string::npos) << text;
    EXPECT_NE(text.find(">> setoption name Debug Log File value <empty>\n"), std::string::npos) << text;
    // Nothing after logging stopped.
    EXPECT_EQ(text.find("readyok"), text.rfind("readyok"));
}

TEST(DebugLog, UnopenableFileIsFatal) {
    const auto r = run_engine("setoption name Debug Log File value /nonexistent-dir/x\"y.txt\nisready\n");
    EXPECT_EQ(r.status, 1);
    // The whole error text is compared. The quote inside the file name is expected back with a
    // backslash before it, within the quotes around the name.
    EXPECT_EQ(r.err, "Unable to open debug log file \"/nonexistent-dir/x\\\"y.txt\"\n");
    EXPECT_FALSE(r.out_has_line("readyok"));
}
