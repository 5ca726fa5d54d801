/*
 * Turns chess positions into lists of feature rows, runs them through a neural evaluation in the
 * engine's integer units, and forms gradients for training its float parameters. The path for one
 * position is extract, then forward, which leaves its intermediate values in Activations, then
 * backward, which reads them and adds to a Gradients; fold_factor_gradients afterwards passes the
 * summed row gradients on to the rows that several features share. Layer weights are read by
 * forward from quantisedStacks, so refresh_quantised must follow a change to the float stacks.
 * Accumulator rows are instead rounded as they are added, unless the caller supplies
 * RoundedThreatRows, which must be refreshed in the same way.
 */
#include "model.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <new>
#include <random>
#include <utility>

#include "eval/evaluate.h"
#include "eval/inference.h"

namespace Brennvik::Trainer {

namespace {

// The __restrict qualifiers promise that the two arrays do not overlap, which lets the loop be
// vectorised; passing the same row twice would be undefined.
inline void add_row(float* __restrict acc, const float* __restrict row) {
#pragma omp simd
    for (int j = 0; j < Width; ++j)
        acc[j] += row[j];
}

// acc += the row rounded to the network's int8 weights (integer units).
inline void add_quantised_row(float* __restrict acc, const float* __restrict row) {
#pragma omp simd
    for (int j = 0; j < Width; ++j)
        acc[j] += quantised_ft_weight(row[j]);
}

// The same for a piece-square row: factor and residual rounded as one weight.
inline void add_quantised_rows(float* __restrict acc, const float* __restrict factor, const float* __restrict residual) {
#pragma omp simd
    // Rounding the sum once matters because the parts may each be too small to survive alone: in
    // integer units, 0.4 and 0.4 make 0.8 and round to 1, while rounding them separately to
    // nearest would add nothing.
    for (int j = 0; j < Width; ++j)
        acc[j] += quantised_ft_weight(factor[j] + residual[j]);
}

// The same for a threat row with its relation row: three rows, one weight.
inline void add_quantised_rows(float* __restrict acc, const float* __restrict factor,
                               const float* __restrict relation, const float* __restrict residual) {
#pragma omp simd
    for (int j = 0; j < Width; ++j)
        acc[j] += quantised_ft_weight(factor[j] + relation[j] + residual[j]);
}

// What the two above add: the rounded weights themselves.
inline void quantised_rows(std::int8_t* __restrict out, const float* __restrict factor,
                           const float* __restrict residual) {
#pragma omp simd
    // The cast relies on quantised_ft_weight staying within -128..127, since converting a float
    // outside the range of int8 is undefined.
    for (int j = 0; j < Width; ++j)
        out[j] = std::int8_t(quantised_ft_weight(factor[j] + residual[j]));
}

inline void quantised_rows(std::int8_t* __restrict out, const float* __restrict factor,
                           const float* __restrict relation, const float* __restrict residual) {
#pragma omp simd
    for (int j = 0; j < Width; ++j)
        out[j] = std::int8_t(quantised_ft_weight(factor[j] + relation[j] + residual[j]));
}

// Adds a row that quantised_rows has already rounded. The result equals that of add_quantised_rows
// as long as the stored row was made from the current parameters.
inline void add_weights(float* __restrict acc, const std::int8_t* __restrict row) {
#pragma omp simd
    for (int j = 0; j < Width; ++j)
        acc[j] += float(row[j]);
}

// Three-row form of the unrounded sum. FtScale brings the float rows to the accumulator's integer
// units, so the clamp and product in forward work unchanged with or without rounding.
inline void add_scaled_rows(float* __restrict acc, const float* __restrict factor, const float* __restrict relation,
                            const float* __restrict residual) {
#pragma omp simd
    for (int j = 0; j < Width; ++j)
        acc[j] += FtScale * (factor[j] + relation[j] + residual[j]);
}

// Without the roundings: the rows in integer units, unrounded.
inline void add_scaled_rows(float* __restrict acc, const float* __restrict factor, const float* __restrict residual) {
#pragma omp simd
    for (int j = 0; j < Width; ++j)
        acc[j] += FtScale * (factor[j] + residual[j]);
}

// A gradient row not yet used is zero. It is written before it is read: a
// row is one page, and the first use of a page that is read first maps the
// shared zero page, so the write after it must flush that mapping from the
// TLBs of every processor running a thread of the trainer, interrupting them
// all; written first, the page is allocated at once.
inline void mark(RowTable& table, std::vector<std::uint32_t>& touched, std::uint32_t r) {
    // The flag lets a row enter the touched list once; a second entry would make
    // fold_factor_gradients add its gradient twice. The store is volatile so that the compiler
    // keeps it although it writes a zero. It covers element 0 alone, so whoever clears the flag
    // must also have zeroed the whole row.
    if (!table.used[r]) {
        table.used[r] = 1;
        touched.push_back(r);
        *static_cast<volatile float*>(table.row(r)) = 0.0f;
    }
}

// The squared and clipped activations of an integer layer sum y as the engine
// computes them: y narrowed to int16, min(127, y^2 >> squareShift) and
// min(127, max(y, 0) >> clipShift). The backward pass takes their gradients
// as those of min(126.0078/127 z^2, 1) and clamp(z, 0, 1) of the float sum z.
inline void activate(float y, int squareShift, int clipShift, float& square, float& clipped, bool rounding) {
    // Scaling by a power of two replaces the shift and keeps the fraction, while the caps at 127
    // stay, so saturation occurs in this mode too.
    if (!rounding) {
        square = std::min(127.0f, std::ldexp(y * y, -squareShift));
        clipped = std::min(127.0f, std::ldexp(std::max(y, 0.0f), -clipShift));
        return;
    }
    // The clamp reproduces saturation to int16, and the 64-bit type leaves ample room for the
    // square.
    const auto x = std::int64_t(std::clamp(y, -32768.0f, 32767.0f));
    // The square keeps the size of negative sums, which the clip drops: y = -8192 with shifts 21
    // and 7 gives 2^26 >> 21 = 32 for the square and 0 for the clip. At y = 16384 both shifts give
    // 128, and both results are capped at 127.
    square = float(std::min<std::int64_t>(127, (x * x) >> squareShift));
    clipped = float(std::min<std::int64_t>(127, std::max<std::int64_t>(x, 0) >> clipShift));
}

}  // namespace

// One factor row for each threat block, followed by those for pawn pairs. The static is computed
// at the first call and reused.
int threat_factor_rows() {
    static const int rows = int(threat_blocks().size()) + PawnPairFactorRows;
    return rows;
}

// Maps each row of the threat table to the factor row it shares. Both threat blocks and pawn pairs
// are covered, with the pair rows numbered after the last block.
const std::vector<std::uint16_t>& threat_factor_map() {
    static const std::vector<std::uint16_t> map = [] {
        std::vector<std::uint16_t> m(ThreatTableRows);
        const std::vector<ThreatBlock> blocks = threat_blocks();
        for (std::size_t b = 0; b < blocks.size(); ++b)
            std::fill_n(m.begin() + blocks[b].first, blocks[b].rows, std::uint16_t(b));
        // Pawn pair k = hi (hi - 1) / 2 + lo of pawn identities lo < hi, own
        // pawns 0..47 and the opponent's 48..95.
        const auto first = std::uint16_t(blocks.size());
        // The three pair rows stand for both pawns own, one of each side, and both the opponent's.
        // For example lo = 10, hi = 50 is pair 50 * 49 / 2 + 10 = 1235 and maps to first + 1,
        // while lo = 48, hi = 50 is pair 1273 and maps to first + 2.
        for (int hi = 1; hi < 96; ++hi)
            for (int lo = 0; lo < hi; ++lo)
                m[std::size_t(ThreatFeatures + hi * (hi - 1) / 2 + lo)] =
                    std::uint16_t(first + (hi < 48 ? 0 : lo < 48 ? 1 : 2));
        return m;
    }();
    return map;
}

// The row count is the largest id in the map plus one, or 0 if no row has a relation. NoRelation
// is a marker and not an id, so it must be left out of the maximum.
int threat_relation_rows() {
    static const int rows = [] {
        const std::vector<std::uint16_t>& map = threat_relation_map();
        int n = 0;
        for (std::uint16_t r : map)
            if (r != NoRelation)
                n = std::max(n, int(r) + 1);
        return n;
    }();
    return rows;
}

// Gives the same relation row to all threats of one block whose target lies at the same offset
// from the attacker. A knight on b1 attacking c3 and one on d4 attacking e6 both have offset (1,
// 2) and share a row if their block is the same. Rows that the loops below do not reach keep
// NoRelation.
const std::vector<std::uint16_t>& threat_relation_map() {
    static const std::vector<std::uint16_t> map = [] {
        std::vector<std::uint16_t> m(ThreatTableRows, NoRelation);
        const std::vector<std::uint16_t>& blockOf = threat_factor_map();
        // White's view with its king on e1 leaves squares and piece codes as
        // they are: its squares are oriented squares and its pieces relative
        // codes (own pieces white), so every row is reached from the attacks
        // of an empty board. Own pawns capture towards higher ranks, the
        // opponent's towards lower ones.
        const Perspective view(White, SqE1);
        std::map<std::array<int, 3>, std::uint16_t> ids;  // (block, file offset, rank offset)
        for (int attacker = 0; attacker < PieceCount; ++attacker)
            for (int target = 0; target < PieceCount; ++target) {
                // Piece codes whose type lies outside the range from Pawn up to, but not
                // including, King are skipped before they can index the attack table.
                const PieceType at = type_of(Piece(attacker)), tt = type_of(Piece(target));
                if (at < Pawn || at >= King || tt < Pawn || tt >= King)
                    continue;
                for (int a = 0; a < 64; ++a) {
                    // Pawns cannot stand on the first or last rank, squares 0..7 and 56..63.
                    if (at == Pawn && (a < 8 || a >= 56))
                        continue;
                    // The pawn entries of the table are indexed by colour, since their direction
                    // depends on it, and the other entries by piece type.
                    const Bitboard attacks = EmptyBoardAttacks[at == Pawn ? int(color_of(Piece(attacker))) : at][a];
                    for (Bitboard b = attacks; b;) {
                        const Square v = pop_lsb(b);
                        const std::uint32_t row = threat_index(view, Piece(attacker), Square(a), Piece(target), v);
                        // An index from NoThreatFeature upwards is not a threat row, so this
                        // attacker and target pair has nothing to map.
                        if (row >= NoThreatFeature)
                            continue;
                        const std::array<int, 3> key = {blockOf[row], file_of(v) - file_of(Square(a)),
                                                        rank_of(v) - rank_of(Square(a))};
                        // The candidate id is the map's size before insertion, and a known key
                        // returns the id it already has. The ids therefore run from 0 without
                        // gaps, in the order the offsets are first met.
                        const auto id = ids.try_emplace(key, std::uint16_t(ids.size())).first->second;
                        m[row] = id;
                    }
                }
            }
        return m;
    }();
    return map;
}

// Writes the set as words joined by plus signs, in the form parse reads, for example
// factor+buckets+threats. The word factor is always there, as the factor rows cannot be switched
// off.
std::string FeatureSet::text() const {
    std::string s = "factor";
    if (residuals)
        s += "+buckets";
    if (threats)
        s += "+threats";
    if (pawnPairs)
        s += "+pairs";
    if (factorStacks)
        s += "+stacks";
    if (relations)
        s += "+relations";
    return s;
}

// Reads the words of text into a local set and copies it to out at the end, so an unknown word
// returns false and leaves out as it was.
bool FeatureSet::parse(const std::string& text, FeatureSet& out) {
    FeatureSet f;
    std::size_t start = 0;
    // The bound includes text.size(), so an empty text or a trailing plus sign yields an empty
    // word, which is rejected. In "factor+pairs" the words end at 6 and 12; start then becomes 13,
    // past the size of 12, and the loop stops.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('+', start), text.size());
        const std::string word = text.substr(start, end - start);
        // Words only switch flags on, so their order and repetition do not matter. The word all
        // covers buckets, threats and pairs; stacks and relations still have to be named.
        if (word == "buckets")
            f.residuals = true;
        else if (word == "threats")
            f.threats = true;
        else if (word == "pairs")
            f.pawnPairs = true;
        else if (word == "stacks")
            f.factorStacks = true;
        else if (word == "relations")
            f.relations = true;
        else if (word == "all")
            f.residuals = f.threats = f.pawnPairs = true;
        else if (word != "factor")
            return false;
        start = end + 1;
    }
    out = f;
    return true;
}

void extract(const Position& pos, const FeatureSet& features, Sample& out) {
    const Color us = pos.side_to_move();
    // Side 0 is always the side to move and side 1 its opponent, whatever their colours. The order
    // carries through to forward, which puts side 0 in the first half of the layer inputs.
    for (int k = 0; k < 2; ++k) {
        const Color p = k == 0 ? us : ~us;
        PerspectiveFeatures& f = out.side[k];
        IndexList<32> psq;
        append_piece_square_features(pos, p, psq);
        f.pieceSquareCount = psq.size;
        std::copy(psq.begin(), psq.end(), f.pieceSquare);
        // The weight set depends on whether the opponent of this perspective has a queen and
        // whether any rook or queen is left on the board, so the two sides of one sample can use
        // different sets.
        f.weightSet = weight_set(pos.count(~p, Queen) > 0, pos.pieces(Rook, Queen) != 0);
        f.threatCount = 0;
        // Threats and pawn pairs come from one call in one list, so they are generated if either
        // is wanted and then filtered by index: rows below NoThreatFeature are threats, the others
        // pawn pairs.
        if (features.threats || features.pawnPairs) {
            IndexList<MaxActiveThreatFeatures> threats;
            append_threat_features(pos, p, threats);
            for (std::uint32_t row : threats)
                if (row < NoThreatFeature ? features.threats : features.pawnPairs)
                    f.threat[f.threatCount++] = row;
        }
    }
    out.bucket = output_bucket(pos);
    // The adjustment terms are stored with the sample so that adjusted can work later without the
    // position.
    const Eval::Adjustment::Terms terms = Eval::Adjustment::terms(pos);
    out.material = terms.material;
    out.scaleMaterial = terms.scaleMaterial;
    out.rule50 = terms.rule50;
}

// ---- row tables -------------------------------------------------------------

RowTable::RowTable(std::size_t rows, bool withMoments) : used(rows, 0), count(rows) {
    // Each table is one block of rows * Width floats, and release computes the same size again
    // from count to unmap it.
    const std::size_t bytes = rows * Width * sizeof(float);
    auto map = [bytes]() {
        // Anonymous pages read as zero and take memory only once touched, so a large table with
        // few rows in use stays cheap, and new rows need no clearing. MAP_NORESERVE asks the
        // kernel not to reserve swap space for the whole range.
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        return static_cast<float*>(p);
    };
    // mmap rejects a length of zero, so a table for a feature that is switched off maps nothing.
    if (rows == 0)
        return;
    values = map();
    if (withMoments) {
        first = map();
        second = map();
    }
}

RowTable::~RowTable() { release(); }

// The assignment releases what the target holds before taking over, so this relies on the pointers
// having null default initialisers.
RowTable::RowTable(RowTable&& other) noexcept { *this = std::move(other); }

RowTable& RowTable::operator=(RowTable&& other) noexcept {
    // Without this test a self-move would unmap the very table it is meant to keep.
    if (this != &other) {
        release();
        used = std::move(other.used);
        // The count must travel with the pointers because it determines the unmapped length. The
        // exchanges leave the source empty, so its destructor unmaps nothing.
        count = std::exchange(other.count, 0);
        values = std::exchange(other.values, nullptr);
        first = std::exchange(other.first, nullptr);
        second = std::exchange(other.second, nullptr);
    }
    return *this;
}

void RowTable::release() {
    const std::size_t bytes = count * Width * sizeof(float);
    for (float* p : {values, first, second})
        if (p)
            munmap(p, bytes);
    values = first = second = nullptr;
    count = 0;
}

// ---- model ------------------------------------------------------------------

Model::Model(const FeatureSet& f, bool withMoments)
    : features(f),
      factor(FactorRows, withMoments),
      residual(f.residuals ? ResidualRows : 0, withMoments),
      threat(f.threats || f.pawnPairs ? ThreatTableRows : 0, withMoments),
      threatFactor(f.threats || f.pawnPairs ? std::size_t(threat_factor_rows()) : 0, withMoments),
      threatRelation(f.relations && f.threats ? std::size_t(threat_relation_rows()) : 0, withMoments) {
    // The combined stacks hold shared plus residual parameters for each bucket and take space only
    // when the stacks are factorised.
    if (f.factorStacks)
        combinedStacks.resize(LayerStacks);
}

void Model::initialise(std::uint64_t seed) {
    // All random values come from one generator in a fixed order, so a seed repeats the same start
    // with the same standard library. Residual and threat rows are not written here: they are zero
    // because a new table is, so this expects a freshly built model.
    std::mt19937_64 rng(seed);
    auto uniform = [&rng](float bound) { return std::uniform_real_distribution<float>(-bound, bound)(rng); };

    // Accumulator elements start inside the clamp's open range, so that every
    // element passes gradient, and the factor rows give each piece a small
    // random direction; residual and threat rows start at zero.
    for (float& b : biases)
        b = 0.5f + uniform(0.05f);
    for (std::size_t r = 0; r < factor.rows(); ++r) {
        for (int j = 0; j < Width; ++j)
            factor.row(r)[j] = uniform(0.05f);
        // These rows are filled directly and not through mark, so the flag is set here.
        factor.used[r] = 1;
    }
    const auto randomStack = [&uniform](LayerStackParams& s) {
        for (auto& row : s.fc0Weights)
            for (float& w : row)
                w = uniform(1.0f / 32.0f);
        for (float& b : s.fc0Biases)
            b = 0;
        for (auto& row : s.fc1Weights)
            for (float& w : row)
                w = uniform(1.0f / 8.0f);
        for (float& b : s.fc1Biases)
            b = 0;
        for (float& w : s.fc2Weights)
            w = uniform(4.0f);
        s.fc2Bias = 0;
    };
    // Factorised stacks start as the shared stack, their residuals at zero.
    for (LayerStackParams& s : stacks) {
        if (features.factorStacks)
            s = LayerStackParams{};
        else
            randomStack(s);
    }
    *sharedStack = LayerStackParams{};
    if (features.factorStacks)
        randomStack(*sharedStack);
    // Until this call quantisedStacks does not reflect the new parameters, and forward would run
    // on old ones.
    refresh_quantised();
}

// Adds k times one stack to another by treating the struct as a flat array of StackFloats floats.
// This holds only while LayerStackParams consists of floats alone, without padding, so a member of
// another type would break it. The two stacks must be different objects.
void add_stack(LayerStackParams& s, const LayerStackParams& a, float k) {
    float* out = reinterpret_cast<float*>(&s);
    const float* in = reinterpret_cast<const float*>(&a);
#pragma omp simd
    for (std::size_t j = 0; j < StackFloats; ++j)
        out[j] += k * in[j];
}

void Model::factorise_stacks() {
    // A second call must do nothing: the stacks already hold residuals, and averaging them again
    // would overwrite the shared stack.
    if (features.factorStacks)
        return;
    // The mean of the stacks becomes the shared stack. shared + (stack - shared)
    // may differ from the stack by a rounding of the float sum, far below the
    // integer scales' half step, so every bucket rounds to the same integers.
    LayerStackParams& shared = *sharedStack;
    shared = LayerStackParams{};
    for (const LayerStackParams& s : stacks)
        add_stack(shared, s, 1.0f / float(LayerStacks));
    // Each bucket keeps only its difference from the mean: where the mean of a weight is 0.3, a
    // bucket that held 0.5 now holds 0.2.
    for (LayerStackParams& s : stacks)
        add_stack(s, shared, -1.0f);
    // The flag and the size must be set first, since refresh_quantised tests the one and writes
    // into the other.
    features.factorStacks = true;
    combinedStacks.resize(LayerStacks);
    refresh_quantised();
}

void quantise_stack(const LayerStackParams& s, QuantisedStack& q, bool rounding) {
    // Scaling is done in double so that a large bias is not rounded before nearbyint sees it.
    // Without rounding the value is neither rounded nor clamped, so weights may then leave the
    // int8 range.
    const auto round = [rounding](double x, double lo, double hi) {
        return rounding ? float(std::clamp(std::nearbyint(x), lo, hi)) : float(x);
    };
    constexpr double I32 = 2147483647.0;
    // These weights are stored by input first, which lets forward and backward skip the whole row
    // of a zero input. The next layer's are stored by output first.
    for (int i = 0; i < Width; ++i)
        for (int o = 0; o < Fc0Outputs; ++o)
            q.fc0Weights[i][o] = round(Fc0WeightScale * double(s.fc0Weights[i][o]), -128, 127);
    for (int o = 0; o < Fc0Outputs; ++o)
        q.fc0Biases[o] = round(Fc0SumScale * double(s.fc0Biases[o]), -I32, I32);
    for (int o = 0; o < Fc1Outputs; ++o) {
        for (int i = 0; i < Fc1Inputs; ++i)
            q.fc1Weights[o][i] = round(Fc1WeightScale * double(s.fc1Weights[o][i]), -128, 127);
        q.fc1Biases[o] = round(Fc1SumScale * double(s.fc1Biases[o]), -I32, I32);
    }
    for (int i = 0; i < Fc2Inputs; ++i)
        q.fc2Weights[i] = round(double(s.fc2Weights[i]) / Fc2WeightUnit, -128, 127);
    // Dividing by OutputScale turns a bias in evaluation units into units of the last layer's sum;
    // forward multiplies that sum back at the end.
    q.fc2Bias = round(double(s.fc2Bias) / OutputScale, -I32, I32);
}

void Model::refresh_quantised(int b) {
    // A negative b rebuilds every bucket, any other value just that one. A change to the shared
    // stack calls for all of them, because each combined stack contains it.
    for (int k = 0; k < LayerStacks; ++k)
        if (b < 0 || b == k) {
            // The sum is formed before quantising, so that shared and residual parts are rounded
            // as one weight.
            if (features.factorStacks) {
                LayerStackParams& c = combinedStacks[std::size_t(k)];
                c = *sharedStack;
                add_stack(c, stacks[std::size_t(k)]);
            }
            quantise_stack(stack(k), quantisedStacks[std::size_t(k)], rounding);
        }
}

// ---- forward ------------------------------------------------------------------

void RoundedThreatRows::refresh(const Model& model, std::size_t begin, std::size_t end) {
    // Only the rows from begin up to, but not including, end are written, so calls on disjoint
    // ranges do not touch each other's output. The rows go stale once a threat, factor or relation
    // row of the model changes.
    static const std::vector<std::uint16_t>& threatMap = threat_factor_map();
    static const std::vector<std::uint16_t>& relationMap = threat_relation_map();
    alignas(64) static const float zeroRow[Width] = {};
    // The same sums as the forward pass below forms, in the same order.
    for (std::size_t r = begin; r < end; ++r) {
        const float* factor = model.threatFactor.row(threatMap[r]);
        // Without relation rows there is no table to read from, hence the separate branch. Float
        // addition is not associative, so another order of the three terms could tip a sum across
        // a rounding boundary and make this table disagree with forward.
        if (model.threatRelation.rows()) {
            const float* relation = relationMap[r] == NoRelation ? zeroRow : model.threatRelation.row(relationMap[r]);
            quantised_rows(weights.data() + r * Width, factor, relation, model.threat.row(r));
        } else {
            quantised_rows(weights.data() + r * Width, factor, model.threat.row(r));
        }
    }
}

float forward(const Model& model, const Sample& s, Activations& a, const RoundedThreatRows* rounded) {
    static const std::vector<std::uint16_t>& threatMap = threat_factor_map();
    static const std::vector<std::uint16_t>& relationMap = threat_relation_map();
    alignas(64) static const float zeroRow[Width] = {};
    // The flag selects between the engine's integer arithmetic and the same computation without
    // its roundings; the buffers and units are the same for both.
    const bool rounding = model.rounding;
    // Accumulators in integer units, exact in float.
    for (int k = 0; k < 2; ++k) {
        const PerspectiveFeatures& f = s.side[k];
        float* acc = a.acc[k];
        for (int j = 0; j < Width; ++j)
            acc[j] = rounding ? quantised_ft_bias(model.biases[std::size_t(j)]) : FtScale * model.biases[std::size_t(j)];
        for (std::uint32_t i = 0; i < f.pieceSquareCount; ++i) {
            // Features equal modulo FactorRows share a factor row, while the residual row is
            // specific to the feature and the weight set. The weight is the sum of the two.
            const std::uint32_t feature = f.pieceSquare[i];
            const float* factor = model.factor.row(feature % FactorRows);
            if (!rounding)
                add_scaled_rows(acc, factor,
                                model.features.residuals
                                    ? model.residual.row(std::size_t(f.weightSet) * PieceSquareFeatures + feature)
                                    : zeroRow);
            else if (model.features.residuals)
                add_quantised_rows(acc, factor,
                                   model.residual.row(std::size_t(f.weightSet) * PieceSquareFeatures + feature));
            else
                add_quantised_row(acc, factor);
        }
        const std::uint16_t* threatFactorOf = threatMap.data();
        // The prepared rows save adding and rounding up to three float rows per threat. They hold
        // rounded weights, so they are of no use when rounding is off.
        if (rounded && rounding) {
            for (std::uint32_t i = 0; i < f.threatCount; ++i)
                add_weights(acc, rounded->row(f.threat[i]));
        } else if (model.threatRelation.rows()) {
            const std::uint16_t* relationOf = relationMap.data();
            for (std::uint32_t i = 0; i < f.threatCount; ++i) {
                const std::uint32_t r = f.threat[i];
                const float* factor = model.threatFactor.row(threatFactorOf[r]);
                // A row without a relation adds zeros, which keeps one loop for both cases.
                const float* relation = relationOf[r] == NoRelation ? zeroRow : model.threatRelation.row(relationOf[r]);
                if (rounding)
                    add_quantised_rows(acc, factor, relation, model.threat.row(r));
                else
                    add_scaled_rows(acc, factor, relation, model.threat.row(r));
            }
        } else {
            for (std::uint32_t i = 0; i < f.threatCount; ++i) {
                const float* factor = model.threatFactor.row(threatFactorOf[f.threat[i]]);
                if (rounding)
                    add_quantised_rows(acc, factor, model.threat.row(f.threat[i]));
                else
                    add_scaled_rows(acc, factor, model.threat.row(f.threat[i]));
            }
        }

        // floor(A x B / 512) of the clamped elements; then back to float units.
        float* in = a.input + k * Half;
#pragma omp simd
        // Element j is multiplied by its partner half an accumulator further on, so Width elements
        // become Half inputs per side. Values 200 and 100 give 20000 / 512 = 39.06, floored to 39;
        // the largest product, 255 * 255 / 512, floors to 127.
        for (int j = 0; j < Half; ++j) {
            const float x = std::clamp(acc[j], 0.0f, 255.0f);
            const float y = std::clamp(acc[j + Half], 0.0f, 255.0f);
            const float product = x * y * (1.0f / 512.0f);
            in[j] = rounding ? std::floor(product) : product;
        }
#pragma omp simd
        // This must follow the products, which need integer units. The backward pass compares
        // these elements with 0 and 1 as the ends of the clamp.
        for (int j = 0; j < Width; ++j)
            acc[j] *= 1.0f / FtScale;
    }
    // The list of nonzero inputs lets both passes leave out inputs that contribute nothing to the
    // first layer. It must be built before the layer sums and stay unchanged until backward has
    // run.
    a.nonZeroCount = 0;
    for (int i = 0; i < Width; ++i)
        if (a.input[i] != 0.0f)
            a.nonZero[a.nonZeroCount++] = std::uint16_t(i);

    // The layers on integers: inputs 0..127, weights and biases rounded.
    const QuantisedStack& q = model.quantisedStacks[std::size_t(s.bucket)];
    float y0[Fc0Outputs];
    std::copy(std::begin(q.fc0Biases), std::end(q.fc0Biases), y0);
    {
        // Four vectors of eight floats hold the sums in registers over all inputs. The literal 4
        // ties this loop to 32 outputs, as do the matching loops in backward.
        __m256 sum[4];
        for (int v = 0; v < 4; ++v)
            sum[v] = _mm256_loadu_ps(y0 + 8 * v);
        for (int n = 0; n < a.nonZeroCount; ++n) {
            const int i = a.nonZero[n];
            const __m256 x = _mm256_set1_ps(a.input[i]);
            const float* w = q.fc0Weights[i];
            for (int v = 0; v < 4; ++v)
                sum[v] = _mm256_fmadd_ps(x, _mm256_loadu_ps(w + 8 * v), sum[v]);
        }
        for (int v = 0; v < 4; ++v)
            _mm256_storeu_ps(y0 + 8 * v, sum[v]);
    }
    float in1[Fc1Inputs];
    for (int o = 0; o < Fc0Outputs; ++o) {
        // The sum is saved in float units before activation because the gradient depends on where
        // it lies relative to the saturation points. In in1 the squares fill the first Fc0Outputs
        // places and the clipped values the next.
        a.z0[o] = y0[o] / Fc0SumScale;
        activate(y0[o], 21, 7, in1[o], in1[Fc0Outputs + o], rounding);
    }
    float y1[Fc1Outputs];
    for (int o = 0; o < Fc1Outputs; ++o) {
        float y = q.fc1Biases[o];
        for (int i = 0; i < Fc1Inputs; ++i)
            y += q.fc1Weights[o][i] * in1[i];
        y1[o] = y;
        a.z1[o] = y / Fc1SumScale;
    }
    float in2[Fc2Inputs];
    // The last layer sees the first layer's activations directly as well as those of the second,
    // so its input is in1 followed by the second layer's squares and clipped values.
    std::copy(in1, in1 + Fc1Inputs, in2);
    for (int o = 0; o < Fc1Outputs; ++o)
        activate(y1[o], 19, 6, in2[Fc1Inputs + o], in2[Fc1Inputs + Fc1Outputs + o], rounding);
    double y2 = q.fc2Bias;
    for (int i = 0; i < Fc2Inputs; ++i)
        y2 += double(q.fc2Weights[i]) * in2[i];
    if (rounding) {
        // The last two first-layer sums bypass the activations and enter the output as a
        // difference. The integer divisions truncate towards zero one after the other: x = 10000
        // gives 96000000 / 16384 = 5859, then 5859 / 16 = 366, and -10000 gives -366.
        const auto x = std::int64_t(y2) + std::int64_t(y0[Fc0Outputs - 2]) - std::int64_t(y0[Fc0Outputs - 1]);
        a.output = float(x * 9600 / 16384 / 16);
    } else {
        a.output = float((y2 + double(y0[Fc0Outputs - 2]) - double(y0[Fc0Outputs - 1])) * OutputScale);
    }

    // Float units for the backward pass.
    for (int i = 0; i < a.nonZeroCount; ++i)
        a.input[a.nonZero[i]] *= 1.0f / 127.0f;
    // The local arrays stay in integer units, which the output above needed; the copies for
    // backward are scaled so that 127 becomes 1.
    for (int i = 0; i < Fc1Inputs; ++i)
        a.in1[i] = in1[i] * (1.0f / 127.0f);
    for (int i = 0; i < Fc2Inputs; ++i)
        a.in2[i] = in2[i] * (1.0f / 127.0f);
    return a.output;
}

double adjusted(double v, const Sample& s, double* derivative) {
    // The engine's evaluation with optimism 0: v + v t / 65536 with
    // t = m n / 512, m and n the material and the value squashed into
    // (-1024, 1024); then the material scaling and the fifty-move damping.
    using namespace Eval::Adjustment;
    const double material = s.material;
    // With material 1024 and v 1024, m and n are both 512, so t is 512 and v grows by 1024 * 512 /
    // 65536 = 8 to 1032. With v = -1024, t is -512 and the result is -1016: material on the same
    // side strengthens the value, on the other side weakens it.
    const double m = material * Squash / (std::abs(material) + Squash);
    const double n = v * Squash / (std::abs(v) + Squash);
    // The derivative of n by v. The absolute value makes one formula serve both signs, and at v =
    // 0 it is 1.
    const double dn = double(Squash) * Squash / ((std::abs(v) + Squash) * (std::abs(v) + Squash));
    const double t = m * n / BlendShift;
    const double v1 = v + v * t / BlendDivisor;
    // The product rule on v + v t / BlendDivisor: t depends on v through n, which gives the last
    // term.
    const double dv1 = 1.0 + t / BlendDivisor + v * (m / BlendShift) * dn / BlendDivisor;
    // The gain does not depend on v, so it multiplies the value and the derivative alike. The
    // derivative pointer may be null when only the value is wanted.
    const double gain = (1.0 + double(s.scaleMaterial) / ScaleDivisor) * (1.0 - double(s.rule50) / Rule50Divisor);
    if (derivative)
        *derivative = dv1 * gain;
    return v1 * gain;
}

// ---- backward -----------------------------------------------------------------

Gradients::Gradients(const Model& model)
    : factor(model.factor.rows(), false),
      residual(model.residual.rows(), false),
      threat(model.threat.rows(), false),
      threatFactor(model.threatFactor.rows(), false),
      threatRelation(model.threatRelation.rows(), false) {}

void backward(const Model& model, const Sample& s, const Activations& a, float dOutput, Gradients& g) {
    // Gradients are taken at the float weights although forward used rounded ones, so rounding is
    // treated as if it passed changes straight through. dOutput is the loss gradient by a.output,
    // and a must come from forward on the same model and sample. Everything is added to g, which
    // lets many samples accumulate.
    const LayerStackParams& st = model.stack(s.bucket);
    LayerStackParams& gs = g.stacks[std::size_t(s.bucket)];
    g.stackTouched[std::size_t(s.bucket)] = 1;

    // fc2 and the skip term.
    float dIn2[Fc2Inputs];
    for (int i = 0; i < Fc2Inputs; ++i) {
        gs.fc2Weights[i] += dOutput * a.in2[i];
        dIn2[i] = dOutput * st.fc2Weights[i];
    }
    // The bias is divided by OutputScale when quantised and multiplied by it in the output, so its
    // gradient is dOutput itself.
    gs.fc2Bias += dOutput;

    // fc1.
    float dIn1[Fc1Inputs];
    // The second layer's inputs also feed the last layer directly, so their gradient starts with
    // that part and the path through the second layer is added to it.
    std::copy(dIn2, dIn2 + Fc1Inputs, dIn1);
    for (int o = 0; o < Fc1Outputs; ++o) {
        const float z = a.z1[o];
        float dz = 0;
        // Each activation passes gradient only while it is not saturated. At z = -0.5 the square
        // contributes and the clip does not; at z = 2 both are flat and the output is skipped.
        if (SquareGain * z * z < 1.0f)
            dz += dIn2[Fc1Inputs + o] * 2.0f * SquareGain * z;
        if (z > 0.0f && z < 1.0f)
            dz += dIn2[Fc1Inputs + Fc1Outputs + o];
        if (dz == 0.0f)
            continue;
        gs.fc1Biases[o] += dz;
        for (int i = 0; i < Fc1Inputs; ++i) {
            gs.fc1Weights[o][i] += dz * a.in1[i];
            dIn1[i] += dz * st.fc1Weights[o][i];
        }
    }

    // fc0.
    float dz0[Fc0Outputs];
    for (int o = 0; o < Fc0Outputs; ++o) {
        const float z = a.z0[o];
        float dz = 0;
        if (SquareGain * z * z < 1.0f)
            dz += dIn1[o] * 2.0f * SquareGain * z;
        if (z > 0.0f && z < 1.0f)
            dz += dIn1[Fc0Outputs + o];
        dz0[o] = dz;
    }
    // The skip term reaches these two sums even where their activations are saturated. It has to
    // be added before the biases and weights below use dz0.
    dz0[Fc0Outputs - 2] += dOutput * SkipWeight;
    dz0[Fc0Outputs - 1] -= dOutput * SkipWeight;
    for (int o = 0; o < Fc0Outputs; ++o)
        gs.fc0Biases[o] += dz0[o];

    // A zero input has both factors' gradients zero: one factor is clamped at
    // 0 and the other is multiplied by it.
    alignas(64) float dAcc[2][Width] = {};
    __m256 dz[4];
    for (int v = 0; v < 4; ++v)
        dz[v] = _mm256_loadu_ps(dz0 + 8 * v);
    // Each input's weight gradients and its own gradient are formed in one pass over its row: the
    // first is x times dz, the second the dot product of the weights with dz.
    for (int n = 0; n < a.nonZeroCount; ++n) {
        const int i = a.nonZero[n];
        const float x = a.input[i];
        float* gw = gs.fc0Weights[i];
        const float* w = st.fc0Weights[i];
        const __m256 xv = _mm256_set1_ps(x);
        __m256 dot = _mm256_setzero_ps();
        for (int v = 0; v < 4; ++v) {
            _mm256_storeu_ps(gw + 8 * v, _mm256_fmadd_ps(xv, dz[v], _mm256_loadu_ps(gw + 8 * v)));
            dot = _mm256_fmadd_ps(_mm256_loadu_ps(w + 8 * v), dz[v], dot);
        }
        // Adds up the eight lanes of the dot product by halving: eight to four, four to two, two
        // to one.
        const __m128 half = _mm_add_ps(_mm256_castps256_ps128(dot), _mm256_extractf128_ps(dot, 1));
        const __m128 quarter = _mm_add_ps(half, _mm_movehl_ps(half, half));
        const float dx = _mm_cvtss_f32(_mm_add_ss(quarter, _mm_movehdup_ps(quarter)));
        // Undoes the input layout of forward: input Half + 3 is element 3 of side 1, formed from
        // accumulator elements 3 and Half + 3.
        const int k = i / Half, j = i % Half;
        const float p = a.acc[k][j], q = a.acc[k][j + Half];
        const float cp = std::clamp(p, 0.0f, 1.0f), cq = std::clamp(q, 0.0f, 1.0f);
        // The gradient of a product by one factor is the other factor. Only the upper end needs
        // testing, as a nonzero input means both factors are above 0. Plain assignment is enough
        // because each accumulator element feeds exactly one input.
        if (p < 1.0f)
            dAcc[k][j] = dx * cq;
        if (q < 1.0f)
            dAcc[k][j + Half] = dx * cp;
    }

    // Feature rows.
    for (int k = 0; k < 2; ++k) {
        const PerspectiveFeatures& f = s.side[k];
        const float* d = dAcc[k];
        // Both sides start from the same biases, so both gradients are added to them.
        add_row(g.biases.data(), d);
        // With residual rows, a factor row's gradient is the sum of those of
        // the residual rows sharing it; the optimiser forms it once per batch.
        for (std::uint32_t i = 0; i < f.pieceSquareCount; ++i) {
            const std::uint32_t feature = f.pieceSquare[i];
            if (model.features.residuals) {
                // The index must match the one in forward, or the gradient would go to a row that
                // did not take part.
                const std::uint32_t rr = std::uint32_t(f.weightSet) * PieceSquareFeatures + feature;
                mark(g.residual, g.touchedResidual, rr);
                add_row(g.residual.row(rr), d);
            } else {
                const std::uint32_t fr = feature % FactorRows;
                mark(g.factor, g.touchedFactor, fr);
                add_row(g.factor.row(fr), d);
            }
        }
        // Threat rows likewise: the optimiser sums them into their factor rows.
        for (std::uint32_t i = 0; i < f.threatCount; ++i) {
            mark(g.threat, g.touchedThreat, f.threat[i]);
            add_row(g.threat.row(f.threat[i]), d);
        }
    }
}

void fold_factor_gradients(const Model& model, Gradients& g) {
    // Completes the gradients of a batch after its backward calls. Each shared row is a term in
    // the weight of every row mapped to it, so its gradient is the sum of theirs. Calling this
    // twice on the same gradients would add those sums again.
    static const std::vector<std::uint16_t>& threatMap = threat_factor_map();
    static const std::vector<std::uint16_t>& relationMap = threat_relation_map();
    if (model.features.residuals)
        for (std::uint32_t r : g.touchedResidual) {
            // Taking the residual index modulo FactorRows gives the feature's factor row only if
            // PieceSquareFeatures is a multiple of FactorRows, so that the weight set drops out.
            const std::uint32_t f = r % FactorRows;
            mark(g.factor, g.touchedFactor, f);
            add_row(g.factor.row(f), g.residual.row(r));
        }
    for (std::uint32_t r : g.touchedThreat) {
        const std::uint32_t f = threatMap[r];
        mark(g.threatFactor, g.touchedThreatFactor, f);
        add_row(g.threatFactor.row(f), g.threat.row(r));
        // The same threat gradient goes to the relation row as well as the factor row, since both
        // are added into the weight with factor 1.
        if (model.threatRelation.rows() && relationMap[r] != NoRelation) {
            mark(g.threatRelation, g.touchedThreatRelation, relationMap[r]);
            add_row(g.threatRelation.row(relationMap[r]), g.threat.row(r));
        }
    }
    // Every bucket's stack is shared plus residual, so the shared stack collects the gradients of
    // the buckets in use. Untouched ones are skipped, and the flag stays as it was if there were
    // none.
    if (model.features.factorStacks)
        for (int b = 0; b < LayerStacks; ++b)
            if (g.stackTouched[std::size_t(b)]) {
                add_stack(*g.sharedStack, g.stacks[std::size_t(b)]);
                g.sharedStackTouched = true;
            }
}

}  // namespace Brennvik::Trainer
