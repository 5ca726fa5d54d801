/*
 * Turns moves into coordinate text and back; parsing formats the legal moves one by one and
 * compares, so illegal or malformed text gives NoMove.
 */
#include "board/notation.h"

#include "board/movegen.h"

namespace Brennvik {

std::string format_move(Move m, bool chess960) {
    if (m == NoMove) return "(none)";
    if (m == NullMove) return "0000";

    const Square from = m.from_sq();
    Square to = m.to_sq();
    // Castling stores the rook's square as its target, so standard text needs the king's goal
    // instead: e1h1 becomes e1g1.
    if (m.type_of() == CastlingMove && !chess960) to = make_square(to > from ? FileG : FileC, rank_of(from));

    std::string text = square_text(from) + square_text(to);
    if (m.type_of() == PromotionMove) text += " pnbrqk"[m.promotion_type()];
    return text;
}

Move parse_move(const Position& pos, std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');

    for (const Move m : MoveList(pos))
        if (format_move(m, pos.is_chess960()) == lower) return m;
    return NoMove;
}

}  // namespace Brennvik
