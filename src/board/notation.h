// UCI text of moves: coordinate notation with Chess960 castling as king-takes-rook.
#pragma once

#include <string>
#include <string_view>

#include "board/position.h"

namespace Brennvik {

// "e2e4", "e7e8q", "0000" for the null move, "(none)" for the empty move. Castling
// prints the king's real destination unless chess960, where the rook's square is printed.
std::string format_move(Move m, bool chess960);

// The legal move of the position whose text is `text` (compared in lower case), or NoMove.
Move parse_move(const Position& pos, std::string_view text);

}  // namespace Brennvik
