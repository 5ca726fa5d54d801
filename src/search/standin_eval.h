// TEMPORARY stand-in evaluation, used by the search until the network
// evaluation is merged: material from the side to move's view with a small
// piece-placement term, then the same fifty-move damping and clamp as the
// real evaluation. Same call shape as the final evaluate(); remove with it.
#pragma once

#include <algorithm>

#include "board/position.h"

namespace Brennvik::Search {

inline Value standin_evaluate(const Position& pos, int optimism) {
    (void)optimism;
    const Color us = pos.side_to_move(), them = ~us;
    int v = PawnValue * (pos.count(us, Pawn) - pos.count(them, Pawn)) + pos.non_pawn_material(us)
          - pos.non_pawn_material(them);

    // Pawns gain as they advance; knights and bishops prefer the centre.
    constexpr Bitboard Centre = 0x00003C3C3C3C0000ULL;
    for (Color c : {us, them}) {
        const int sign = c == us ? 1 : -1;
        for (Bitboard b = pos.pieces(c, Pawn); b; b &= b - 1)
            v += sign * 4 * relative_rank(c, lsb(b));
        v += sign * 12 * popcount(pos.pieces(c, Knight, Bishop) & Centre);
    }
    v -= v * pos.rule50() / 189;
    return std::clamp(v, -(TablebaseWinInMaxPly - 1), TablebaseWinInMaxPly - 1);
}

}  // namespace Brennvik::Search
