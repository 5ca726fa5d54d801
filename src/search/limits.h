// The limits of one "go": clocks, fixed time, depth, nodes, mate distance.
// Every field is zero or empty after construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "board/types.h"

namespace Brennvik {

// The engine's one clock: monotonic nanoseconds, truncated to milliseconds.
// Every time limit and statistic reads it.
inline std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 1000000;
}

}  // namespace Brennvik

namespace Brennvik::Search {

struct LimitsType {
    // Time management is on when either side has a clock.
    [[nodiscard]] bool use_time_management() const { return time[White] != 0 || time[Black] != 0; }

    // Whether a search with these limits stops without "stop": it has a clock of its
    // own, a move time, a node count or a depth the iterations reach. "infinite", no
    // limit at all, a mate that may not exist, a clock of zero and values beyond about
    // a day of searching leave the end to "stop". (Pondering is the caller's to check.)
    [[nodiscard]] bool ends_by_itself(Color us) const {
        constexpr std::int64_t Day = 24 * 60 * 60 * 1000;
        constexpr std::uint64_t NodeHorizon = std::uint64_t(1) << 40;
        if (infinite) return false;
        return (time[us] > 0 && time[us] <= Day) || (move_time > 0 && move_time <= Day)
            || (nodes > 0 && nodes <= NodeHorizon) || (depth != 0 && depth < MaxPly - 1);
    }

    std::vector<std::string> search_moves;  // lower-case move texts restricting the root
    std::int64_t time[ColorCount] = {};     // remaining clock, milliseconds
    std::int64_t increment[ColorCount] = {};
    std::int64_t node_rate = 0;             // nodes per millisecond when nodes count as time
    std::int64_t move_time = 0;
    std::int64_t start_time = 0;            // steady-clock milliseconds when "go" arrived
    std::int32_t moves_to_go = 0;
    std::int32_t depth = 0;
    std::int32_t mate = 0;
    std::int32_t perft = 0;
    std::int32_t infinite = 0;
    std::uint64_t nodes = 0;
    bool ponder_mode = false;
};

}  // namespace Brennvik::Search
