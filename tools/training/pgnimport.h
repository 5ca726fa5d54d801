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

struct PgnImport {
    std::vector<Game> games;
    std::vector<std::string> dropped;  // one message per game left out, naming file and game
    std::vector<std::string> engines;  // distinct EngineWhiteName/EngineBlackName (else White/Black) tags
};

// Reads one PGN file into `out`. Games lost on time or by a disconnection, not
// finished, or malformed (a move that is not legal, a move without its score)
// are left out with a message; adjudicated games keep their result. An error
// when the file cannot be read or split into games: then nothing of it is added.
std::optional<std::string> read_scored_pgn(const std::string& path, PgnImport& out);

}  // namespace Brennvik::Training
