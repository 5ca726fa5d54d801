// Diagnostics: the debug log of the UCI conversation and statistics counters for
// investigating the engine's behaviour.
#pragma once

#include <cstdint>
#include <string>

#include "board/position.h"

namespace Brennvik {

// Starts logging standard input and output to the file, or stops when the path is empty.
// An unopenable file ends the program with exit status 1.
void set_debug_log(const std::string& path);

// The text of the "d" command: the board picture and, for positions the
// tablebases cover (few enough pieces, no castling right), their WDL and DTZ
// results with the probe states.
std::string board_display(const Position& pos);

void record_hit(bool condition, int slot = 0);
void record_mean(std::int64_t value, int slot = 0);
void record_deviation(std::int64_t value, int slot = 0);
void record_extremes(std::int64_t value, int slot = 0);
void record_correlation(std::int64_t x, std::int64_t y, int slot = 0);

// Writes the slots that have data to standard error.
void print_debug_stats();

}  // namespace Brennvik
