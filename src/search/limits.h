// The limits of one "go" command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/types.h"

namespace Brennvik::Search {

struct LimitsType {
    std::vector<std::string> search_moves;
    std::int64_t time[ColorCount] = {0, 0};
    std::int64_t increment[ColorCount] = {0, 0};
    std::int64_t node_rate = 0;
    std::int64_t move_time = 0;
    std::int64_t start_time = 0;
    std::int32_t moves_to_go = 0;
    std::int32_t depth = 0;
    std::int32_t mate = 0;
    std::int32_t perft = 0;
    std::int32_t infinite = 0;
    std::uint64_t nodes = 0;
    bool ponder_mode = false;

    // A clock time is given for either side.
    bool use_time_management() const { return time[White] != 0 || time[Black] != 0; }
};

}  // namespace Brennvik::Search
