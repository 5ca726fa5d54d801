/*
 * Packs games into a compact body and reads them back, by replaying each game from its start
 * position in both directions. For writing, a description and then games are appended to a body,
 * which make_game_file wraps with a header and may compress; parse_game_file undoes this with a
 * bounds-checked reader. A move is stored only as an index into the sorted legal moves, so encoder
 * and decoder must walk identical positions and share sorted_moves. Training records come from the
 * same replay, applied to games already in memory.
 */
#include "gamefile.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "board/movegen.h"

namespace Brennvik::Training {

namespace {

constexpr char Magic[8] = {'V', 'L', 'T', 'G', 'A', 'M', 'E', 'S'};
constexpr std::uint8_t FormatVersion = 1;
constexpr std::size_t HeaderSize = 16;
// A body larger than this is not one of ours: refuse before allocating it.
constexpr std::uint64_t MaxBodyBytes = std::uint64_t(1) << 32;

// Writes seven bits per byte, lowest first, with the top bit set on all but the last byte: 300
// becomes AC 02 in hex. Values below 128 take one byte and the largest take ten.
void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(char(std::uint8_t(v) | 0x80));
        v >>= 7;
    }
    out.push_back(char(v));
}

// Interleaves the signs so that small negative numbers stay short as varints: 0, -1, 1, -2 become
// 0, 1, 2, 3. The shift by 63 gives all ones for a negative number and so flips its bits.
std::uint64_t zigzag(std::int64_t v) { return (std::uint64_t(v) << 1) ^ std::uint64_t(v >> 63); }
// The low bit holds the sign: 5 gives 2 xor -1, which is -3.
std::int64_t unzigzag(std::uint64_t v) { return std::int64_t(v >> 1) ^ -std::int64_t(v & 1); }

// The legal moves in a fixed order that does not depend on the generator's:
// sorted by their 16-bit encoding.
int sorted_moves(const Position& pos, std::array<Move, MoveListCapacity>& moves) {
    Move* end = generate_legal(pos, moves.data());
    // Stored indexes refer to this order, so changing the sort key or the move encoding would make
    // existing files decode to other moves.
    std::sort(moves.data(), end, [](Move a, Move b) { return a.raw() < b.raw(); });
    return int(end - moves.data());
}

Value white_view(const Position& pos, Value v) { return pos.side_to_move() == White ? v : -v; }

// For a decisive game, two equal comparisons mean a win: when Black wins and side is Black, both
// are false.
GameResult result_for(Outcome o, Color side) {
    if (o == Outcome::Draw) return GameResult::Draw;
    return (o == Outcome::WhiteWins) == (side == White) ? GameResult::Win : GameResult::Loss;
}

// Walks a game's positions: calls visit(pos, ply) for each stored ply before
// its move is made. Returns an error when a move is illegal where it stands.
template <typename Visit>
std::optional<std::string> replay(const Game& game, Visit&& visit) {
    // A deque does not move its elements when it grows at the end, so the state addresses handed
    // to the position stay valid for the whole game. A vector would move them on reallocation.
    std::deque<StateInfo> states(1);
    Position pos;
    if (auto err = pos.set(game.fen, game.chess960, &states.back()))
        return "bad start position '" + game.fen + "': " + err->what();
    for (std::size_t i = 0; i < game.plies.size(); ++i) {
        const Move m = game.plies[i].move;
        // The test comes before the visit, so visitors see legal moves only. Plies ahead of an
        // illegal one have already been visited when the error returns.
        if (!MoveList(pos).contains(m)) return "ply " + std::to_string(i + 1) + ": illegal move";
        visit(pos, i);
        states.emplace_back();
        pos.make_move(m, states.back());
    }
    return std::nullopt;
}

// Reads a body with bounds checks; every failure records the offset.
class BodyReader {
public:
    explicit BodyReader(const std::string& b) : body(b) {}

    bool at_end() const { return pos >= body.size(); }
    // True once a read wanted bytes past the end.
    bool exhausted() const { return ranOut; }
    std::size_t offset() const { return pos; }

    bool byte(std::uint8_t& v) {
        // The assignment is intended: it notes that the bytes ran out and makes the result false.
        // That note is what tells a cut-off body from one with bad contents.
        if (pos >= body.size()) return !(ranOut = true);
        v = std::uint8_t(body[pos++]);
        return true;
    }
    // Ten bytes at most are read. A tenth byte that still asks for more fails without setting
    // ranOut, so it counts as damage and not as a cut-off end.
    bool varint(std::uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            std::uint8_t b;
            if (!byte(b)) return false;
            v |= std::uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    }
    bool text(std::uint64_t n, std::string& s) {
        // The length is compared with what is left, because pos + n could wrap for a huge n. pos
        // never passes the body's size, so the subtraction cannot wrap.
        if (n > body.size() - pos) return !(ranOut = true);
        s.assign(body, pos, n);
        pos += n;
        return true;
    }

private:
    const std::string& body;
    std::size_t pos = 0;
    bool ranOut = false;
};

}  // namespace

bool keep_position(const Position& pos, Move best, Value score) {
    return !pos.checkers() && !pos.capture(best) && best.type_of() != PromotionMove && !is_decisive(score);
}

// Records are appended during the replay, so after an error out still holds those from before the
// illegal move.
std::optional<std::string> game_records(const Game& game, const RecordFilter& filter, std::vector<Record>& out) {
    return replay(game, [&](const Position& pos, std::size_t i) {
        const GamePly& p = game.plies[i];
        if (int(i) >= filter.skipPlies && keep_position(pos, p.move, p.score))
            out.push_back(pack(pos, p.score, result_for(game.outcome, pos.side_to_move())));
    });
}

std::size_t trainable_positions(const Game& game, const RecordFilter& filter) {
    std::size_t n = 0;
    // The test must stay the same as in game_records for the counts to agree. The replay's error
    // is dropped, so a game with an illegal move counts only the plies before it.
    replay(game, [&](const Position& pos, std::size_t i) {
        const GamePly& p = game.plies[i];
        n += int(i) >= filter.skipPlies && keep_position(pos, p.move, p.score);
    });
    return n;
}

// This goes into the body once, before any game, since the parser reads the first length as the
// description's.
void encode_description(const std::string& description, std::string& body) {
    put_varint(body, description.size());
    body += description;
}

void encode_game(const Game& game, std::string& body) {
    put_varint(body, game.fen.size());
    body += game.fen;
    body.push_back(char(game.chess960 ? 1 : 0));
    body.push_back(char(game.outcome == Outcome::WhiteWins ? 0 : game.outcome == Outcome::Draw ? 1 : 2));
    put_varint(body, game.plies.size());

    std::array<Move, MoveListCapacity> moves;
    // The format puts all move bytes before the scores, while one replay yields both, so the
    // scores wait here.
    std::string scores;
    Value previous = 0;
    const auto err = replay(game, [&](const Position& pos, std::size_t i) {
        const int n = sorted_moves(pos, moves);
        const Move m = game.plies[i].move;
        // The replay has already found the move legal, so the search succeeds, and no chess
        // position has more than 218 legal moves, so the index fits a byte.
        body.push_back(char(std::find(moves.data(), moves.data() + n, m) - moves.data()));
        const Value white = white_view(pos, game.plies[i].score);
        // Differences from one side's view stay small where the mover's view would change sign
        // every ply: 30, 25, 40 are stored as 30, -5, 15, zigzagged to 60, 9, 30, one byte each.
        put_varint(scores, zigzag(std::int64_t(white) - previous));
        previous = white;
    });
    // Games come from our own searches; an illegal move is a programming error.
    if (err) throw std::logic_error("encode_game: " + *err);
    body += scores;
}

std::string make_game_file(const std::string& body, Compression compression, int level) {
    std::string file(HeaderSize, '\0');
    std::memcpy(file.data(), Magic, sizeof Magic);
    file[8] = char(FormatVersion);
    file[9] = char(compression);
    if (compression == Compression::None) return file + body;

    // With the frame's checksum on, a damaged chunk is refused rather than
    // decoded into other games.
    std::string packed(ZSTD_compressBound(body.size()), '\0');
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    // The buffer has zstd's worst-case size, so incompressible input still fits.
    const std::size_t n = ZSTD_compress2(cctx, packed.data(), packed.size(), body.data(), body.size());
    // Freed before the error check, because the throw would otherwise leak the context.
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(n)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(n));
    packed.resize(n);
    return file + packed;
}

std::optional<std::string> parse_game_file(const std::string& bytes, const std::string& name, GameFile& out,
                                           bool allowPartial) {
    out = GameFile{};
    const auto fault = [&](std::uint64_t offset, const std::string& what, bool inBody) {
        return name + ": " + what + " at " + (inBody ? "body " : "") + "offset " + std::to_string(offset);
    };
    // The size test comes first so that the magic, version and compression bytes can be read
    // without further checks.
    if (bytes.size() < HeaderSize || std::memcmp(bytes.data(), Magic, sizeof Magic) != 0)
        return fault(0, "bad header (not a game file)", false);
    if (std::uint8_t(bytes[8]) != FormatVersion)
        return fault(8, "unknown format version " + std::to_string(std::uint8_t(bytes[8])), false);
    const auto compression = Compression(std::uint8_t(bytes[9]));

    std::string body;
    if (compression == Compression::None) {
        body.assign(bytes, HeaderSize);
    } else if (compression == Compression::Zstd) {
        // A compressed body is written in one piece, so part of a game inside it is damage and not
        // a journal cut short.
        allowPartial = false;
        const char* src = bytes.data() + HeaderSize;
        const std::size_t srcSize = bytes.size() - HeaderSize;
        // ZSTD_compress2 records the content size in the frame, so a frame without one is refused
        // too. The size is checked before it is used to allocate.
        const unsigned long long size = ZSTD_getFrameContentSize(src, srcSize);
        if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > MaxBodyBytes)
            return fault(HeaderSize, "damaged compressed body", false);
        body.resize(std::size_t(size));
        const std::size_t n = ZSTD_decompress(body.data(), body.size(), src, srcSize);
        if (ZSTD_isError(n) || n != size)
            return fault(HeaderSize, std::string("truncated or damaged compressed body (") +
                                         (ZSTD_isError(n) ? ZSTD_getErrorName(n) : "short") + ")",
                         false);
    } else {
        return fault(9, "unknown compression " + std::to_string(int(compression)), false);
    }
    out.bodyBytes = body.size();

    BodyReader in(body);
    std::uint64_t n = 0;
    if (!in.varint(n) || !in.text(n, out.description)) return fault(in.offset(), "truncated description", true);

    std::array<Move, MoveListCapacity> moves;
    while (!in.at_end()) {
        const std::size_t gameStart = in.offset();
        // Ends the parse in one of two ways. If the bytes ran out in a journal that may be
        // partial, the unfinished game is dropped and the parse succeeds with the whole games
        // before it; otherwise the fault is returned.
        const auto bad = [&](const std::string& what) -> std::optional<std::string> {
            if (allowPartial && in.exhausted()) {
                out.partialBytes = body.size() - gameStart;
                return std::nullopt;
            }
            return fault(in.offset(), "game " + std::to_string(out.games.size() + 1) + ": " + what, true);
        };
        Game g;
        std::uint8_t flags = 0, outcome = 0;
        std::uint64_t plies = 0;
        // The limit is tested before the text is read, so an absurd length is reported as damage;
        // reading first would run out of bytes and pass for a cut-off journal.
        if (!in.varint(n) || n > 200 || !in.text(n, g.fen)) return bad("truncated or bad start position");
        if (!in.byte(flags) || !in.byte(outcome)) return bad("truncated game header");
        if (flags > 1 || outcome > 2) return fault(in.offset() - 1, "game " + std::to_string(out.games.size() + 1) +
                                                                        ": bad flags or outcome", true);
        g.chess960 = flags & 1;
        g.outcome = outcome == 0 ? Outcome::WhiteWins : outcome == 1 ? Outcome::Draw : Outcome::BlackWins;
        if (!in.varint(plies) || plies > 100000) return bad("truncated or bad ply count");

        std::string moveBytes;
        if (!in.text(plies, moveBytes)) return bad("truncated moves");
        g.plies.resize(std::size_t(plies));
        std::deque<StateInfo> states(1);
        Position pos;
        if (auto err = pos.set(g.fen, g.chess960, &states.back()))
            return fault(gameStart, "game " + std::to_string(out.games.size() + 1) + ": bad start position: " +
                                        err->what(), true);
        Value previous = 0;
        for (std::size_t i = 0; i < plies; ++i) {
            const int count = sorted_moves(pos, moves);
            const std::uint8_t index = std::uint8_t(moveBytes[i]);
            std::uint64_t z = 0;
            if (!in.varint(z)) return bad("truncated scores");
            // The index is the only legality check needed, since every entry below count came from
            // the legal move generator.
            if (index >= count)
                return fault(in.offset(), "game " + std::to_string(out.games.size() + 1) + ": ply " +
                                              std::to_string(i + 1) + ": move index out of range", true);
            const std::int64_t white = std::int64_t(previous) + unzigzag(z);
            // Tested in 64 bits, before the cast to Value could alter an out-of-range score.
            if (white < -InfiniteValue || white > InfiniteValue)
                return fault(in.offset(), "game " + std::to_string(out.games.size() + 1) + ": ply " +
                                              std::to_string(i + 1) + ": score out of range", true);
            previous = Value(white);
            // Turns White's view back into the mover's: 25 with Black to move is stored as -25,
            // while previous stays in White's view for the next difference.
            g.plies[i] = {moves[index], pos.side_to_move() == White ? previous : Value(-previous)};
            states.emplace_back();
            pos.make_move(moves[index], states.back());
        }
        out.games.push_back(std::move(g));
    }
    return std::nullopt;
}

std::optional<std::string> read_game_file(const std::string& path, GameFile& out, bool allowPartial) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return path + ": cannot open";
    // The stream buffer iterators take every byte as it is, whitespace included. The parentheses
    // round the first argument keep the line from being read as a function declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return path + ": read error";
    return parse_game_file(bytes, path, out, allowPartial);
}

// The key must be followed at once by '=', so "net" does not match "network=x". The first matching
// line wins, and its value may itself contain '='.
std::string description_value(const std::string& description, const std::string& key) {
    std::istringstream in(description);
    std::string line;
    while (std::getline(in, line))
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=')
            return line.substr(key.size() + 1);
    return {};
}

}  // namespace Brennvik::Training
