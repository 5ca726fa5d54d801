// The float model the trainer optimises: the engine's network in floating
// point, with the same features, the same layer stacks and the scales implied
// by the engine's integer arithmetic, so that its forward pass predicts the
// integer evaluation of the exported network.
//
// Float meaning of the integer stages (integer = float x scale):
//   feature-transformer weights and biases, accumulators    x 255
//   transformed input  a x b, a and b clamped to [0, 1]      x 127
//   fc0 weights x 128, sums x 16,256; fc1 weights x 64, sums x 8,128
//   activations: clipped = clamp(z, 0, 1), squared = min(z^2 x 126.0078/127, 1)
//   output (internal units) = fc2 + 595.3125 x (z0[30] - z0[31]), fc2 weights
//   in internal units per activation = 4.6509 x integer weight.
//
// Piece-square weights are factorised: the row of a piece on a square for a
// king bucket and weight set is a shared factor row (piece slot and square,
// 704 rows) plus that row's own residual. The factor makes a small data set
// train every bucket at once; the residuals are trained only when enabled.
//
// Threat and pawn-pair rows are factorised the same way: each threat row is
// the factor row of its (attacker piece, target piece) block plus its own
// residual, and each pawn-pair row the factor row of its pawns' colours
// (both own, one each, both the opponent's) plus its residual. A factor row
// learns what every square pair of its block has in common from all of them.
//
// Threat rows can have a middle factor too ("relations"): one shared row per
// attacker piece, attacked piece and relation of their squares, added to the
// block's factor row and the threat row's residual, the three rounded as one
// weight. The relation is the offset (file difference, rank difference) from
// the attacker's square to the attacked square, both read through the
// perspective's orientation as the feature index reads them (the
// perspective's king on files e to h, its pawns advancing towards higher
// ranks). So "own knight attacks their rook two files towards the a-file and
// one rank up" is one row, learnt from every square pair it occurs on, where
// a threat row sees few positions. Pawn-pair rows have no relation row. The
// export sums the three into each row of the network.
//
// Layer stacks can be factorised too ("stacks"): each output bucket's stack is
// a shared stack plus the bucket's own residual stack, rounded as one. The
// shared stack learns from every position, so buckets that see few positions
// start from what all of them have in common; the export writes the sums.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/position.h"
#include "eval/feature_index.h"
#include "eval/features.h"

namespace Brennvik::Trainer {

using namespace Eval::NNUE;

inline constexpr int Width = TransformedWidth;
inline constexpr int Half = HalfWidth;
inline constexpr int FactorRows = PieceSquareSlots * 64;
inline constexpr int ResidualRows = WeightSets * PieceSquareFeatures;
inline constexpr int PawnPairFactorRows = 3;

// Rows of the threat factor: one per threat block, then the pawn-pair rows.
int threat_factor_rows();
// The threat factor row of each row of the joint threat/pawn-pair table.
const std::vector<std::uint16_t>& threat_factor_map();

// Rows of the relation factor: one per (threat block, square offset) that
// occurs on an empty board.
inline constexpr std::uint16_t NoRelation = 0xFFFF;
int threat_relation_rows();
// The relation row of each row of the joint table; NoRelation for pawn pairs
// and for the rows no attack uses (of two pieces of one type only the attack
// from the higher square is a feature, but their blocks number both).
const std::vector<std::uint16_t>& threat_relation_map();

// Integer scales of the engine's arithmetic.
inline constexpr float FtScale = 255.0f;
inline constexpr float Fc0WeightScale = 128.0f;
inline constexpr float Fc0SumScale = 16256.0f;  // 128 x 127
inline constexpr float Fc1WeightScale = 64.0f;
inline constexpr float Fc1SumScale = 8128.0f;  // 64 x 127
// Internal units per unit of the output's integer sum: 9600 / 16384 / 16.
inline constexpr double OutputScale = 9600.0 / 16384.0 / 16.0;
inline constexpr float SkipWeight = float(Fc0SumScale * OutputScale);       // 595.3125
inline constexpr float Fc2WeightUnit = float(127.0 * OutputScale);          // 4.6509
// (z x 16256)^2 >> 21 and (z x 8128)^2 >> 19 are both 126.0078 z^2 of 127.
inline constexpr float SquareGain = float(16256.0 * 16256.0 / 2097152.0 / 127.0);

// Quantisable ranges of the float parameters.
inline constexpr float FtWeightMin = -128.0f / FtScale, FtWeightMax = 127.0f / FtScale;
inline constexpr float Fc0WeightMin = -128.0f / Fc0WeightScale, Fc0WeightMax = 127.0f / Fc0WeightScale;
inline constexpr float Fc1WeightMin = -128.0f / Fc1WeightScale, Fc1WeightMax = 127.0f / Fc1WeightScale;
inline constexpr float Fc2WeightMin = -128.0f * Fc2WeightUnit, Fc2WeightMax = 127.0f * Fc2WeightUnit;

// Which input groups the model trains. Factor rows are always trained.
struct FeatureSet {
    bool residuals = false;  // per king bucket and weight set piece-square rows
    bool threats = false;
    bool pawnPairs = false;
    bool factorStacks = false;  // a shared layer stack plus a residual per output bucket
    bool relations = false;     // threat rows share a row per block and square offset

    [[nodiscard]] std::string text() const;
    static bool parse(const std::string& text, FeatureSet& out);
};

// The active features of one position from one perspective, as rows of the
// model's tables.
struct PerspectiveFeatures {
    std::uint32_t pieceSquareCount = 0;
    std::uint32_t threatCount = 0;
    std::uint32_t pieceSquare[32];  // feature 0..22,527 within the weight set
    std::uint32_t threat[MaxActiveThreatFeatures];  // rows of the joint threat/pawn-pair table
    int weightSet = 0;
};

// What the loss needs besides the prediction: the position's material terms
// of the engine's evaluation adjustments, and the targets.
struct Sample {
    PerspectiveFeatures side[2];  // [0] the side to move, [1] the other side
    int bucket = 0;
    // Evaluation adjustment terms: material balance (side to move's view),
    // 521 x pawns + non-pawn material of both sides, fifty-move counter.
    int material = 0;
    int scaleMaterial = 0;
    int rule50 = 0;
    float score = 0;   // search score, internal units, side to move's view
    float result = 0;  // 0 loss, 0.5 draw, 1 win
};

// Fills the features of pos as the engine computes them; groups the feature
// set leaves out are dropped.
void extract(const Position& pos, const FeatureSet& features, Sample& out);

// One table of rows of Width floats: parameters and the two Adam moments,
// allocated zero-filled and touched only where used, so untrained tables cost
// nothing.
class RowTable {
public:
    RowTable() = default;
    RowTable(std::size_t rows, bool withMoments);
    ~RowTable();
    RowTable(const RowTable&) = delete;
    RowTable& operator=(const RowTable&) = delete;
    RowTable(RowTable&& other) noexcept;
    RowTable& operator=(RowTable&& other) noexcept;

    [[nodiscard]] std::size_t rows() const { return count; }
    float* row(std::size_t r) { return values + r * Width; }
    [[nodiscard]] const float* row(std::size_t r) const { return values + r * Width; }
    float* m(std::size_t r) { return first + r * Width; }
    float* v(std::size_t r) { return second + r * Width; }
    [[nodiscard]] bool has_moments() const { return first != nullptr; }
    // Rows ever changed by training (or set by a checkpoint).
    std::vector<std::uint8_t> used;

private:
    void release();
    std::size_t count = 0;
    float* values = nullptr;
    float* first = nullptr;
    float* second = nullptr;
};

// fc0 weights are stored input by input (the transformed input is sparse: a
// zero input costs nothing forward or backward); the other layers output by
// output.
struct LayerStackParams {
    float fc0Weights[Width][Fc0Outputs];
    float fc0Biases[Fc0Outputs];
    float fc1Weights[Fc1Outputs][Fc1Inputs];
    float fc1Biases[Fc1Outputs];
    float fc2Weights[Fc2Inputs];
    float fc2Bias;
};
inline constexpr std::size_t StackFloats = sizeof(LayerStackParams) / sizeof(float);
static_assert(sizeof(LayerStackParams) % sizeof(float) == 0);

// Rounding to the network file's integers; export and the forward pass share
// it, so the forward pass computes exactly what the engine computes.
inline float quantised_ft_weight(float w) {
    return std::clamp(std::nearbyint(FtScale * w), -128.0f, 127.0f);
}
inline float quantised_ft_bias(float b) {
    return std::clamp(std::nearbyint(FtScale * b), -32768.0f, 32767.0f);
}

// A layer stack rounded to the network's integers (held as floats, which
// represent every sum of the layers exactly).
struct QuantisedStack {
    float fc0Weights[Width][Fc0Outputs];
    float fc0Biases[Fc0Outputs];
    float fc1Weights[Fc1Outputs][Fc1Inputs];
    float fc1Biases[Fc1Outputs];
    float fc2Weights[Fc2Inputs];
    float fc2Bias;
};
// With round false the stack is only scaled to integer units, not rounded
// (the model without its roundings, for checking gradients).
void quantise_stack(const LayerStackParams& s, QuantisedStack& q, bool round = true);

// The model's parameters.
struct Model {
    explicit Model(const FeatureSet& features, bool withMoments = true);

    FeatureSet features;
    std::vector<float> biases = std::vector<float>(Width);
    RowTable factor;    // FactorRows
    RowTable residual;  // ResidualRows (empty unless features.residuals)
    RowTable threat;    // ThreatTableRows (empty unless threats or pawn pairs): residuals
    RowTable threatFactor;  // threat_factor_rows() (empty when threat is)
    RowTable threatRelation;  // threat_relation_rows() (empty unless features.relations and threat rows)
    // Per output bucket: the whole stack, or with features.factorStacks the
    // bucket's residual added to sharedStack.
    std::vector<LayerStackParams> stacks = std::vector<LayerStackParams>(LayerStacks);
    std::unique_ptr<LayerStackParams> sharedStack = std::make_unique<LayerStackParams>();  // zero unless factorised
    // With features.factorStacks: shared + residual of each bucket.
    std::vector<LayerStackParams> combinedStacks;

    // The stacks as the forward pass uses them: rounded like the export.
    std::vector<QuantisedStack> quantisedStacks = std::vector<QuantisedStack>(LayerStacks);

    // False: the forward pass rounds nothing (weights, transformed inputs,
    // activations, output), computing the function whose gradient the
    // backward pass takes. Only for checking gradients; call
    // refresh_quantised after changing it.
    bool rounding = true;

    // The stack output bucket b evaluates with (shared + residual when factorised).
    [[nodiscard]] const LayerStackParams& stack(int b) const {
        return features.factorStacks ? combinedStacks[std::size_t(b)] : stacks[std::size_t(b)];
    }

    // Random initial parameters from a seed.
    void initialise(std::uint64_t seed);
    // Rounds stack b (all stacks with -1) again after its parameters changed.
    // A change of the shared stack needs all of them.
    void refresh_quantised(int b = -1);
    // Turns whole stacks into the shared stack (their mean) plus residuals,
    // without changing what any bucket evaluates to; sets features.factorStacks.
    void factorise_stacks();
};

// Intermediate values of one forward pass, kept for the backward pass.
struct Activations {
    alignas(64) float acc[2][Width];
    alignas(64) float input[Width];  // transformed input, [0, 1]
    std::uint16_t nonZero[Width];    // indices of the non-zero inputs
    int nonZeroCount = 0;
    float z0[Fc0Outputs];
    float in1[Fc1Inputs];  // squared, clipped of fc0
    float z1[Fc1Outputs];
    float in2[Fc2Inputs];  // squared, clipped of fc0, then of fc1
    float output = 0;      // network output, internal units
};

// s += k x a, element by element.
void add_stack(LayerStackParams& s, const LayerStackParams& a, float k = 1.0f);

// The rows of the joint threat/pawn-pair table as the forward pass adds them:
// shared rows and residual rounded as one weight, the network's int8 weights.
// A batch adds each row many times, and three float rows (factor, relation,
// residual) are twelve times the bytes of one int8 row, so training rounds
// every row once after each step (refresh) and the forward pass reads them
// from here. The weights are those the forward pass rounds itself, so the
// output is the same; only the sign of a zero is lost, and an accumulator
// element that is zero passes nothing on.
class RoundedThreatRows {
public:
    explicit RoundedThreatRows(const Model& model)
        : count(model.threat.rows()), weights(count * std::size_t(Width)) {}
    // Rounds rows [begin, end) of the model's current parameters.
    void refresh(const Model& model, std::size_t begin, std::size_t end);
    [[nodiscard]] std::size_t rows() const { return count; }
    [[nodiscard]] const std::int8_t* row(std::size_t r) const { return weights.data() + r * Width; }

private:
    std::size_t count;
    std::vector<std::int8_t> weights;
};

// Forward pass; returns the network output in internal units (the engine's
// network value before its evaluation adjustments). Weights are rounded as
// the export rounds them and every stage rounds as the engine's integer
// arithmetic does, so the value is the exported network's; the backward pass
// treats each rounding as the identity. With rounded, the threat rows come
// from it (refreshed since the model last changed) instead of being rounded here.
float forward(const Model& model, const Sample& s, Activations& a, const RoundedThreatRows* rounded = nullptr);

// The engine's evaluation adjustments (optimism 0) applied to a network
// output, and the derivative of the result with respect to it.
// The terms are those of Eval::adjust_network_score, which this follows in
// real numbers (its integer divisions truncate).
double adjusted(double v, const Sample& s, double* derivative);

// Gradients of one thread: dense tables the size of the model's row tables,
// with the rows this thread touched since the last clear.
struct Gradients {
    explicit Gradients(const Model& model);
    std::vector<float> biases = std::vector<float>(Width);
    RowTable factor, residual, threat, threatFactor, threatRelation;
    std::vector<std::uint32_t> touchedFactor, touchedResidual, touchedThreat, touchedThreatFactor,
        touchedThreatRelation;
    std::vector<LayerStackParams> stacks = std::vector<LayerStackParams>(LayerStacks);
    std::vector<std::uint8_t> stackTouched = std::vector<std::uint8_t>(LayerStacks);
    std::unique_ptr<LayerStackParams> sharedStack = std::make_unique<LayerStackParams>();
    bool sharedStackTouched = false;
};

// Adds the gradient of the loss for one sample, given dLoss/dOutput. For
// factorised tables it fills the residual rows (and the bucket stacks) only;
// fold_factor_gradients adds them up into the shared rows.
void backward(const Model& model, const Sample& s, const Activations& a, float dOutput, Gradients& g);

// The gradients of the shared rows of the factorised tables (piece-square
// factor with residuals, threat factor and relation rows, shared stack): each is the sum of the
// gradients of the rows sharing it, as the forward pass adds it to each.
// Adds the touched residual rows' gradients to their shared rows, marking
// those rows touched.
void fold_factor_gradients(const Model& model, Gradients& g);

}  // namespace Brennvik::Trainer
