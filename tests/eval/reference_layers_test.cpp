/*
 * Checks the reference layers against results worked out by hand: bucket choice, the transform of
 * the two accumulators, and the propagation through fc0, fc1 and fc2. The propagation tests start
 * from an all-zero stack and set a few biases or weights, so that one known path makes up the
 * output.
 */
#include <gtest/gtest.h>

#include <memory>

#include "eval/reference_layers.h"

using namespace Brennvik::Eval::NNUE;

namespace {

TEST(ReferenceLayers, OutputBucket) {
    // The results fit (count - 1) / 4 * 4, plus 2 for the first flag and 1 for the second: 32
    // pieces give 28 + 2 + 1 = 31.
    EXPECT_EQ(Reference::output_bucket(32, true, true), 31);
    EXPECT_EQ(Reference::output_bucket(2, false, false), 0);
    EXPECT_EQ(Reference::output_bucket(3, true, false), 2);
    EXPECT_EQ(Reference::output_bucket(3, false, true), 1);
    EXPECT_EQ(Reference::output_bucket(5, false, false), 4);
}

TEST(ReferenceLayers, Transform) {
    std::int16_t us[TransformedWidth] = {}, them[TransformedWidth] = {};
    us[0] = 255, us[512] = 255;     // 255 * 255 / 512
    us[1] = 300, us[513] = 1000;    // clamped to 255 each
    us[2] = -5, us[514] = 255;      // at or below 0 gives 0
    us[3] = 200, us[515] = -1;
    us[4] = 7, us[516] = 255;       // 7 * 255 / 512 = 3.48, rounded down
    them[0] = 101, them[512] = 255; // odd 2k + 1 times 255 gives k
    std::uint8_t out[TransformedWidth];
    Reference::transform(us, them, out);
    EXPECT_EQ(out[0], 127);
    EXPECT_EQ(out[1], 127);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(out[4], 3);
    // The second argument fills the upper half of the output: 101 * 255 / 512 = 50.3, rounded
    // down.
    EXPECT_EQ(out[512], 50);
    EXPECT_EQ(out[5], 0);
}

struct Propagation : ::testing::Test {
    // GoogleTest builds a new fixture for each test, so changes to the stack do not carry over.
    std::unique_ptr<Reference::LayerStack> stack = std::make_unique<Reference::LayerStack>();
    std::uint8_t in[TransformedWidth] = {};
};

// Output: (y2 + y0[30] - y0[31]) * 9600 / 16384 / 16, each division truncating.
TEST_F(Propagation, OutputScalingTruncatesTowardZero) {
    // For 2730 the steps are 1599 and 99, for 2731 they are 1600 and 100. Rounding down would turn
    // -1 into -1 instead of 0.
    const std::pair<int, int> cases[] = {{-1, 0}, {-28, -1}, {28, 1}, {2730, 99}, {2731, 100}, {-2731, -100}};
    for (const auto& [x, expected] : cases) {
        *stack = {};
        stack->fc0Biases[30] = x;
        EXPECT_EQ(Reference::propagate(in, *stack), expected) << x;
    }
}

// y0 = 40,000 saturates to 32,767: both its activations are 127, and fc2
// sees them at inputs o and 32 + o.
TEST_F(Propagation, ActivationsSaturate) {
    stack->fc0Biases[3] = 40000;
    stack->fc2Weights[3] = 1;
    stack->fc2Weights[32 + 3] = 2;
    EXPECT_EQ(Reference::propagate(in, *stack), 13);  // y2 = 127 + 2 * 127 = 381

    // fc1: y1 = 1000 gives s1 = 1000^2 >> 19 = 1 and c1 = 1000 >> 6 = 15.
    *stack = {};
    stack->fc1Biases[0] = 1000;
    // Different weights tell the two activations apart: swapped inputs would give y2 = 1510.
    stack->fc2Weights[64] = 100;
    stack->fc2Weights[96] = 10;
    EXPECT_EQ(Reference::propagate(in, *stack), 9);  // y2 = 100 * 1 + 10 * 15 = 250
}

TEST_F(Propagation, Fc0SumsInputsTimesWeights) {
    in[0] = 127;
    in[1023] = 2;
    stack->fc0Weights[30][0] = -128;
    stack->fc0Weights[31][1023] = 127;
    // The scaling gives -9673, then -604.
    EXPECT_EQ(Reference::propagate(in, *stack), -604);  // x = 127 * -128 - 2 * 127 = -16510
}

}  // namespace
