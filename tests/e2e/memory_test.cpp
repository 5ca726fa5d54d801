// Settings the memory cannot hold: refused with the reason, the engine going
// on with its previous setting, under a real address-space limit.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "e2e/harness.h"

using E2E::starts_with;

namespace {

// The address space the process maps now (VmSize), in bytes.
std::uint64_t mapped_bytes(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (starts_with(line, "VmSize:"))
            return std::stoull(line.substr(7)) * 1024;
    return 0;
}

TEST(MemoryLimitE2E, SettingsBeyondTheAddressSpaceLimitAreRefused) {
    if (E2E::windows_engine())
        GTEST_SKIP() << "an address-space limit is a Linux limit";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space";
#endif
    // The limit leaves an idle engine 256 MiB: room for two threads (about
    // 70 MiB), not for 64 (over 1 GiB of shared tables alone) or a 1 GiB table.
    std::uint64_t idle = 0;
    {
        E2E::Engine probe;
        probe.send("isready");
        ASSERT_EQ(probe.wait_for_prefix("readyok"), "readyok");
        idle = mapped_bytes(probe.process_id());
        probe.send("quit");
        probe.finish();
    }
    ASSERT_GT(idle, 0u);

    E2E::Engine engine({}, "", "", idle + (std::uint64_t(256) << 20));
    engine.send("setoption name Threads value 2");
    EXPECT_TRUE(starts_with(engine.wait_for_prefix("info string"), "info string Using 2 threads"));

    const std::regex threadsRefused(
        R"(info string Threads: 64 threads need [0-9.]+ GB, [0-9]+ MB are available; keeping 2 threads\.)");
    engine.send("setoption name Threads value 64");
    const std::string threadsLine = engine.wait_for_prefix("info string");
    EXPECT_TRUE(std::regex_match(threadsLine, threadsRefused)) << threadsLine;

    const std::regex hashRefused(
        R"(info string Hash: a table of 1024 MB needs 1\.[0-9] GB, [0-9]+ MB are available; keeping 16 MB\.)");
    engine.send("setoption name Hash value 1024");
    const std::string hashLine = engine.wait_for_prefix("info string");
    EXPECT_TRUE(std::regex_match(hashLine, hashRefused)) << hashLine;

    // Still two threads and a working search.
    engine.send("position startpos moves e2e4");
    engine.send("go depth 8");
    EXPECT_NE(engine.wait_for_prefix("info string Using"), "");
    const std::string best = engine.wait_for_prefix("bestmove");
    EXPECT_TRUE(starts_with(best, "bestmove ")) << best;
    bool twoThreads = false;
    for (const std::string& line : engine.lines)
        twoThreads = twoThreads || starts_with(line, "info string Using 2 threads");
    EXPECT_TRUE(twoThreads);
    engine.send("quit");
    EXPECT_EQ(engine.finish(), 0);
}

// No machine holds the largest table: refused on every system, the
// Windows program (GlobalMemoryStatusEx) as well.
TEST(MemoryLimitE2E, AHashNoMachineHoldsIsRefused) {
    E2E::Engine engine;
    engine.send("setoption name Hash value 33554432");
    const std::string line = engine.wait_for_prefix("info string");
    const std::regex refused(
        R"(info string Hash: a table of 33554432 MB needs 35184\.4 GB, [0-9.]+ [GM]B are available; keeping 16 MB\.)");
    EXPECT_TRUE(std::regex_match(line, refused)) << line;
    engine.send("go depth 6");
    EXPECT_TRUE(starts_with(engine.wait_for_prefix("bestmove"), "bestmove "));
    engine.send("quit");
    EXPECT_EQ(engine.finish(), 0);
}

}  // namespace
