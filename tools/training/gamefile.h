// Self-play games in a compact form: the games themselves rather than the
// positions, so that which positions are trained on is decided when reading.
//
// A game file starts with a 16-byte header:
//   bytes 0-7    "VLTGAMES"
//   byte  8      format version (1)
//   byte  9      compression of the body: 0 none, 1 zstd
//   bytes 10-15  zero
// The body, once decompressed, is the run's description followed by games:
//   varint n, then n bytes of text: the run's "key=value" lines (network,
//   seed, command line), the same for every game of the file
//   games, each:
//     varint length of the start FEN, the FEN; byte flags (bit 0: Chess960)
//     byte outcome: 0 White wins, 1 draw, 2 Black wins
//     varint plies, then one byte per ply: the index of the move played in the
//     position's legal moves sorted by their 16-bit encoding, then one zigzag
//     varint per ply: the search score from White's view minus the previous
//     ply's (the first ply's from zero)
// The last ply's move is the best move of the last searched position, made or
// not (an adjudicated game stops before making it).
//
// Files are written whole: an uncompressed journal collects a run's games as
// they finish, and closing it compresses it into a chunk that is never written
// again. A journal cut short by a killed run is read up to its last whole game.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adjudication.h"
#include "board/position.h"
#include "board/types.h"
#include "record.h"

namespace Brennvik::Training {

struct GamePly {
    Move move = NoMove;
    Value score = 0;  // the search's score, side to move's view, internal units
    bool operator==(const GamePly&) const = default;
};

struct Game {
    std::string fen;
    bool chess960 = false;
    Outcome outcome = Outcome::Draw;
    std::vector<GamePly> plies;
    bool operator==(const Game&) const = default;
};

// Which positions of a game become training records.
struct RecordFilter {
    int skipPlies = 0;  // the first plies of each stored game are left out
};

// True when the position is worth a record: not in check, the best move neither
// a capture nor a promotion, and the score neither a mate nor a tablebase score.
bool keep_position(const Position& pos, Move best, Value score);

// Replays a game and appends the records of its trainable positions to out.
// Returns an error text when a move is not legal where it stands.
std::optional<std::string> game_records(const Game& game, const RecordFilter& filter, std::vector<Record>& out);

// The trainable positions of a game (as game_records would append).
std::size_t trainable_positions(const Game& game, const RecordFilter& filter);

enum class Compression : std::uint8_t { None = 0, Zstd = 1 };

// Appends the encoding of a game or a run description to a body.
void encode_game(const Game& game, std::string& body);
void encode_description(const std::string& description, std::string& body);

// The whole file: header plus (compressed) body. The body must start with the
// run's description.
std::string make_game_file(const std::string& body, Compression compression, int level = 19);

// A game file read into memory: its description and games.
struct GameFile {
    std::string description;
    std::vector<Game> games;
    std::uint64_t bodyBytes = 0;     // decompressed body size
    std::uint64_t partialBytes = 0;  // a journal's incomplete last game, ignored
};

// Reads a game file. Errors name the file and the offset of the fault within
// the file (header) or the decompressed body. A journal (uncompressed) may end
// in part of a game when allowPartial is set; a chunk may not.
std::optional<std::string> read_game_file(const std::string& path, GameFile& out, bool allowPartial = false);
std::optional<std::string> parse_game_file(const std::string& bytes, const std::string& name, GameFile& out,
                                           bool allowPartial = false);

// The value of a "key=value" line of a description, empty when absent.
std::string description_value(const std::string& description, const std::string& key);

}  // namespace Brennvik::Training
