// Plain scalar form of the network's arithmetic after the accumulators: the
// transform of the two accumulators into 1024 bytes, the output bucket and
// the three dense layers of one layer stack, all with parameters in file
// order. It is the yardstick the vector code is held to and the evaluator the
// network generator checks its output with.
#pragma once

#include <algorithm>
#include <cstdint>

#include "eval/feature_index.h"

namespace Brennvik::Eval::NNUE::Reference {

// One layer stack with every weight matrix row-major, output by output.
struct LayerStack {
    std::int32_t fc0Biases[Fc0Outputs];
    std::int8_t fc0Weights[Fc0Outputs][TransformedWidth];
    std::int32_t fc1Biases[Fc1Outputs];
    std::int8_t fc1Weights[Fc1Outputs][Fc1Inputs];
    std::int32_t fc2Bias;
    std::int8_t fc2Weights[Fc2Inputs];
};

// n counts both kings.
constexpr int output_bucket(int pieceCount, bool sideToMoveHasQueen, bool opponentHasQueen) {
    return 4 * ((pieceCount - 1) / 4) + 2 * (sideToMoveHasQueen ? 1 : 0) + (opponentHasQueen ? 1 : 0);
}

// Bytes 0..511 from the side to move's accumulator, 512..1023 from the other's.
inline void transform(const std::int16_t* us, const std::int16_t* them, std::uint8_t* out) {
    const std::int16_t* const sides[2] = {us, them};
    for (int side = 0; side < 2; ++side)
        for (int j = 0; j < HalfWidth; ++j) {
            const int a = std::clamp<int>(sides[side][j], 0, 255);
            const int b = std::clamp<int>(sides[side][j + HalfWidth], 0, 255);
            out[side * HalfWidth + j] = std::uint8_t(a * b / 512);
        }
}

// Layer sums wrap modulo 2^32 like the vector code's 32-bit lanes: identical
// wherever no overflow happens, and defined for any loadable network (a file
// with every weight at 127 and biases at the int32 limits overflows).
inline std::int32_t wrapping_add(std::int32_t sum, std::int32_t term) {
    return std::int32_t(std::uint32_t(sum) + std::uint32_t(term));
}

// Runs one layer stack on the transformed input; the result is in internal
// units from the side to move's point of view.
inline int propagate(const std::uint8_t* in, const LayerStack& stack) {
    std::int32_t y0[Fc0Outputs];
    for (int o = 0; o < Fc0Outputs; ++o) {
        std::int32_t sum = stack.fc0Biases[o];
        for (int i = 0; i < TransformedWidth; ++i)
            sum = wrapping_add(sum, stack.fc0Weights[o][i] * in[i]);
        y0[o] = sum;
    }

    std::int32_t in1[Fc1Inputs];
    for (int o = 0; o < Fc0Outputs; ++o) {
        const std::int32_t x = std::clamp<std::int32_t>(y0[o], -32768, 32767);
        in1[o] = std::min<std::int32_t>(127, (x * x) >> 21);
        in1[Fc0Outputs + o] = std::min<std::int32_t>(127, std::max<std::int32_t>(x, 0) >> 7);
    }

    std::int32_t y1[Fc1Outputs];
    for (int o = 0; o < Fc1Outputs; ++o) {
        std::int32_t sum = stack.fc1Biases[o];
        for (int i = 0; i < Fc1Inputs; ++i)
            sum = wrapping_add(sum, stack.fc1Weights[o][i] * in1[i]);
        y1[o] = sum;
    }

    std::int32_t in2[Fc2Inputs];
    std::copy(in1, in1 + Fc1Inputs, in2);
    for (int o = 0; o < Fc1Outputs; ++o) {
        const std::int32_t x = std::clamp<std::int32_t>(y1[o], -32768, 32767);
        in2[Fc1Inputs + o] = std::min<std::int32_t>(127, (x * x) >> 19);
        in2[Fc1Inputs + Fc1Outputs + o] = std::min<std::int32_t>(127, std::max<std::int32_t>(x, 0) >> 6);
    }

    std::int32_t y2 = stack.fc2Bias;
    for (int i = 0; i < Fc2Inputs; ++i)
        y2 = wrapping_add(y2, stack.fc2Weights[i] * in2[i]);

    const std::int64_t x = std::int64_t(y2) + y0[Fc0Outputs - 2] - y0[Fc0Outputs - 1];
    return int(x * 9600 / 16384 / 16);
}

}  // namespace Brennvik::Eval::NNUE::Reference
