/*
 * Tests the network generator by running it as a separate program on the parameter file, then
 * looking at its exit status, its error text and the files it leaves. The tests cover equal output
 * from equal input, a self-check that must notice a single changed byte, and parameter files that
 * must be refused. Each test works in its own temporary folder.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "eval/network.h"
#include "support/temp_dir.h"

using TestSupport::TempDir;
namespace fs = std::filesystem;

namespace {

struct NetgenRun {
    int status;
    std::string err;
};

// Runs the generator and waits for it. Normal output is thrown away, as the tests look only at the
// status and the error text; a process that did not exit normally gives -1.
NetgenRun run_netgen(const TempDir& dir, const std::string& args) {
    const fs::path err = dir / "netgen.err";
    const std::string command =
        std::string("'") + VALTREAN_NETGEN + "' " + args + " > /dev/null 2> '" + err.string() + "'";
    const int raw = std::system(command.c_str());
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text.str()};
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<unsigned char> embedded_bytes() {
    const auto bytes = Brennvik::Eval::NNUE::embedded_network();
    // Copied into a vector so that it can be compared directly with bytes read from a file.
    return {bytes.begin(), bytes.end()};
}

// Two runs write the same bytes; while the build carries no trained network,
// they are also the bytes built into the engine.
TEST(Netgen, GenerationIsDeterministic) {
    TempDir dir;
    for (const char* name : {"one.nnue", "two.nnue"}) {
        const NetgenRun run = run_netgen(dir, quoted(VALTREAN_NETGEN_PARAMS) + " " + quoted(dir / name));
        ASSERT_EQ(run.status, 0) << run.err;
        // A successful run must not leave its .tmp file beside the network.
        EXPECT_FALSE(fs::exists(dir / (std::string(name) + ".tmp")));
    }
    const std::vector<unsigned char> bytes = TestSupport::read_bytes(dir / "one.nnue");
    EXPECT_EQ(bytes, TestSupport::read_bytes(dir / "two.nnue"));
    if (!VALTREAN_TRAINED_DEFAULT)
        EXPECT_EQ(bytes, embedded_bytes());
}

// The self-check must notice networks that do not compute the evaluation.
TEST(Netgen, SelfCheckRejectsWrongNetworks) {
    TempDir dir;
    const fs::path file = dir / "net.nnue";
    const NetgenRun made = run_netgen(dir, quoted(VALTREAN_NETGEN_PARAMS) + " " + quoted(file));
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<unsigned char> good = TestSupport::read_bytes(file);
    // Bytes 8 to 11 hold a length, lowest byte first, and h is the position that many bytes after
    // the first 12: the bytes 16, 1, 0, 0 mean 272, so h is 284. The top byte is widened before
    // the shift, since an int could overflow into its sign bit.
    const std::size_t h = 12 + (good[8] | good[9] << 8 | good[10] << 16 | std::size_t(good[11]) << 24);
    const std::size_t stacks = h + 135120900;

    struct Case {
        const char* what;
        std::size_t offset;
        unsigned char value;
    };
    // Offsets count from h, so they stay right when the length before it changes. Each row alters
    // one byte in a different part of the network.
    const Case cases[] = {
        {"fc0 weight of the side to move, last bucket", stacks + 31 * 35208 + 132 + 30 * 1024 + 0, 1},
        {"partner bias no longer 255", h + 4 + 2 * 700, 200},
        // Own pawn on e2 with the king on e1, weight set 2: Black's e7 pawn after 1. e4.
        {"a weight of an own pawn row", h + 65914884 + 2 * 22528 * 1024 + std::size_t(704 * 31 + 12) * 1024, 0},
        {"a threat weight", h + 2052 + 5000, 3},
    };

    const std::string check = "--check " + quoted(VALTREAN_NETGEN_PARAMS) + " " + quoted(file);
    // The untouched file must pass first; otherwise a failure below would say nothing about the
    // changed byte.
    const NetgenRun clean = run_netgen(dir, check);
    ASSERT_EQ(clean.status, 0) << clean.err;

    for (const Case& c : cases) {
        // If the byte already had this value, the patch would change nothing and the check would
        // rightly pass.
        ASSERT_NE(good[c.offset], c.value) << c.what;
        TestSupport::patch_bytes(file, c.offset, {c.value});
        const NetgenRun run = run_netgen(dir, check);
        // Put back before the results are judged, so the next case starts from a good file even
        // when this one fails.
        TestSupport::patch_bytes(file, c.offset, {good[c.offset]});
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_NE(run.err.find("self-check failure"), std::string::npos) << c.what << "\n" << run.err;
    }
}

TEST(Netgen, BadParametersStopTheBuild) {
    TempDir dir;
    // Each case edits the real parameters in one place, so the rest of the file stays valid and
    // the error comes from that edit.
    const std::string params = read_text(VALTREAN_NETGEN_PARAMS);
    struct Case {
        const char* what;
        std::string from, to;
        const char* message;
    };
    // An empty replacement removes the value, while the unknown keyword goes on a line of its own
    // after a line that stays valid.
    const Case cases[] = {
        {"a missing value", "value eg rook 1320", "", "missing value eg rook"},
        {"a piece worth less than nothing", "value mg knight 781", "value mg knight 10", "negative value for knight"},
        {"an unknown keyword", "phase-weight 6", "phase-weight 6\nbonus 3", "unknown keyword 'bonus'"},
        {"too fine a phase weight", "phase-weight 6", "phase-weight 1", "elements per phase"},
    };
    for (const Case& c : cases) {
        std::string text = params;
        const std::size_t at = text.find(c.from);
        // Stops the test if the parameter file no longer has the text to be replaced, as the case
        // would then run on unchanged input.
        ASSERT_NE(at, std::string::npos) << c.what;
        text.replace(at, c.from.size(), c.to);
        std::ofstream(dir / "params") << text;
        const NetgenRun run = run_netgen(dir, quoted(dir / "params") + " " + quoted(dir / "out.nnue"));
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << "\n" << run.err;
        // All cases share this output name, so a refused run must not create it, not even in part.
        EXPECT_FALSE(fs::exists(dir / "out.nnue")) << c.what;
    }
}

}  // namespace
