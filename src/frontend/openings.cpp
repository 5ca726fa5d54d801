#include "frontend/openings.h"

#include <fstream>
#include <sstream>
#include <utility>

#include "board/movegen.h"
#include "board/position.h"

namespace Brennvik {

std::uint64_t mix_seed(std::uint64_t seed, std::uint64_t counter) {
    // splitmix64 of the pair: nearby counters give unrelated seeds.
    std::uint64_t z = seed + 0x9E3779B97F4A7C15ULL * (counter + 1);
    // Unsigned arithmetic wraps modulo 2^64, which the multiplications rely on.
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Splits the number into mixed-radix digits: 4 and 4 for the bishops, 6 for the queen, 10 for the
// knights, 960 in all. A number above 959 would index past KnightPairs. For 518 the digits are 2,
// 1, 2 and 5: bishops on f and c, queen on d, knights on b and g, which gives RNBQKBNR.
std::string chess960_fen(int number) {
    char rank[8] = {};
    const auto place_on_free = [&](int nth, char piece) {
        // The count drops only on free squares, because nth-- is not evaluated for a taken one.
        for (int f = 0; f < 8; ++f)
            if (!rank[f] && nth-- == 0) {
                rank[f] = piece;
                return;
            }
    };
    int n = number;
    rank[2 * (n % 4) + 1] = 'B';  // light-squared bishop: files b, d, f, h
    n /= 4;
    rank[2 * (n % 4)] = 'B';  // dark-squared bishop: files a, c, e, g
    n /= 4;
    place_on_free(n % 6, 'Q');
    n /= 6;
    static constexpr int KnightPairs[10][2] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2},
                                               {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}};
    // The second knight's index counts the free squares after the first is placed.
    place_on_free(KnightPairs[n][0], 'N');
    place_on_free(KnightPairs[n][1] - 1, 'N');
    // Three squares are left, so filling them from the a-file as rook, king, rook puts the king
    // between the rooks.
    place_on_free(0, 'R');
    place_on_free(0, 'K');
    place_on_free(0, 'R');

    std::string white(rank, 8), black = white, castling;
    for (char& c : black) c = char(c - 'A' + 'a');
    // Going from h to a puts the king-side rook first: "HA" is doubled to "HAHA" and its second
    // half lowered to "HAha".
    for (int f = 7; f >= 0; --f)
        if (white[std::size_t(f)] == 'R') castling += char('A' + f);
    castling += castling;
    for (std::size_t i = 2; i < 4; ++i) castling[i] = char(castling[i] - 'A' + 'a');
    return black + "/pppppppp/8/8/8/8/PPPPPPPP/" + white + " w " + castling + " - 0 1";
}

std::optional<std::string> play_random_plies(Random& rng, const std::string& start, bool chess960, int plies) {
    // One state for the start and one per ply, allocated up front so that references to them stay
    // valid while moves are played.
    std::vector<StateInfo> states(std::size_t(plies) + 1);
    Position pos;
    pos.set(start, chess960, &states[0]);
    for (int i = 0; i < plies; ++i) {
        const MoveList moves(pos);
        if (moves.empty()) return std::nullopt;
        pos.make_move(*(moves.begin() + random_below(rng, moves.size())), states[std::size_t(i) + 1]);
    }
    // The loop tests only before a move, so the position after the last ply needs its own test.
    if (MoveList(pos).empty()) return std::nullopt;
    return pos.fen();
}

Opening random_opening(Random& rng, int plies, double chess960Share) {
    while (true) {
        Opening opening;
        // Compare in integer steps so that the share is exact and portable.
        opening.chess960 = random_below(rng, 1000000) < std::uint64_t(chess960Share * 1000000);
        const std::string start =
            opening.chess960 ? chess960_fen(int(random_below(rng, 960))) : std::string(StartFEN);
        if (auto fen = play_random_plies(rng, start, opening.chess960, plies)) {
            opening.fen = *fen;
            return opening;
        }
    }
}

namespace {

bool is_count(const std::string& s) {
    return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string::npos;
}

// The move counters of a line whose first four fields are a position: two
// numbers right after them (a FEN), else the EPD operations "hmvc <n>;" and
// "fmvn <n>;" wherever they stand among the others, else 0 and 1. Nothing
// when an hmvc or fmvn operation has no count.
std::optional<std::pair<std::string, std::string>> move_counters(const std::string& line,
                                                                 const std::vector<std::string>& fields) {
    if (fields.size() >= 6 && is_count(fields[4]) && is_count(fields[5])) return std::pair{fields[4], fields[5]};
    std::pair<std::string, std::string> counters{"0", "1"};
    // The operations follow the fourth field; split them at the semicolons
    // outside quoted strings ("c0 \"a; b\";").
    std::size_t at = 0;
    for (int field = 0; field < 4; ++field) {
        at = line.find_first_not_of(" \t", at);
        at = line.find_first_of(" \t", at);
    }
    std::vector<std::string> operations(1);
    bool quoted = false;
    for (std::size_t i = at == std::string::npos ? line.size() : at; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        if (line[i] == ';' && !quoted)
            operations.emplace_back();
        else
            operations.back() += line[i];
    }
    for (const std::string& op : operations) {
        std::istringstream words(op);
        std::string code, count, more;
        words >> code;
        if (code != "hmvc" && code != "fmvn") continue;
        if (!(words >> count) || !is_count(count) || (words >> more)) return std::nullopt;
        (code == "hmvc" ? counters.first : counters.second) = count;
    }
    return counters;
}

}  // namespace

std::optional<std::string> read_opening_file(const std::string& path, bool chess960, OpeningBook& book) {
    std::ifstream in(path);
    if (!in) return "cannot open " + path;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; words >> w;) fields.push_back(w);
        if (fields.empty() || fields[0][0] == '#') continue;
        if (fields.size() < 4) return path + ":" + std::to_string(number) + ": too few fields";

        std::string fen = fields[0] + ' ' + fields[1] + ' ' + fields[2] + ' ' + fields[3];
        const auto counters = move_counters(line, fields);
        if (!counters) return path + ":" + std::to_string(number) + ": malformed hmvc or fmvn operation";
        fen += ' ' + counters->first + ' ' + counters->second;

        StateInfo st;
        Position pos;
        if (auto err = pos.set(fen, chess960, &st))
            return path + ":" + std::to_string(number) + ": " + err->what();
        if (MoveList(pos).empty()) return path + ":" + std::to_string(number) + ": no legal move";
        book.fens.push_back(pos.fen());
    }
    if (book.fens.empty()) return path + " holds no position";
    return std::nullopt;
}

}  // namespace Brennvik
