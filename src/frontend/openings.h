// Start positions for self-play, matches and the "genfens" command: Chess960
// start positions by number, random legal plies from a start position, and EPD
// opening files.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace Brennvik {

// The random source of games and openings. A fixed generator, so that a seed
// gives the same games on every machine and standard library.
using Random = std::mt19937_64;

// A value in [0, n). The modulo bias is negligible for the small n used here.
inline std::uint64_t random_below(Random& rng, std::uint64_t n) { return rng() % n; }

// Mixes a run seed with a counter (game number, record count) into a new seed.
std::uint64_t mix_seed(std::uint64_t seed, std::uint64_t counter);

struct Opening {
    std::string fen;
    bool chess960 = false;
};

// Chess960 start position number 0-959 in the usual numbering (518 is the
// standard start position), castling rights written as rook files ("HAha").
std::string chess960_fen(int number);

// How openings are made unless told otherwise: this many random plies, kept
// when a search of OpeningProbeNodes soft nodes scores them within
// OpeningMaxCp centipawns.
inline constexpr int OpeningRandomPlies = 8;
inline constexpr int OpeningMaxCp = 400;
inline constexpr std::uint64_t OpeningProbeNodes = 5000;

// Plays `plies` uniformly random legal moves from `start`; nothing when they
// end the game (mate or stalemate, also right after the last ply).
std::optional<std::string> play_random_plies(Random& rng, const std::string& start, bool chess960, int plies);

// Plays `plies` uniformly random legal moves from the start position, or, with
// probability chess960Share, from a random Chess960 start position. Draws again
// when the random moves end the game (mate or stalemate).
Opening random_opening(Random& rng, int plies, double chess960Share);

// The positions of an EPD or FEN file, one per line: the first four fields
// (board, side, castling, en passant), plus the counters when the line has them.
// Empty lines and lines starting with '#' are skipped. Every position is
// checked; the error names the first bad line.
struct OpeningBook {
    std::vector<std::string> fens;
};
std::optional<std::string> read_opening_file(const std::string& path, bool chess960, OpeningBook& book);

}  // namespace Brennvik
