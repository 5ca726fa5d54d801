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

// The adjustments evaluate() makes to the network's score v, with optimism o:
//   m, n = the material balance and v squashed into (-1024, 1024): x 1024 / (|x| + 1024)
//   t = m n / 512;  v += (o + v) t / 65536
//   v += v (521 pawns + non-pawn material of both sides) / 90649
//   v -= v rule50 / 189; then the clamp to MaxEvaluation.
// The trainer follows the same terms in real numbers; both take them from here.
namespace Adjustment {
inline constexpr int Squash = 1024;
inline constexpr int BlendShift = 512;
inline constexpr int BlendDivisor = 65536;
inline constexpr int ScalePawn = 521;
inline constexpr int ScaleDivisor = 90649;
inline constexpr int Rule50Divisor = 189;

struct Terms {
    int material = 0;       // side to move's pawns x PawnValue + non-pawn material, less the opponent's
    int scaleMaterial = 0;  // ScalePawn x pawns + non-pawn material, both sides
    int rule50 = 0;
};
Terms terms(const Position& pos);
}  // namespace Adjustment

// The adjustments evaluate() makes to the network's score: the blend with
// optimism, the material scaling, the fifty-move damping and the clamp.
Value adjust_network_score(Value nnue, const Position& pos, int optimism);

// The "eval" command's report for the position given by fen: everything the
// command writes after the network check, i.e. a blank line, the report
// (bucket table and the three evaluation lines, or the in-check line) and a
// final newline. An unreadable FEN gives an empty text.
std::string trace(std::string_view fen, bool chess960, const NNUE::Network& net);

}  // namespace Brennvik::Eval
