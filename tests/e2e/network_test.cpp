#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "e2e/harness.h"
#include "support/temp_dir.h"

using E2E::run_engine;

namespace {

std::string default_name() {
    const auto r = run_engine("uci\n");
    for (const auto& l : r.out_lines())
        if (l.rfind("option name EvalFile type string default ", 0) == 0) return l.substr(41);
    return "";
}

std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(Network, DefaultNameIsItsContentHash) {
    const std::string name = default_name();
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
    ASSERT_GT(original.size(), 100000000u);

    // Load the exported copy under another name and export it again: same bytes.
    std::filesystem::rename(dir / name, dir / "copy.nnue");
    r = run_engine("setoption name EvalFile value copy.nnue\ngo perft 1\nexport_net again.nnue\n", {},
                   std::chrono::seconds(60), dir.path().string());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out_has_line("info string NNUE evaluation using copy.nnue (129MiB, (131952, 1024, 32, 32, 1))"))
        << r.out;
    EXPECT_TRUE(r.out_has_line("Network saved successfully to again.nnue"));
    EXPECT_TRUE(read_bytes(dir / "again.nnue") == original);
}

TEST(Network, MissingNetworkEndsTheProgramAtGo) {
    for (const char* command : {"go depth 1", "go perft 1"}) {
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
