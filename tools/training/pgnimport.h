// Games played elsewhere, as PGN files whose every move carries the mover's
// score and depth in a comment ("{+0.35/12 0.091s}", "{-M3/20 0.010s}"), turned
// into games of the data folder.
//
// The scores in the text are the engine's displayed centipawns (pawns with two
// decimals), from the mover's view. They go back to internal units through the
// win-rate model the display uses: v = pawns x a(material), with the material
// of the position before the move; the rounding of the display costs at most
// a(material)/200 + 1/2 units. Mates "+M<n>"/"-M<n>" and the tablebase band of
// the display map back exactly.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gamefile.h"

namespace Brennvik::Training {

// The internal score of a move comment's leading "<score>/<depth>" at the
// material of the position before the move; nothing when the comment has none.
std::optional<Value> comment_score(const std::string& comment, int material);

// What a decisive game without a Termination tag must show to keep its
// result: mate on the board, or the loser's last `resignMoves` scores all at
// -resignCp centipawns or worse (what resign adjudication requires).
struct ImportRules {
    int resignCp = 400;
    int resignMoves = 3;
};

struct PgnImport {
    std::vector<Game> games;
    std::vector<std::string> dropped;   // one message per game left out, naming file and game
    std::vector<std::string> networks;  // distinct networks ("nn-<hex>.nnue") the kept games name
    std::vector<std::string> engines;   // distinct engine versions or commits the kept games name
    std::vector<std::string> unnamed;   // the kept games that name no network, as "file: game N (line L)"
};

// The networks ("nn-" and 12 hex digits, written with ".nnue") and the engine
// versions ("Valtrean 5 dev-20270103-7d9c99bc") or commits (40 hex digits,
// written "commit <hex>") a text names, each added once.
void names_in(const std::string& text, std::vector<std::string>& networks, std::vector<std::string>& engines);

// Reads one PGN file into `out`. Games lost on time or by a disconnection, not
// finished, or malformed (a move that is not legal, a move without its score)
// are left out with a message; adjudicated games keep their result. A game
// without a Termination tag (as OpenBench stores them) keeps a decisive result
// only when the rules say the game bears it out. The networks and engines the
// games name are taken from every tag and comment. An error when the file
// cannot be read or split into games: then nothing of it is added.
std::optional<std::string> read_scored_pgn(const std::string& path, const ImportRules& rules, PgnImport& out);

}  // namespace Brennvik::Training
