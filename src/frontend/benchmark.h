// The fixed benchmark and the speed test: their position lists and command lists.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace Brennvik::Benchmark {

// The default bench list: FENs (optionally with moves) and setoption lines.
const std::vector<std::string>& default_positions();

// The five speed-test games, each a list of consecutive positions of one game.
const std::vector<std::vector<std::string>>& speedtest_games();

// The command list of "bench [hash] [threads] [limit] [source] [limit type]".
// An unreadable position file ends the program with exit status 1.
std::vector<std::string> make_bench_commands(const std::string& currentFen, std::istream& is);

struct SpeedtestSetup {
    int threads = 0;
    int hash_mib = 0;
    std::vector<std::string> commands;
    std::string user_invocation;
    std::string filled_invocation;
};

// The value to use for a speed-test argument; out-of-range values are corrected with a
// message on standard error.
std::int64_t clamp_speedtest_argument(const std::string& name, std::int64_t value, std::int64_t maximum);

SpeedtestSetup make_speedtest_setup(std::istream& is, int maxThreads, int logicalProcessors);

}  // namespace Brennvik::Benchmark
