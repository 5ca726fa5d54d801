// Exact counts of the evaluation's work, for deciding where speed is lost
// without timing anything. Compiled in only with VALTREAN_COUNTERS (the CMake
// option of that name); the release engine carries no trace of them. `bench`
// prints them for its whole run.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace Brennvik::Eval::NNUE::WorkCounters {

enum Counter : int {
    Evaluations,          // network inferences
    Updates,              // accumulator updates (one per inference)
    ForwardPlies,         // one perspective brought forward over one move
    BackwardPlies,        // one perspective brought back over one move after a refresh
    KingMoveUpdates,      // cell exchanges after a king move or a weight-set change
    RefreshKingMirror,    // refresh after a king move across the d/e line or castling
    RefreshKingBelow,     // refresh after a king move below the top entry
    RefreshKingParent,    // refresh after a king move on top whose parent entry is not computed
    RefreshKingFew,       // refresh after a king move on top with too few pieces for the two-cell update
    RefreshWeightSet,     // refresh after a move that changed the weight set (below the top entry)
    RefreshWeightSetTop,  // ... on the top entry, with its parent computed
    RefreshOther,         // refresh with nothing computed below (the root)
    PieceSquareRows,      // rows applied by forward and backward updates, by kind
    ThreatRows,
    PawnPairRows,
    CancellingPairs,      // a threat row removed and added in one update
    RefreshRows,          // rows applied by refreshes (cache cells and threat lists)
    KingMoveRows,         // threat rows applied by cell exchanges
    PushedMoves,          // moves made with an accumulator entry
    PushedNeverEvaluated, // ... whose position was never evaluated while on top
    Count
};

#if defined(VALTREAN_COUNTERS)
inline constexpr bool Enabled = true;
#else
inline constexpr bool Enabled = false;
#endif

inline std::atomic<std::uint64_t> values[Count];

inline void add(Counter c, std::uint64_t n = 1) {
    if constexpr (Enabled)
        values[c].fetch_add(n, std::memory_order_relaxed);
}

inline void reset() {
    for (auto& v : values)
        v.store(0, std::memory_order_relaxed);
}

// The report `bench` prints after its summary, for `nodes` searched nodes;
// empty when the counters are not compiled in.
std::string report(std::uint64_t nodes);

}  // namespace Brennvik::Eval::NNUE::WorkCounters
