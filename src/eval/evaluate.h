// The static evaluation the search asks for, and the "eval" command's report.
#pragma once

#include <string>
#include <string_view>

#include "board/position.h"
#include "board/types.h"

namespace Brennvik::Eval {

namespace NNUE {
struct Network;
class AccumulatorTrail;
class RefreshCache;
}  // namespace NNUE

// Evaluations stay below the range of tablebase and mate scores.
inline constexpr Value MaxEvaluation = 31506;

// The position's value for the side to move, in internal units, within
// -MaxEvaluation..MaxEvaluation. trail's top entry must be pos (every move
// made since its reset pushed). optimism is the searching thread's optimism
// for the side to move.
Value evaluate(const NNUE::Network& net, const Position& pos, NNUE::AccumulatorTrail& trail,
               NNUE::RefreshCache& cache, int optimism);

// The adjustments evaluate() makes to the network's score: the blend with
// optimism, the material scaling, the fifty-move damping and the clamp.
Value adjust_network_score(Value nnue, const Position& pos, int optimism);

// The "eval" command's report for the position given by fen: everything the
// command writes after the network check, i.e. a blank line, the report
// (bucket table and the three evaluation lines, or the in-check line) and a
// final newline. An unreadable FEN gives an empty text.
std::string trace(std::string_view fen, bool chess960, const NNUE::Network& net);

}  // namespace Brennvik::Eval
