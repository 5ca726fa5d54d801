// Standard algebraic notation and PGN text of a game.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "board/position.h"

namespace Brennvik::Training {

// The move in standard algebraic notation ("Nbd7", "exd6", "e8=Q+", "O-O#").
// The position is left as it was.
std::string san(Position& pos, Move m);

struct PgnGame {
    std::vector<std::pair<std::string, std::string>> tags;  // in order; "Result" among them
    std::vector<std::string> moves;                          // SAN
    int firstMoveNumber = 1;
    bool blackStarts = false;
    std::string result;   // "1-0", "0-1", "1/2-1/2" or "*"
    std::string comment;  // after the last move, e.g. the reason the game ended
};

// The game as PGN, lines at most 80 characters, ending with a blank line.
std::string pgn_text(const PgnGame& game);

}  // namespace Brennvik::Training
