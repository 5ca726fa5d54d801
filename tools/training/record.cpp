/*
 * Packs a board position into a fixed 32-byte record, turns it back through a FEN, and reads and
 * appends files of such records. Decoding goes by way of DecodedBoard, from which the FEN and the
 * castling style are derived; validate then lets the engine's board judge the result and compares
 * what it kept with what the record claims. The reader cuts its selected range into blocks, plans
 * their order once per pass and serves records from a window it refills as needed. The writer
 * keeps the file a whole number of records long, which is what lets the reader find a record by
 * multiplication.
 */
#include "record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <random>

namespace Brennvik::Training {

namespace {

bool is_castling_code(std::uint8_t code) { return code == CastlingRookCode[White] || code == CastlingRookCode[Black]; }

// A nibble ranges from 0 to 15, so the values refused here are 0 (empty) and 8.
bool is_piece_code(std::uint8_t code) {
    return (code >= WhitePawn && code <= WhiteKing) || (code >= BlackPawn && code <= BlackKing) ||
           is_castling_code(code);
}

// Expects a code that is_piece_code accepts; others would be cast to a Piece unchecked.
Piece piece_of(std::uint8_t code) {
    if (code == CastlingRookCode[White]) return WhiteRook;
    if (code == CastlingRookCode[Black]) return BlackRook;
    return Piece(code);
}

// The board of a record, square by square, with castling rooks marked.
struct DecodedBoard {
    // Zero marks an empty square.
    std::uint8_t code[SquareCount] = {};
};

DecodedBoard decode(const Record& r) {
    DecodedBoard b;
    int k = 0;
    // Clearing the lowest set bit each round visits squares in increasing order, in step with k:
    // with a1 and e1 occupied, code 0 goes to a1 and code 1 to e1. The bound on k keeps piece_code
    // inside its 16 bytes even when a record not yet validated has more bits set.
    for (std::uint64_t occ = r.occupancy(); occ && k < MaxRecordPieces; occ &= occ - 1)
        b.code[std::countr_zero(occ)] = r.piece_code(k++);
    return b;
}

// Records can be decoded before they are validated, so a missing king is possible and yields
// NoSquare; with several, the lowest square wins.
Square find_king(const DecodedBoard& b, Color c) {
    for (int s = 0; s < SquareCount; ++s)
        if (b.code[s] == make_piece(c, King)) return Square(s);
    return NoSquare;
}

// Castling letters: "KQkq" for rooks on the corners with the king on the e-file,
// rook files otherwise. Kings side first, white first, as the board writes them.
std::string castling_field(const DecodedBoard& b, bool standardLetters) {
    std::string s;
    for (Color c : {White, Black}) {
        const Square ksq = find_king(b, c);
        std::string letters;
        // King side (files above the king) before queen side.
        for (int pass = 0; pass < 2; ++pass)
            for (int f = FileH; f >= FileA; --f) {
                const Square sq = relative_square(c, make_square(File(f), Rank1));
                if (b.code[sq] != CastlingRookCode[c]) continue;
                // On a shared rank a higher square number is nearer the h-file, so the comparison
                // tells the side. With a white king on f1 and castling rooks on g1 and b1, the
                // first pass adds G and the second B. Without a king every rook counts as queen
                // side.
                const bool kingSide = ksq != NoSquare && sq > ksq;
                if (kingSide != (pass == 0)) continue;
                char letter = standardLetters ? (kingSide ? 'K' : 'Q') : char('A' + f);
                if (c == Black) letter = char(letter - 'A' + 'a');
                letters += letter;
            }
        s += letters;
    }
    return s.empty() ? "-" : s;
}

// A side without castling rooks puts no demand on its king, so a record with no rights at all
// counts as standard. One side off its usual squares is enough to switch both sides to rook-file
// letters.
bool uses_standard_castling(const DecodedBoard& b) {
    for (Color c : {White, Black}) {
        bool any = false;
        for (int s = 0; s < SquareCount; ++s) {
            if (b.code[s] != CastlingRookCode[c]) continue;
            any = true;
            if (s != relative_square(c, SqA1) && s != relative_square(c, SqH1)) return false;
        }
        if (any && find_king(b, c) != relative_square(c, SqE1)) return false;
    }
    return true;
}

}  // namespace

// Takes a position of at most 32 pieces, since the nibble area ends at byte 23.
Record pack(const Position& pos, Value score, GameResult result) {
    Record r;
    const Bitboard occ = pos.pieces();
    r.store<std::uint64_t>(0, occ);

    // Rooks that still carry a right are gathered first, because the loop below must choose
    // between the plain and the castling code as it meets each square.
    Bitboard castlingRooks = 0;
    for (CastlingRights cr : {WhiteKingSide, WhiteQueenSide, BlackKingSide, BlackQueenSide})
        if (pos.can_castle(cr)) castlingRooks |= square_bb(pos.castling_rook(cr));

    int k = 0;
    for (Bitboard b = occ; b; ++k) {
        const Square s = pop_lsb(b);
        const Piece pc = pos.piece_on(s);
        const std::uint8_t code = (castlingRooks & square_bb(s)) ? CastlingRookCode[color_of(pc)] : std::uint8_t(pc);
        // The OR relies on the record starting out zeroed, as two pieces share a byte: piece 5
        // goes to the high nibble of byte 10, beside piece 4 in the low one.
        r.bytes[std::size_t(8 + k / 2)] |= std::uint8_t(k % 2 ? code << 4 : code);
    }

    r.bytes[24] = std::uint8_t(pos.side_to_move());
    r.bytes[25] = std::uint8_t(pos.ep_square());
    r.bytes[26] = std::uint8_t(std::min(pos.rule50(), 255));
    r.bytes[27] = std::uint8_t(result);
    // Without the clamp a score outside int16 would wrap and could change sign.
    r.store<std::int16_t>(28, std::int16_t(std::clamp<Value>(score, INT16_MIN, INT16_MAX)));
    // Black's ply is one past White's in the same move, so it is taken off first: ply 4 with White
    // to move and ply 5 with Black to move both give move 3.
    const int fullMove = (pos.game_ply() - (pos.side_to_move() == Black)) / 2 + 1;
    r.store<std::uint16_t>(30, std::uint16_t(std::clamp(fullMove, 1, 65535)));
    return r;
}

bool is_chess960(const Record& r) { return !uses_standard_castling(decode(r)); }

std::string unpack_fen(const Record& r) {
    const DecodedBoard b = decode(r);
    std::string s;
    for (int rank = Rank8; rank >= Rank1; --rank) {
        int emptyRun = 0;
        for (int file = FileA; file <= FileH; ++file) {
            const std::uint8_t code = b.code[make_square(File(file), Rank(rank))];
            if (!code) {
                ++emptyRun;
                continue;
            }
            if (emptyRun) s += char('0' + emptyRun), emptyRun = 0;
            // A castling rook prints as an ordinary rook; its right shows up in the castling field
            // alone. The question mark stands for a code that names no piece.
            s += is_piece_code(code) ? PieceChars[piece_of(code)] : '?';
        }
        if (emptyRun) s += char('0' + emptyRun);
        if (rank > Rank1) s += '/';
    }
    s += r.side_to_move() == White ? " w " : " b ";
    s += castling_field(b, uses_standard_castling(b));
    s += ' ';
    // The stored value 64 means no square and fails is_ok, which gives the dash.
    s += is_ok(r.ep_square()) ? square_text(r.ep_square()) : std::string("-");
    // FEN counts moves from 1, so a stored 0 is raised.
    s += ' ' + std::to_string(r.rule50()) + ' ' + std::to_string(std::max(r.full_move(), 1));
    return s;
}

// The raw bytes are checked before the board sees the FEN, because the accessors and the FEN text
// can hide bad values: side_to_move, for one, masks its byte to a single bit.
std::optional<std::string> validate(const Record& r) {
    const std::uint64_t occ = r.occupancy();
    const int n = std::popcount(occ);
    if (n > MaxRecordPieces) return "more than 32 occupied squares";
    for (int k = 0; k < MaxRecordPieces; ++k) {
        const std::uint8_t code = r.piece_code(k);
        if (k < n && !is_piece_code(code)) return "invalid piece code " + std::to_string(code);
        // Records compare byte by byte, so stray bits in unused nibbles would make equal positions
        // differ.
        if (k >= n && code) return "piece code past the last occupied square";
    }
    if (r.bytes[24] > 1) return "invalid side to move";
    if (r.bytes[25] > 64) return "invalid en-passant square";
    if (r.bytes[27] > 2) return "invalid game result";

    Position pos;
    StateInfo st;
    if (auto err = pos.set(unpack_fen(r), is_chess960(r), &st)) return std::string(err->what());

    // The board drops castling letters it cannot honour and en-passant squares
    // without a legal capture; a record must not depend on either.
    const DecodedBoard b = decode(r);
    int castlingRooks = 0;
    for (std::uint8_t code : b.code) castlingRooks += is_castling_code(code);
    // Each marked rook must match one right the board kept: three marked rooks against two rights
    // is refused.
    if (castlingRooks != std::popcount(unsigned(pos.castling_rights()))) return "castling rook without a castling right";
    if (pos.ep_square() != r.ep_square()) return "en-passant square without a legal capture";
    return std::nullopt;
}

// validate works on a board of its own, so a record it refuses leaves pos and st untouched; the
// second set fills the caller's.
std::optional<std::string> unpack(const Record& r, Position& pos, StateInfo& st) {
    if (auto err = validate(r)) return err;
    if (auto err = pos.set(unpack_fen(r), is_chess960(r), &st)) return std::string(err->what());
    return std::nullopt;
}

// ---- reader -------------------------------------------------------------------

RecordReader::~RecordReader() {
    if (file) std::fclose(file);
}

std::optional<std::string> RecordReader::open(const std::string& path, const Options& options) {
    if (file) std::fclose(file);
    file = nullptr;
    readError.reset();
    // A shardCount of 0 would keep the block loops below from advancing. After this return no file
    // is open, so read delivers nothing.
    if (options.shardCount == 0 || options.shardIndex >= options.shardCount) return "invalid shard selection";

    file = std::fopen(path.c_str(), "rb");
    if (!file) return "cannot open " + path + ": " + std::strerror(errno);
    struct stat info {};
    // The record count comes from the file size and blocks are reached by seeking, which a pipe or
    // device does not offer.
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        std::fclose(file);
        file = nullptr;
        return path + " is not a regular file";
    }
    const auto size = std::uint64_t(info.st_size);
    fileRecords = size / RecordSize;
    trailingBytes = size % RecordSize;

    opts = options;
    // A start past the end is pulled back to it, leaving an empty range rather than an error.
    const std::uint64_t first = std::min(options.first, fileRecords);
    const std::uint64_t available = fileRecords - first;
    opts.first = first;
    // Limiting count to what is available before adding keeps the sum from overflowing when a
    // caller passes a huge count.
    rangeEnd = first + (options.count ? std::min(options.count, available) : available);

    selectedRecords = 0;
    // Rounds up so that a short last block counts. A range of 40000 records makes 3 blocks, the
    // last of 7232; shard 0 of 2 takes blocks 0 and 2, which is 23616 records.
    const std::uint64_t blockCount = (rangeEnd - first + BlockRecords - 1) / BlockRecords;
    for (std::uint64_t i = opts.shardIndex; i < blockCount; i += opts.shardCount)
        selectedRecords += std::min<std::uint64_t>(BlockRecords, rangeEnd - (first + i * BlockRecords));

    pass = 0;
    plan_pass();
    return std::nullopt;
}

void RecordReader::plan_pass() {
    blocks.clear();
    const std::uint64_t blockCount = (rangeEnd - opts.first + BlockRecords - 1) / BlockRecords;
    // Must step through the same blocks as the sum in open, or selected_records would not match
    // what a pass delivers. Indices count from opts.first, not from the start of the file.
    for (std::uint64_t i = opts.shardIndex; i < blockCount; i += opts.shardCount) blocks.push_back(i);
    if (opts.shuffle) {
        // Seed and pass number alone decide the order, so a run can be repeated while each pass
        // differs. A shard shuffles just its own blocks, so shards stay disjoint.
        std::mt19937_64 rng(opts.seed ^ (0x9E3779B97F4A7C15ULL * (pass + 1)));
        std::shuffle(blocks.begin(), blocks.end(), rng);
    }
    nextBlock = 0;
    window.clear();
    windowPos = 0;
}

bool RecordReader::fill_window() {
    window.clear();
    windowPos = 0;
    // Mixing needs many blocks in memory at once: 16 blocks of 16384 records take 8 MiB. In file
    // order one block suffices.
    const std::size_t blocksPerWindow = opts.shuffle ? WindowBlocks : 1;
    for (std::size_t n = 0; n < blocksPerWindow && nextBlock < blocks.size(); ++n, ++nextBlock) {
        const std::uint64_t start = opts.first + blocks[nextBlock] * BlockRecords;
        const std::uint64_t len = std::min<std::uint64_t>(BlockRecords, rangeEnd - start);
        const std::size_t at = window.size();
        window.resize(at + len);
        // Seeks for each block, since shuffled or sharded blocks need not be neighbours. A short
        // read counts as an error too, and blocks already loaded into this window are thrown away
        // with it.
        if (fseeko(file, off_t(start * RecordSize), SEEK_SET) != 0 ||
            std::fread(window.data() + at, RecordSize, len, file) != len) {
            readError = "read error in record file";
            window.clear();
            return false;
        }
    }
    if (opts.shuffle && !window.empty()) {
        // nextBlock has already moved past this window's blocks, so it gives each window of a pass
        // its own shuffle.
        std::mt19937_64 rng(opts.seed ^ (0xD1B54A32D192ED03ULL * (pass + 1)) ^ nextBlock);
        std::shuffle(window.begin(), window.end(), rng);
    }
    return !window.empty();
}

std::size_t RecordReader::read(std::span<Record> out) {
    if (!file || readError) return 0;
    std::size_t done = 0;
    while (done < out.size()) {
        // Refills once the window is used up, so one call can span several: 20000 records in file
        // order take 16384 from the first block and 3616 from the second. A refill that fails
        // still lets the records copied so far be returned.
        if (windowPos == window.size() && !fill_window()) break;
        const std::size_t n = std::min(out.size() - done, window.size() - windowPos);
        std::copy_n(window.begin() + std::ptrdiff_t(windowPos), n, out.begin() + std::ptrdiff_t(done));
        windowPos += n;
        done += n;
    }
    return done;
}

void RecordReader::rewind() {
    // The pass number must rise before plan_pass, which derives the new order from it. Range and
    // shard stay as open set them.
    ++pass;
    readError.reset();
    plan_pass();
}

// ---- writer -------------------------------------------------------------------

RecordWriter::~RecordWriter() { close(); }

std::optional<std::string> RecordWriter::open(const std::string& path) {
    close();
    // With O_APPEND each write lands at the current end of the file, so no seek is needed after
    // the truncation below.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close();
        return path + " is not a regular file";
    }
    const auto size = std::uint64_t(info.st_size);
    // Counted once at opening; append does not update it.
    existing = size / RecordSize;
    truncated = size % RecordSize;
    // A file of 100 bytes holds 3 records and 4 loose bytes and is cut to 96. Left in place, the
    // loose bytes would shift every record appended after them.
    if (truncated && ftruncate(fd, off_t(existing * RecordSize)) != 0) {
        // The text is taken before close, which may change errno.
        const std::string reason = std::strerror(errno);
        close();
        return "cannot truncate the partial record at the end of " + path + ": " + reason;
    }
    return std::nullopt;
}

// write may accept fewer bytes than asked, so the loop goes on from where it stopped. On failure,
// records already written whole stay in the file although the result is false.
bool RecordWriter::append(std::span<const Record> records) {
    if (fd < 0) return false;
    const auto* data = reinterpret_cast<const char*>(records.data());
    std::size_t left = records.size() * RecordSize;
    while (left) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure as well, since retrying without progress could loop forever.
        if (n <= 0) {
            // Cut a partly written record so that the file stays whole; should that
            // fail too, the next open cuts it.
            struct stat info {};
            if (fstat(fd, &info) == 0) {
                const bool cut = ftruncate(fd, off_t(std::uint64_t(info.st_size) / RecordSize * RecordSize)) == 0;
                static_cast<void>(cut);
            }
            return false;
        }
        data += n;
        left -= std::size_t(n);
    }
    return true;
}

void RecordWriter::close() {
    if (fd >= 0) ::close(fd);
    // Resetting the descriptor makes a second close harmless, which open and the destructor rely
    // on.
    fd = -1;
}

}  // namespace Brennvik::Training
