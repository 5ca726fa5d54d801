// Diagnostics: the debug log of the UCI conversation and statistics counters for
// investigating the engine's behaviour.
#pragma once

#include <cstdint>
#include <string>

namespace Brennvik {

// Starts logging standard input and output to the file, or stops when the path is empty.
// An unopenable file ends the program with exit status 1.
void set_debug_log(const std::string& path);

void record_hit(bool condition, int slot = 0);
void record_mean(std::int64_t value, int slot = 0);
void record_deviation(std::int64_t value, int slot = 0);
void record_extremes(std::int64_t value, int slot = 0);
void record_correlation(std::int64_t x, std::int64_t y, int slot = 0);

// Writes the slots that have data to standard error.
void print_debug_stats();

}  // namespace Brennvik
