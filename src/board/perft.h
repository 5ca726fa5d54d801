// Move-path counting, for verifying the generator and measuring its speed.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

#include "board/position.h"

namespace Brennvik {

// Number of leaf nodes of the legal move tree of the given depth (1 for depth 0).
std::uint64_t perft(Position& pos, int depth);

// Sets a fresh position from `fen` and writes, for each legal root move in generation
// order, "<move>: <count>", then "\nNodes searched: <total>" and an empty line.
// A FEN the position rejects is returned and nothing is written.
std::optional<PositionSetError> perft_root(std::string_view fen, int depth, bool chess960, std::ostream& out);

}  // namespace Brennvik
