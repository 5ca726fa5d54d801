// Standard algebraic notation and PGN text of a game.
#pragma once

#include <optional>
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
    std::vector<std::string> comments;                       // after each move; none when empty or missing
    int firstMoveNumber = 1;
    bool blackStarts = false;
    std::string result;   // "1-0", "0-1", "1/2-1/2" or "*"
    std::string comment;  // after the last move, e.g. the reason the game ended
};

// The game as PGN, lines at most 80 characters, ending with a blank line.
std::string pgn_text(const PgnGame& game);

// A game read from PGN text: its tags, start position and moves, each with the
// comment that follows it.
struct PgnMove {
    Move move = NoMove;
    std::string comment;
};
struct ReadGame {
    std::vector<std::pair<std::string, std::string>> tags;
    std::string fen;  // the FEN tag, else the standard start position
    bool chess960 = false;
    std::vector<PgnMove> moves;
    std::vector<std::string> notes;  // the other comments: before the first move, a move's second one
    int line = 0;       // line of the game's first tag
    std::string fault;  // why the game cannot be used ("line 7: not a legal move here: Ke3"); empty when sound

    // A tag's value, empty when absent.
    std::string tag(const std::string& name) const;
};

// Splits PGN text into games and replays their moves (SAN). A game that
// cannot be replayed, has no result tag or ends with another result than its
// tag says comes back with its fault set. An error, naming `name` and the
// line, when the text cannot be split into games at all: binary bytes, an
// unclosed comment, tags without moves, moves without a result, or no game.
std::optional<std::string> read_pgn_games(const std::string& text, const std::string& name,
                                          std::vector<ReadGame>& out);

// A score in pawns at the start of text ("+0.35/12", "-1.2"); none for "#3",
// "M3" and other text.
std::optional<double> leading_pawns(const std::string& text);

}  // namespace Brennvik::Training
