#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "eval/inference.h"
#include "eval/network.h"
#include "eval_fixture.h"

using namespace Brennvik;
using namespace Brennvik::Eval::NNUE;

namespace {

class InferenceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { BoardTest::init_tables(); }
};

struct alignas(64) Accumulators {
    std::int16_t us[TransformedWidth];
    std::int16_t them[TransformedWidth];
};

// Accumulator values mostly around the active range 0..255, some far outside.
void random_accumulators(Accumulators& acc, std::mt19937& rng, double zeroShare) {
    std::uniform_int_distribution<int> near(-40, 300), far(-32768, 32767);
    std::uniform_real_distribution<double> chance(0, 1);
    for (std::int16_t* side : {acc.us, acc.them})
        for (int j = 0; j < TransformedWidth; ++j) {
            const double c = chance(rng);
            side[j] = std::int16_t(c < zeroShare ? 0 : c < 0.95 ? near(rng) : far(rng));
        }
}

// A layer stack with weights of the given size; larger ones drive the
// activations into saturation.
void random_stack(LayerStackParams& stack, std::mt19937& rng, int weightRange, int biasRange) {
    std::uniform_int_distribution<int> w(-weightRange, weightRange), b(-biasRange, biasRange);
    for (auto& v : stack.fc0Biases) v = b(rng);
    for (auto& v : stack.fc0Weights) v = std::int8_t(w(rng));
    for (auto& v : stack.fc1Biases) v = b(rng);
    for (auto& v : stack.fc1Weights) v = std::int8_t(w(rng));
    stack.fc2Bias = b(rng);
    for (auto& v : stack.fc2Weights) v = std::int8_t(w(rng));
}

}  // namespace

TEST_F(InferenceTest, VectorTransformEqualsScalar) {
    std::mt19937 rng(1);
    auto acc = std::make_unique<Accumulators>();
    for (double zeroShare : {0.0, 0.5, 0.97}) {
        for (int round = 0; round < 50; ++round) {
            random_accumulators(*acc, rng, zeroShare);
            TransformedInput vec, scalar;
            transform(acc->us, acc->them, vec);
            Scalar::transform(acc->us, acc->them, scalar);
            ASSERT_EQ(std::memcmp(vec.bytes, scalar.bytes, sizeof(vec.bytes)), 0);
            for (int w = 0; w < 4; ++w)
                ASSERT_EQ(vec.nonZeroGroups[w], scalar.nonZeroGroups[w]);
        }
    }
}

// The transform's element pairing: element j of each half with j + 512, in
// the network's element order.
TEST_F(InferenceTest, TransformEdgeValues) {
    auto acc = std::make_unique<Accumulators>();
    std::memset(acc.get(), 0, sizeof(Accumulators));
    const struct {
        int j;
        std::int16_t a, b;
        std::uint8_t expected;
    } cases[] = {
        {0, 255, 255, 127}, {1, 300, 1000, 127}, {2, 0, 255, 0},       {3, -5, 255, 0},
        {4, 255, -1, 0},    {5, 128, 4, 1},      {6, 100, 100, 19},    {511, 255, 2, 0},
    };
    for (const auto& c : cases) {
        acc->them[bias_position(c.j)] = c.a;
        acc->them[bias_position(c.j + HalfWidth)] = c.b;
    }
    TransformedInput out;
    transform(acc->us, acc->them, out);
    for (const auto& c : cases)
        EXPECT_EQ(out.bytes[HalfWidth + c.j], c.expected) << c.j;
    for (int j = 0; j < HalfWidth; ++j)
        EXPECT_EQ(out.bytes[j], 0);
    // Groups 128 (bytes 512..515) and 129 are non-zero; group 255 (only a
    // zero at 1023) is not.
    EXPECT_EQ(out.nonZeroGroups[0] | out.nonZeroGroups[1], 0u);
    EXPECT_EQ(out.nonZeroGroups[2], 0b11u);
    EXPECT_EQ(out.nonZeroGroups[3], 0u);
}

TEST_F(InferenceTest, VectorLayersEqualScalarOnRandomStacks) {
    std::mt19937 rng(2);
    auto stack = std::make_unique<LayerStackParams>();
    auto acc = std::make_unique<Accumulators>();
    const struct {
        int weightRange, biasRange;
        double zeroShare;
    } kinds[] = {{4, 2000, 0.3}, {30, 20000, 0.0}, {128, 100000, 0.9}, {128, 0, 0.999}};
    for (const auto& k : kinds)
        for (int round = 0; round < 20; ++round) {
            random_stack(*stack, rng, k.weightRange, k.biasRange);
            for (int input = 0; input < 5; ++input) {
                random_accumulators(*acc, rng, k.zeroShare);
                TransformedInput in;
                transform(acc->us, acc->them, in);
                ASSERT_EQ(propagate(in, *stack), Scalar::propagate(in, *stack))
                    << "weights " << k.weightRange << " round " << round;
            }
        }
}

// With every weight zero the output is the scaled difference of the last two
// fc0 biases plus the fc2 bias; single fc2 weights expose one activation.
TEST_F(InferenceTest, OutputScalingAndSaturation) {
    auto stack = std::make_unique<LayerStackParams>();
    TransformedInput in{};
    const struct {
        std::int32_t y30, y31, fc2Bias;
        int expected;
    } outputs[] = {
        {-1, 0, 0, 0},          // -9600 / 16384 truncates to 0
        {0, 28, 0, -1},         // -16 / 16
        {0, 0, 28, 1},          // 16 / 16
        {40000, 0, 0, 1464},    // the skip sum is taken before any narrowing
        {-40000, 0, 0, -1464},
    };
    for (const auto& o : outputs) {
        std::memset(stack.get(), 0, sizeof(LayerStackParams));
        stack->fc0Biases[30] = o.y30;
        stack->fc0Biases[31] = o.y31;
        stack->fc2Bias = o.fc2Bias;
        EXPECT_EQ(propagate(in, *stack), o.expected) << o.y30 << " " << o.y31 << " " << o.fc2Bias;
        EXPECT_EQ(Scalar::propagate(in, *stack), o.expected);
    }

    // One fc0 output through one activation, read by fc2 with weight 100:
    // the output is (100 * activation * 9600 / 16384) / 16.
    const struct {
        int fc2Input;  // 0..31 squared, 32..63 clipped activation of fc0 output 0
        std::int32_t y0;
        int expected;
    } activations[] = {
        {0, 40000, 465},  // saturates to 32,767 first: min(127, 32767^2 >> 21) = 127
        {32, 40000, 465}, // min(127, 32767 >> 7) = 127
        {32, 640, 18},    // 640 >> 7 = 5
        {32, -3000, 0},   // negative sums clip to 0
        {0, -3000, 14},   // 9,000,000 >> 21 = 4: the square keeps the size
        {0, 1448, 0},     // 1448^2 is just below 2^21
        {0, 1449, 3},
    };
    for (const auto& a : activations) {
        std::memset(stack.get(), 0, sizeof(LayerStackParams));
        stack->fc0Biases[0] = a.y0;
        stack->fc2Weights[a.fc2Input] = 100;
        EXPECT_EQ(propagate(in, *stack), a.expected) << a.fc2Input << " " << a.y0;
        EXPECT_EQ(Scalar::propagate(in, *stack), a.expected) << a.fc2Input << " " << a.y0;
    }

    std::memset(stack.get(), 0, sizeof(LayerStackParams));
    stack->fc0Biases[3] = 40000;
    // fc1 output 5 reads c0[3] (input 35) with weight 127: 127 * 127 = 16,129,
    // s1 = min(127, 16129^2 >> 19) = 127 read by fc2 input 64 + 5.
    stack->fc2Weights[3] = 0;
    stack->fc1Weights[grouped_weight_position(Fc1Outputs, 5, 35)] = 127;
    stack->fc2Weights[64 + 5] = 100;
    EXPECT_EQ(propagate(in, *stack), 465);
    EXPECT_EQ(Scalar::propagate(in, *stack), 465);
}

// Layer sums of a hostile but loadable network overflow 32 bits; they wrap in both
// forms (the sanitizer build checks the scalar form has no signed overflow).
TEST_F(InferenceTest, ExtremeNetworksWrapTheLayerSums) {
    auto stack = std::make_unique<LayerStackParams>();
    auto acc = std::make_unique<Accumulators>();
    for (auto& v : acc->us) v = 255;
    for (auto& v : acc->them) v = 255;
    TransformedInput in;
    transform(acc->us, acc->them, in);  // every input 127

    // Weights 127 and biases at INT32_MAX: each fc0 sum is INT32_MAX + 1024 * 127 * 127,
    // which wraps to -2,130,967,553 and saturates the squares; fc2 wraps to
    // -2,146,451,393, and the skip difference is 0.
    for (auto& v : stack->fc0Biases) v = INT32_MAX;
    for (auto& v : stack->fc0Weights) v = 127;
    for (auto& v : stack->fc1Biases) v = INT32_MAX;
    for (auto& v : stack->fc1Weights) v = 127;
    stack->fc2Bias = INT32_MAX;
    for (auto& v : stack->fc2Weights) v = 127;
    EXPECT_EQ(propagate(in, *stack), -78605397);
    EXPECT_EQ(Scalar::propagate(in, *stack), -78605397);

    // The other extreme, and mixed signs that overflow both ways.
    for (auto& v : stack->fc0Biases) v = INT32_MIN;
    for (auto& v : stack->fc0Weights) v = -128;
    for (auto& v : stack->fc1Biases) v = INT32_MIN;
    for (auto& v : stack->fc1Weights) v = -128;
    stack->fc2Bias = INT32_MIN;
    for (auto& v : stack->fc2Weights) v = -128;
    EXPECT_EQ(propagate(in, *stack), Scalar::propagate(in, *stack));
    stack->fc0Biases[30] = INT32_MAX;
    stack->fc2Bias = INT32_MAX;
    for (int i = 0; i < Fc2Inputs; i += 2) stack->fc2Weights[i] = 127;
    EXPECT_EQ(propagate(in, *stack), Scalar::propagate(in, *stack));
}

TEST_F(InferenceTest, OutputBuckets) {
    const struct {
        const char* fen;
        int bucket;
    } cases[] = {
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 31},
        {"4k3/8/8/8/8/8/8/4K3 w - - 0 1", 0},
        {"4k3/8/8/8/8/8/8/3QK3 w - - 0 1", 2},
        {"4k3/8/8/8/8/8/8/3QK3 b - - 0 1", 1},
        {"4k3/8/8/8/8/8/8/2RQK3 b - - 0 1", 1},
        {"4k3/8/8/8/8/8/1P6/2RQK3 b - - 0 1", 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(output_bucket(BoardTest::Game(c.fen).pos), c.bucket) << c.fen;
}
