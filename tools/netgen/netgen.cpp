// netgen: builds Valtrean's default network file from a readable parameter
// file (piece values and piece-square tables for the middle game and the
// endgame), checks the result with the scalar network arithmetic against the
// hand-written evaluation it stands for, and writes it.
//
//   valtrean_netgen <parameter file> <output network file>
//
// How the parameters become a network:
// - Accumulator elements 0..255 carry middle-game sums, 256..511 endgame sums.
//   Each piece type owns a run of elements in each phase; a piece's value
//   (material plus table entry, in input units) is spread evenly over its
//   run, so that the most pieces of a type an ordinary position holds keep
//   every element within 0..127 input units.
// - Biases are 1 for elements 0..511 and weights are even, so an element holds
//   2 * sum + 1 and the transform (clamped product with the partner, / 512)
//   yields exactly the sum: the partners 512..1023 hold 255 through the bias.
// - Each perspective's rows describe its own pieces only; its own king is the
//   king feature on the square its king bucket stands for. Bytes 0..511 of the
//   transformed input thus hold the side to move's sums, bytes 512..1023 the
//   opponent's, and the network is colour-symmetric by construction.
// - fc0 output 30 weighs the side to move's elements, output 31 the
//   opponent's, by the bucket's phase: phase-weight * g for the middle game and
//   phase-weight * (7 - g) for the endgame, g = bucket / 4 = (pieces - 1) / 4.
//   The output adds y0[30] - y0[31]; fc1 and fc2 are all zero.
// Nothing here reads a clock or a random source: the output is a function of
// the parameter file alone.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/types.h"
#include "eval/feature_index.h"
#include "eval/reference_layers.h"

using namespace Brennvik;
using namespace Brennvik::Eval::NNUE;

namespace {

constexpr int MiddleGame = 0;
constexpr int Endgame = 1;
constexpr int PhaseSteps = 7;
constexpr int ElementsPerPhase = HalfWidth / 2;
constexpr int MaxElementUnits = 127;  // element value 2 * 127 + 1 = 255
constexpr int MaxShare = 63;          // weight 2 * 63 = 126 fits int8

constexpr const char* Description =
    "Valtrean generated network: hand-set piece values and piece-square tables, "
    "blended by piece count (tools/netgen); no trained weights.";

// Most pieces of each type one side has in an ordinary position.
constexpr int MaxPieces[PieceTypeCount] = {0, 8, 3, 3, 3, 2, 1, 0};

const char* const PhaseNames[2] = {"mg", "eg"};
const char* const TypeNames[PieceTypeCount] = {"", "pawn", "knight", "bishop", "rook", "queen", "king", ""};

// ---- parameters ------------------------------------------------------------

struct Params {
    int phaseWeight = 0;
    int value[2][PieceTypeCount] = {};
    int table[2][PieceTypeCount][SquareCount] = {};  // square a1 = 0
    bool haveValue[2][PieceTypeCount] = {};
    bool haveTable[2][PieceTypeCount] = {};
};

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

int phase_of(const std::string& word) {
    for (int ph = 0; ph < 2; ++ph)
        if (word == PhaseNames[ph])
            return ph;
    fail("unknown phase '" + word + "' (mg or eg)");
}

PieceType type_named(const std::string& word) {
    for (int pt = Pawn; pt <= King; ++pt)
        if (word == TypeNames[pt])
            return PieceType(pt);
    fail("unknown piece type '" + word + "'");
}

Params read_params(const std::string& path) {
    std::ifstream file(path);
    if (!file)
        fail("cannot open " + path);

    // Comments run from '#' to the end of the line.
    std::string text, line;
    while (std::getline(file, line))
        text += line.substr(0, line.find('#')) + "\n";

    Params params;
    std::istringstream in(text);
    const auto read_int = [&](const std::string& what) {
        int v;
        if (!(in >> v))
            fail("expected a number for " + what);
        return v;
    };
    std::string keyword;
    while (in >> keyword) {
        if (keyword == "phase-weight") {
            params.phaseWeight = read_int(keyword);
        } else if (keyword == "value" || keyword == "table") {
            std::string phaseWord, typeWord;
            in >> phaseWord >> typeWord;
            const int ph = phase_of(phaseWord);
            const PieceType pt = type_named(typeWord);
            const std::string what = keyword + " " + phaseWord + " " + typeWord;
            if (keyword == "value") {
                if (pt == King)
                    fail("kings have no material value");
                params.value[ph][pt] = read_int(what);
                params.haveValue[ph][pt] = true;
            } else {
                // Written with the eighth rank first.
                for (int r = Rank8; r >= Rank1; --r)
                    for (int f = FileA; f <= FileH; ++f)
                        params.table[ph][pt][make_square(File(f), Rank(r))] = read_int(what);
                params.haveTable[ph][pt] = true;
            }
        } else {
            fail("unknown keyword '" + keyword + "'");
        }
    }

    if (params.phaseWeight < 1 || params.phaseWeight * PhaseSteps > 127)
        fail("phase-weight must be 1..18");
    for (int ph = 0; ph < 2; ++ph)
        for (int pt = Pawn; pt <= King; ++pt) {
            if (pt != King && !params.haveValue[ph][pt])
                fail(std::string("missing value ") + PhaseNames[ph] + " " + TypeNames[pt]);
            if (!params.haveTable[ph][pt])
                fail(std::string("missing table ") + PhaseNames[ph] + " " + TypeNames[pt]);
        }
    return params;
}

// ---- how the parameters map onto accumulator elements ----------------------

bool square_used(PieceType pt, Square s) {
    return pt != Pawn || (rank_of(s) != Rank1 && rank_of(s) != Rank8);
}

struct Design {
    double unit = 0;  // internal units per input unit
    // Per phase and piece type: value of a piece on each (oriented) square in
    // input units, and the run of elements it is spread over.
    int units[2][PieceTypeCount][SquareCount] = {};
    int first[2][PieceTypeCount] = {};
    int count[2][PieceTypeCount] = {};
};

// Internal units of the hand-written evaluation for one piece; kings are
// shifted to be non-negative (the shift cancels: each side has one king).
double piece_value(const Params& params, int ph, PieceType pt, Square s) {
    if (pt == King)
        return params.table[ph][King][s] - *std::min_element(params.table[ph][King], params.table[ph][King] + 64);
    return params.value[ph][pt] + params.table[ph][pt][s];
}

Design make_design(const Params& params) {
    Design d;
    d.unit = double(PhaseSteps * params.phaseWeight) * 9600.0 / 16384.0 / 16.0;

    for (int ph = 0; ph < 2; ++ph) {
        int need[PieceTypeCount] = {};
        int total = 0;
        for (int pt = Pawn; pt <= King; ++pt) {
            int maxUnits = 0;
            for (int s = 0; s < SquareCount; ++s) {
                if (!square_used(PieceType(pt), Square(s)))
                    continue;
                const double v = piece_value(params, ph, PieceType(pt), Square(s));
                if (v < 0)
                    fail(std::string("negative value for ") + TypeNames[pt] + " on " + square_text(Square(s)) + " ("
                         + PhaseNames[ph] + ")");
                d.units[ph][pt][s] = int(std::lround(v / d.unit));
                maxUnits = std::max(maxUnits, d.units[ph][pt][s]);
            }
            int m = 1;
            while ((maxUnits + m - 1) / m > MaxShare || MaxPieces[pt] * ((maxUnits + m - 1) / m) > MaxElementUnits)
                ++m;
            need[pt] = m;
            total += m;
        }
        if (total > ElementsPerPhase)
            fail("the values need " + std::to_string(total) + " elements per phase, more than "
                 + std::to_string(ElementsPerPhase) + ": raise phase-weight");

        // Spare elements go to every type in proportion, for headroom.
        int next = ph * ElementsPerPhase;
        for (int pt = Pawn; pt <= King; ++pt) {
            d.first[ph][pt] = next;
            d.count[ph][pt] = need[pt] * ElementsPerPhase / total;
            next += d.count[ph][pt];
        }
    }
    return d;
}

// Share of element e (within the run) of a piece worth u input units on s.
// Rotating the remainder by square keeps pieces of one type from piling
// their extra unit onto the same element.
int share(int u, int m, int e, Square s) { return u / m + ((e + int(s)) % m < u % m ? 1 : 0); }

// ---- the file --------------------------------------------------------------

constexpr std::size_t StackSize = 35208;
constexpr std::size_t RowBytes = TransformedWidth;
constexpr std::size_t WeightSetBytes = std::size_t(PieceSquareFeatures) * RowBytes;

// Offsets of the blocks in a file whose description has the given length.
struct Layout {
    explicit Layout(std::size_t descriptionLength) : header(12 + descriptionLength) {}
    std::size_t header;
    std::size_t bias() const { return header + 4; }
    std::size_t threat() const { return header + 2052; }
    std::size_t piece_square() const { return header + 65914884; }
    std::size_t stacks() const { return header + 135120900; }
    std::size_t size() const { return stacks() + LayerStacks * StackSize; }
};

void put_u32(std::vector<unsigned char>& f, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        f[at + i] = (unsigned char)(v >> (8 * i));
}

void put_i16(std::vector<unsigned char>& f, std::size_t at, std::int16_t v) {
    const auto u = std::uint16_t(v);
    f[at] = (unsigned char)u;
    f[at + 1] = (unsigned char)(u >> 8);
}

std::uint32_t get_u32(const std::vector<unsigned char>& f, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= std::uint32_t(f[at + i]) << (8 * i);
    return v;
}

std::int16_t get_i16(const std::vector<unsigned char>& f, std::size_t at) {
    return std::int16_t(std::uint16_t(f[at] | (f[at + 1] << 8)));
}

std::vector<unsigned char> build_file(const Params& params, const Design& d) {
    const std::size_t descriptionLength = std::strlen(Description);
    const Layout at(descriptionLength);
    std::vector<unsigned char> f(at.size(), 0);

    put_u32(f, 0, 0x6A448AFA);
    put_u32(f, 4, 0xC0357A83);
    put_u32(f, 8, std::uint32_t(descriptionLength));
    std::memcpy(&f[12], Description, descriptionLength);
    put_u32(f, at.header, 0xA3060B95);

    for (int j = 0; j < TransformedWidth; ++j)
        put_i16(f, at.bias() + 2 * j, j < HalfWidth ? 1 : 255);

    // Threat and pawn-pair rows stay zero. Own-piece rows are the same in
    // every king bucket and weight set; the own king's row is the one on the
    // square of the bucket.
    for (int ws = 0; ws < WeightSets; ++ws)
        for (int kb = 0; kb < KingBuckets; ++kb)
            for (int pt = Pawn; pt <= King; ++pt)
                for (int s = 0; s < SquareCount; ++s) {
                    if (!square_used(PieceType(pt), Square(s)))
                        continue;
                    if (pt == King && Square(s) != king_bucket_square(kb))
                        continue;
                    const int slot = pt == King ? 10 : 2 * (pt - 1);
                    const std::size_t row = at.piece_square() + ws * WeightSetBytes
                                          + std::size_t(704 * kb + 64 * slot + s) * RowBytes;
                    for (int ph = 0; ph < 2; ++ph) {
                        const int m = d.count[ph][pt];
                        for (int e = 0; e < m; ++e)
                            f[row + d.first[ph][pt] + e] =
                                (unsigned char)(std::int8_t(2 * share(d.units[ph][pt][s], m, e, Square(s))));
                    }
                }

    for (int b = 0; b < LayerStacks; ++b) {
        const std::size_t stack = at.stacks() + b * StackSize;
        put_u32(f, stack, 0x63337116);
        const int g = b / 4;
        const int weight[2] = {params.phaseWeight * g, params.phaseWeight * (PhaseSteps - g)};
        for (int ph = 0; ph < 2; ++ph)
            for (int pt = Pawn; pt <= King; ++pt)
                for (int e = d.first[ph][pt]; e < d.first[ph][pt] + d.count[ph][pt]; ++e) {
                    f[stack + 132 + 30 * TransformedWidth + e] = (unsigned char)weight[ph];
                    f[stack + 132 + 31 * TransformedWidth + HalfWidth + e] = (unsigned char)weight[ph];
                }
    }
    return f;
}

// ---- positions -------------------------------------------------------------

struct Board {
    Piece squares[SquareCount] = {};
    Color sideToMove = White;
    std::string fen;
};

Board parse_fen(const std::string& fen) {
    Board b;
    b.fen = fen;
    std::istringstream in(fen);
    std::string placement, side;
    in >> placement >> side;
    int r = Rank8, f = FileA;
    for (char c : placement) {
        if (c == '/') {
            --r;
            f = FileA;
        } else if (c >= '1' && c <= '8') {
            f += c - '0';
        } else {
            const char* p = std::strchr(PieceChars, c);
            if (!p || c == ' ' || f > FileH || r < Rank1)
                fail("bad FEN " + fen);
            b.squares[make_square(File(f++), Rank(r))] = Piece(p - PieceChars);
        }
    }
    b.sideToMove = side == "b" ? Black : White;
    return b;
}

// The same position with colours exchanged and the board turned over.
Board mirror(const Board& b) {
    Board m;
    for (int s = 0; s < SquareCount; ++s)
        if (b.squares[s] != NoPiece)
            m.squares[flip_rank(Square(s))] = Piece(b.squares[s] ^ 8);
    m.sideToMove = ~b.sideToMove;
    m.fen = "mirror of " + b.fen;
    return m;
}

Square king_square(const Board& b, Color c) {
    for (int s = 0; s < SquareCount; ++s)
        if (b.squares[s] == make_piece(c, King))
            return Square(s);
    fail("no king in " + b.fen);
}

int piece_count(const Board& b) {
    return int(std::count_if(std::begin(b.squares), std::end(b.squares), [](Piece p) { return p != NoPiece; }));
}

bool has_piece(const Board& b, Piece pc) { return std::find(std::begin(b.squares), std::end(b.squares), pc) != std::end(b.squares); }

// Phase step of the position: 7 with 29 or more pieces, 0 with 4 or fewer.
int phase_step(const Board& b) { return (piece_count(b) - 1) / 4; }

// ---- the network's own arithmetic, from the file bytes ---------------------

struct NetworkResult {
    int score;
    int highestElement;     // over elements 0..511 of both perspectives
    bool elementsInRange;   // elements 0..511 within 0..255, partners exactly 255
};

NetworkResult run_network(const std::vector<unsigned char>& f, const Board& b) {
    const Layout layout(get_u32(f, 8));
    std::int16_t acc[2][TransformedWidth];
    int highest = 0;
    bool inRange = true;
    const bool anyHeavy = has_piece(b, WhiteRook) || has_piece(b, BlackRook) || has_piece(b, WhiteQueen)
                       || has_piece(b, BlackQueen);
    for (int p = 0; p < ColorCount; ++p) {
        const Color perspective = Color(p);
        const Square ownKing = king_square(b, perspective);
        const int ws = weight_set(has_piece(b, make_piece(~perspective, Queen)), anyHeavy);
        int sum[TransformedWidth];
        for (int j = 0; j < TransformedWidth; ++j)
            sum[j] = get_i16(f, layout.bias() + 2 * j);
        for (int s = 0; s < SquareCount; ++s) {
            if (b.squares[s] == NoPiece)
                continue;
            const int index = piece_square_index(perspective, ownKing, b.squares[s], Square(s));
            const std::size_t row = layout.piece_square() + ws * WeightSetBytes + std::size_t(index) * RowBytes;
            for (int j = 0; j < TransformedWidth; ++j)
                sum[j] += std::int8_t(f[row + j]);
        }
        for (int j = 0; j < TransformedWidth; ++j) {
            acc[p][j] = std::int16_t(sum[j]);
            if (j < HalfWidth) {
                highest = std::max(highest, sum[j]);
                inRange = inRange && sum[j] >= 0 && sum[j] <= 255;
            } else {
                inRange = inRange && sum[j] == 255;
            }
        }
    }

    std::uint8_t in[TransformedWidth];
    Reference::transform(acc[b.sideToMove], acc[~b.sideToMove], in);

    const int bucket = Reference::output_bucket(piece_count(b), has_piece(b, make_piece(b.sideToMove, Queen)),
                                                has_piece(b, make_piece(~b.sideToMove, Queen)));
    static Reference::LayerStack stack;
    const std::size_t at = layout.stacks() + bucket * StackSize;
    if (get_u32(f, at) != 0x63337116)
        fail("layer-stack hash missing");
    for (int o = 0; o < Fc0Outputs; ++o)
        stack.fc0Biases[o] = std::int32_t(get_u32(f, at + 4 + 4 * o));
    std::memcpy(stack.fc0Weights, &f[at + 132], sizeof(stack.fc0Weights));
    for (int o = 0; o < Fc1Outputs; ++o)
        stack.fc1Biases[o] = std::int32_t(get_u32(f, at + 32900 + 4 * o));
    std::memcpy(stack.fc1Weights, &f[at + 33028], sizeof(stack.fc1Weights));
    stack.fc2Bias = std::int32_t(get_u32(f, at + 35076));
    std::memcpy(stack.fc2Weights, &f[at + 35080], sizeof(stack.fc2Weights));

    return {Reference::propagate(in, stack), highest, inRange};
}

// ---- the hand-written evaluation the network stands for --------------------

// Squares as the network reads them for the side owning the pieces: its own
// first rank at the bottom, mirrored left to right when its king is on a-d.
Square own_view(const Board& b, Color c, Square s) {
    const Square k = king_square(b, c);
    return Square(s ^ (c == Black ? 56 : 0) ^ (file_of(k) <= FileD ? 7 : 0));
}

// Exact value: tapered sum of material and tables, side to move's view.
double intended_score(const Params& params, const Board& b) {
    double phase[2] = {0, 0};
    for (int s = 0; s < SquareCount; ++s) {
        const Piece pc = b.squares[s];
        if (pc == NoPiece)
            continue;
        const int sign = color_of(pc) == b.sideToMove ? 1 : -1;
        for (int ph = 0; ph < 2; ++ph)
            phase[ph] += sign * piece_value(params, ph, type_of(pc), own_view(b, color_of(pc), Square(s)));
    }
    const int g = phase_step(b);
    return (g * phase[MiddleGame] + (PhaseSteps - g) * phase[Endgame]) / PhaseSteps;
}

// The same sum with every piece rounded to whole input units and the
// network's output scaling applied: what the network must give exactly.
int quantized_score(const Params& params, const Design& d, const Board& b) {
    std::int64_t phase[2] = {0, 0};
    for (int s = 0; s < SquareCount; ++s) {
        const Piece pc = b.squares[s];
        if (pc == NoPiece)
            continue;
        const int sign = color_of(pc) == b.sideToMove ? 1 : -1;
        for (int ph = 0; ph < 2; ++ph)
            phase[ph] += sign * d.units[ph][type_of(pc)][own_view(b, color_of(pc), Square(s))];
    }
    const int g = phase_step(b);
    const std::int64_t x = params.phaseWeight * (g * phase[MiddleGame] + (PhaseSteps - g) * phase[Endgame]);
    return int(x * 9600 / 16384 / 16);
}

const char* const CheckPositions[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "r1bq1rk1/pp3ppp/2n1pn2/2bp4/8/2NBPN2/PPPQ1PPP/2KR3R b - - 0 1",
    "2kr3r/ppp2ppp/2n5/8/8/2N5/PPP2PPP/2KR3R w - - 0 1",
    "6k1/5ppp/8/8/8/8/1r3PPP/3R2K1 w - - 0 1",
    "8/8/8/4k3/8/8/4P3/4K3 w - - 0 1",
    "8/8/8/8/8/2k5/8/K6Q b - - 0 1",
    "8/8/4k3/8/8/3K4/8/8 w - - 0 1",
    "8/2b5/8/3k4/8/1N6/5K2/8 w - - 0 1",
    // The most pieces per type the element runs are sized for, and pawns on
    // the squares worth most.
    "qqrrrk2/nnnbbb2/pppp4/8/8/PPPP4/NNNBBB2/QQRRRK2 w - - 0 1",
    "4k3/PPPPPPPP/8/8/8/8/pppppppp/4K3 b - - 0 1",
};

constexpr int GeneratedPositions = 400;

// Positions with kings anywhere and random sets of pieces (within the counts
// the element runs are sized for) on random squares, from a fixed seed: they
// reach every weight set, most king buckets and every phase.
std::vector<Board> generated_positions() {
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    const auto next = [&state](int bound) {
        state += 0x9E3779B97F4A7C15ULL;  // splitmix64
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return int((z ^ (z >> 31)) % std::uint64_t(bound));
    };

    std::vector<Board> boards;
    for (int n = 0; n < GeneratedPositions; ++n) {
        Board b;
        const auto place = [&](Piece pc) {
            for (;;) {
                const Square s = Square(next(SquareCount));
                if (b.squares[s] == NoPiece && square_used(type_of(pc), s)) {
                    b.squares[s] = pc;
                    return;
                }
            }
        };
        for (int c = 0; c < ColorCount; ++c) {
            place(make_piece(Color(c), King));
            const int wanted = next(16);
            for (int placed = 0, attempts = 0; placed < wanted && attempts < 100; ++attempts) {
                const PieceType pt = PieceType(Pawn + next(5));
                const Piece pc = make_piece(Color(c), pt);
                if (std::count(std::begin(b.squares), std::end(b.squares), pc) < MaxPieces[pt]) {
                    place(pc);
                    ++placed;
                }
            }
        }
        b.sideToMove = Color(next(2));
        b.fen = "generated position " + std::to_string(n);
        boards.push_back(b);
    }
    return boards;
}

// Returns the number of failures, reporting each.
int self_check(const std::vector<unsigned char>& f, const Params& params, const Design& d) {
    std::vector<Board> positions;
    for (const char* fen : CheckPositions)
        positions.push_back(parse_fen(fen));
    const std::vector<Board> generated = generated_positions();
    positions.insert(positions.end(), generated.begin(), generated.end());

    int failures = 0;
    for (const Board& board : positions) {
        const Board boards[2] = {board, mirror(board)};
        int scores[2];
        for (int i = 0; i < 2; ++i) {
            const Board& b = boards[i];
            const NetworkResult net = run_network(f, b);
            const int exact = quantized_score(params, d, b);
            const double intended = intended_score(params, b);
            // Each piece's value is rounded to half an input unit in each phase,
            // and the output's two truncating divisions lose less than 2.
            const double tolerance = 0.5 * d.unit * piece_count(b) + 2;
            scores[i] = net.score;
            std::string problem;
            if (!net.elementsInRange)
                problem = "accumulator elements out of range (highest " + std::to_string(net.highestElement) + ")";
            else if (net.score != exact)
                problem = "network " + std::to_string(net.score) + ", rounded evaluation " + std::to_string(exact);
            else if (std::abs(net.score - intended) > tolerance)
                problem = "network " + std::to_string(net.score) + ", intended " + std::to_string(intended)
                        + ", tolerance " + std::to_string(tolerance);
            if (!problem.empty() && ++failures <= 10)
                std::cerr << "netgen: self-check failed for " << b.fen << ": " << problem << "\n";
        }
        if (scores[0] != scores[1] && ++failures <= 10)
            std::cerr << "netgen: colour asymmetry for " << board.fen << ": " << scores[0] << " vs " << scores[1]
                      << "\n";
    }

    const Layout layout(get_u32(f, 8));
    for (std::size_t i = layout.threat(); i < layout.piece_square(); ++i)
        if (f[i] != 0) {
            std::cerr << "netgen: threat or pawn-pair weights are not zero\n";
            ++failures;
            break;
        }
    return failures;
}

std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot open " + path);
    in.seekg(0, std::ios::end);
    std::vector<unsigned char> f(std::size_t(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(f.data()), std::streamsize(f.size()));
    if (f.size() < 12 || f.size() != Layout(get_u32(f, 8)).size())
        fail(path + " does not have the size of a network file");
    return f;
}

void write_file(const std::string& target, const std::vector<unsigned char>& f) {
    // Through a temporary name, so that an interrupted build leaves no half file.
    const std::string temporary = target + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
        out.close();
        if (!out)
            fail("cannot write " + temporary);
    }
    if (std::rename(temporary.c_str(), target.c_str()) != 0)
        fail("cannot rename " + temporary + " to " + target);
}

}  // namespace

// With --check, runs the self-check on an existing network file instead of
// generating one (for example on a file the engine exported).
int main(int argc, char* argv[]) {
    const bool checkOnly = argc == 4 && std::string(argv[1]) == "--check";
    if (argc != 3 && !checkOnly) {
        std::cerr << "usage: valtrean_netgen <parameter file> <output network file>\n"
                     "       valtrean_netgen --check <parameter file> <network file>\n";
        return 2;
    }
    try {
        const Params params = read_params(argv[checkOnly ? 2 : 1]);
        const Design design = make_design(params);
        const std::string path = argv[checkOnly ? 3 : 2];
        const std::vector<unsigned char> file = checkOnly ? read_file(path) : build_file(params, design);

        if (const int failures = self_check(file, params, design); failures > 0) {
            std::cerr << "netgen: " << failures << " self-check failure(s)" << (checkOnly ? "" : "; no network written")
                      << "\n";
            return 1;
        }
        if (!checkOnly)
            write_file(path, file);

        std::cout << "netgen: " << (checkOnly ? "checked " : "wrote ") << path << " (" << file.size()
                  << " bytes); the network equals the rounded evaluation on "
                  << 2 * (std::size(CheckPositions) + GeneratedPositions)
                  << " positions and is within 0.5 * " << design.unit
                  << " units per piece + 2 of the intended evaluation\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "netgen: " << e.what() << "\n";
        return 1;
    }
}
