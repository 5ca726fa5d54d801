// The training record: one position with its search score and game result in
// 32 bytes, and the reader that datagen, the trainer and the tests share.
//
// Layout (all multi-byte fields little-endian):
//   bytes  0-7   occupancy bitboard, bit i = square i (a1 = 0, h8 = 63)
//   bytes  8-23  one 4-bit piece code per occupied square, in increasing square
//                order: piece k sits in byte 8 + k/2, low nibble when k is even,
//                high nibble when k is odd; unused nibbles are zero
//   byte  24     side to move: 0 white, 1 black
//   byte  25     en-passant square 0-63, or 64 for none (set only when an
//                en-passant capture is legal, as the engine keeps it)
//   byte  26     fifty-move counter, clamped to 255
//   byte  27     game result from the side to move's view: 0 loss, 1 draw, 2 win
//   bytes 28-29  int16 search score from the side to move's view, internal units
//   bytes 30-31  uint16 full-move number
//
// Piece codes are the engine's `Piece` values (white pawn..king 1-6, black
// pawn..king 9-14) plus two codes for castling: 7 is a white rook that still has a
// castling right, 15 a black one. The castling side follows from the rook's file
// relative to its king, so the same code serves standard chess and Chess960.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board/position.h"
#include "board/types.h"

namespace Brennvik::Training {

inline constexpr std::size_t RecordSize = 32;
inline constexpr int MaxRecordPieces = 32;

inline constexpr std::uint8_t CastlingRookCode[ColorCount] = {7, 15};

enum class GameResult : std::uint8_t { Loss = 0, Draw = 1, Win = 2 };

// The same result seen from the other side.
constexpr GameResult flipped(GameResult r) { return GameResult(2 - std::uint8_t(r)); }

struct Record {
    std::array<std::uint8_t, RecordSize> bytes{};

    [[nodiscard]] std::uint64_t occupancy() const { return load<std::uint64_t>(0); }
    // The code of the k-th occupied square in increasing square order (0 <= k < popcount).
    [[nodiscard]] std::uint8_t piece_code(int k) const {
        const std::uint8_t b = bytes[std::size_t(8 + k / 2)];
        return k % 2 ? std::uint8_t(b >> 4) : std::uint8_t(b & 0xF);
    }
    [[nodiscard]] Color side_to_move() const { return Color(bytes[24] & 1); }
    [[nodiscard]] Square ep_square() const { return Square(bytes[25]); }
    [[nodiscard]] int rule50() const { return bytes[26]; }
    [[nodiscard]] GameResult result() const { return GameResult(bytes[27]); }
    [[nodiscard]] Value score() const { return load<std::int16_t>(28); }
    [[nodiscard]] int full_move() const { return load<std::uint16_t>(30); }

    bool operator==(const Record&) const = default;

    template <typename T>
    [[nodiscard]] T load(std::size_t at) const {
        std::make_unsigned_t<T> v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::make_unsigned_t<T>(bytes[at + i]) << (8 * i);
        return T(v);
    }
    template <typename T>
    void store(std::size_t at, T value) {
        const auto v = std::make_unsigned_t<T>(value);
        for (std::size_t i = 0; i < sizeof(T); ++i) bytes[at + i] = std::uint8_t(v >> (8 * i));
    }
};
static_assert(sizeof(Record) == RecordSize);

// The record of a position. The score (side to move's view) is clamped to the
// int16 range; the result is from the side to move's view.
[[nodiscard]] Record pack(const Position& pos, Value score, GameResult result);

// Checks that a record describes a position the engine accepts: valid piece codes,
// codes zero past the last piece, result 0-2, en-passant square 0-64, and a FEN the
// board sets up without error. Returns the reason when it does not.
[[nodiscard]] std::optional<std::string> validate(const Record& r);

// The FEN of a record. Castling rights are written "KQkq" when every castling rook
// stands on its corner with the king on the e-file, otherwise as rook files
// ("HAha"), which the board reads for standard and Chess960 positions alike.
[[nodiscard]] std::string unpack_fen(const Record& r);

// True when the record's castling rights only make sense in Chess960.
[[nodiscard]] bool is_chess960(const Record& r);

// Sets up pos (with st as its state) from a record. Returns the board's error text
// when the record does not describe an acceptable position.
std::optional<std::string> unpack(const Record& r, Position& pos, StateInfo& st);

// Reads a record file in batches. A file whose size is not a whole number of
// records (the tail of an interrupted write) is read up to its last whole record;
// trailing_bytes() tells how many bytes were ignored.
//
// Order: by default the records come in file order. With shuffle set, each pass
// visits the file's blocks of BlockRecords records in a random order and shuffles
// the records within a window of WindowBlocks blocks, so a pass over a file far
// larger than memory is well mixed while reading stays sequential within blocks.
// Each pass (see rewind) draws a new order from the seed and the pass number.
//
// Selection: only records [first, first + count) are read (count 0: to the end),
// and of those only the blocks whose index i satisfies i % shardCount == shardIndex,
// so that several readers can split one file between them, or one range can be
// held out for validation.
class RecordReader {
public:
    static constexpr std::size_t BlockRecords = 1 << 14;
    static constexpr std::size_t WindowBlocks = 16;

    struct Options {
        bool shuffle = false;
        std::uint64_t seed = 0;
        std::uint64_t first = 0;
        std::uint64_t count = 0;
        unsigned shardIndex = 0;
        unsigned shardCount = 1;
    };

    RecordReader() = default;
    ~RecordReader();
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // Opens a file; returns an error text on failure (missing file, bad options).
    std::optional<std::string> open(const std::string& path, const Options& options);
    std::optional<std::string> open(const std::string& path) { return open(path, Options{}); }

    // Records in the whole file, and the bytes past the last whole record.
    [[nodiscard]] std::uint64_t file_records() const { return fileRecords; }
    [[nodiscard]] std::uint64_t trailing_bytes() const { return trailingBytes; }
    // Records one pass delivers with the current selection.
    [[nodiscard]] std::uint64_t selected_records() const { return selectedRecords; }

    // Fills out with the next records of this pass; returns how many were read.
    // Zero means the pass is over (or a read error occurred; see error()).
    std::size_t read(std::span<Record> out);
    // Starts the next pass.
    void rewind();
    [[nodiscard]] const std::optional<std::string>& error() const { return readError; }

private:
    void plan_pass();
    bool fill_window();

    std::FILE* file = nullptr;
    Options opts;
    std::uint64_t fileRecords = 0;
    std::uint64_t trailingBytes = 0;
    std::uint64_t selectedRecords = 0;
    std::uint64_t rangeEnd = 0;
    std::uint64_t pass = 0;
    std::vector<std::uint64_t> blocks;  // block indices of this pass, in visiting order
    std::size_t nextBlock = 0;
    std::vector<Record> window;
    std::size_t windowPos = 0;
    std::optional<std::string> readError;
};

// Appends records to a file, writing whole records only. Opening truncates a
// trailing partial record left by an interrupted run.
class RecordWriter {
public:
    RecordWriter() = default;
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // Returns an error text on failure. After success, existing_records() holds the
    // number of whole records already present and truncated_bytes() what was cut.
    std::optional<std::string> open(const std::string& path);
    [[nodiscard]] std::uint64_t existing_records() const { return existing; }
    [[nodiscard]] std::uint64_t truncated_bytes() const { return truncated; }

    // Writes and flushes the records; returns false on a write error.
    bool append(std::span<const Record> records);
    void close();

private:
    int fd = -1;
    std::uint64_t existing = 0;
    std::uint64_t truncated = 0;
};

}  // namespace Brennvik::Training
