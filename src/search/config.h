// The options one search reads, as typed values. The front end builds them at
// every "go" and hands them down; the search never looks an option up by name.
#pragma once

#include <cstddef>

#include "search/timeman.h"
#include "tablebases/tbprobe.h"

namespace Brennvik::Search {

struct SearchConfig {
    std::size_t multiPV = 1;                   // "MultiPV"
    int skillLevel = 20;                       // "Skill Level"
    bool limitStrength = false;                // "UCI_LimitStrength"
    int elo = 1320;                            // "UCI_Elo"
    bool showWdl = false;                      // "UCI_ShowWDL"
    TimeOptions time;                          // "Move Overhead", "nodestime", "Ponder"
    Tablebases::TablebaseSettings tablebases;  // "SyzygyProbeDepth", "Syzygy50MoveRule", "SyzygyProbeLimit"
};

}  // namespace Brennvik::Search
