#include "eval/inference.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "eval/accumulator.h"
#include "eval/network.h"
#include "eval/reference_layers.h"
#include "eval/simd.h"

namespace Brennvik::Eval::NNUE {

int output_bucket(const Position& pos) {
    const Color us = pos.side_to_move();
    return Reference::output_bucket(popcount(pos.pieces()), pos.count(us, Queen) > 0, pos.count(~us, Queen) > 0);
}

namespace {

constexpr int GroupsPerWord = 64;

// Squared and clipped activations of one layer's sums: squares into
// square[o], clipped values into clipped[o].
inline void activate(const std::int32_t* sums, int count, int squareShift, int clipShift, std::uint8_t* square,
                     std::uint8_t* clipped) {
    for (int o = 0; o < count; ++o) {
        const std::int32_t x = std::clamp<std::int32_t>(sums[o], -32768, 32767);
        square[o] = std::uint8_t(std::min<std::int32_t>(127, (x * x) >> squareShift));
        clipped[o] = std::uint8_t(std::min<std::int32_t>(127, std::max<std::int32_t>(x, 0) >> clipShift));
    }
}

// sums[0..31] += the weights of the 4-byte input group g against all 32
// outputs; the weights of a group are one run of 128 bytes.
inline void add_group(Simd::Vec acc[4], const std::uint8_t* in, const std::int8_t* weights, int g) {
    std::int32_t four;
    std::memcpy(&four, in + 4 * g, 4);
    const Simd::Vec u = _mm256_set1_epi32(four);
    const std::int8_t* w = weights + g * 128;
    for (int q = 0; q < 4; ++q)
        acc[q] = Simd::dot_u8i8_add(acc[q], u, Simd::loadu(w + q * Simd::VecBytes));
}

inline void load_biases(Simd::Vec acc[4], const std::int32_t* biases) {
    for (int q = 0; q < 4; ++q)
        acc[q] = Simd::loadu(biases + 8 * q);
}

inline void store_sums(std::int32_t* out, const Simd::Vec acc[4]) {
    for (int q = 0; q < 4; ++q)
        _mm256_storeu_si256(reinterpret_cast<Simd::Vec*>(out + 8 * q), acc[q]);
}

inline int scale_output(std::int32_t y2, const std::int32_t* y0) {
    const std::int64_t x = std::int64_t(y2) + y0[Fc0Outputs - 2] - y0[Fc0Outputs - 1];
    return int(x * 9600 / 16384 / 16);
}

void to_reference(const LayerStackParams& stack, Reference::LayerStack& out) {
    std::copy(std::begin(stack.fc0Biases), std::end(stack.fc0Biases), out.fc0Biases);
    for (int o = 0; o < Fc0Outputs; ++o)
        for (int i = 0; i < TransformedWidth; ++i)
            out.fc0Weights[o][i] = stack.fc0Weights[grouped_weight_position(Fc0Outputs, o, i)];
    std::copy(std::begin(stack.fc1Biases), std::end(stack.fc1Biases), out.fc1Biases);
    for (int o = 0; o < Fc1Outputs; ++o)
        for (int i = 0; i < Fc1Inputs; ++i)
            out.fc1Weights[o][i] = stack.fc1Weights[grouped_weight_position(Fc1Outputs, o, i)];
    out.fc2Bias = stack.fc2Bias;
    for (int i = 0; i < Fc2Inputs; ++i)
        out.fc2Weights[i] = stack.fc2Weights[grouped_weight_position(1, 0, i)];
}

}  // namespace

void transform(const std::int16_t* us, const std::int16_t* them, TransformedInput& out) {
    const std::int16_t* const sides[2] = {us, them};
    const Simd::Vec zero = Simd::zero();
    const Simd::Vec top = _mm256_set1_epi16(255);
    std::uint32_t mask[TransformedWidth / 32];
    for (int side = 0; side < 2; ++side) {
        const std::int16_t* acc = sides[side];
        for (int k = 0; k < HalfWidth / 32; ++k) {
            Simd::Vec product[2];
            for (int h = 0; h < 2; ++h) {
                const Simd::Vec a = _mm256_min_epi16(_mm256_max_epi16(Simd::load(acc + 32 * k + 16 * h), zero), top);
                const Simd::Vec b =
                    _mm256_min_epi16(_mm256_max_epi16(Simd::load(acc + HalfWidth + 32 * k + 16 * h), zero), top);
                // (a << 7) * b >> 16 = a * b / 512, and a << 7 still fits in 15 bits.
                product[h] = _mm256_mulhi_epu16(_mm256_slli_epi16(a, 7), b);
            }
            const Simd::Vec bytes = _mm256_packus_epi16(product[0], product[1]);
            const int chunk = side * (HalfWidth / 32) + k;
            Simd::store(out.bytes + 32 * chunk, bytes);
            mask[chunk] = Simd::positive_i32_mask(bytes);
        }
    }
    for (int w = 0; w < TransformedWidth / 4 / GroupsPerWord; ++w) {
        std::uint64_t word = 0;
        for (int c = 0; c < 8; ++c)
            word |= std::uint64_t(mask[8 * w + c]) << (8 * c);
        out.nonZeroGroups[w] = word;
    }
}

int propagate(const TransformedInput& in, const LayerStackParams& stack) {
    alignas(64) std::int32_t y0[Fc0Outputs];
    alignas(64) std::int32_t y1[Fc1Outputs];
    alignas(64) std::uint8_t in2[Fc2Inputs];  // s0, c0, s1, c1; the first half is fc1's input

    Simd::Vec acc[4];
    load_biases(acc, stack.fc0Biases);
    for (int w = 0; w < TransformedWidth / 4 / GroupsPerWord; ++w)
        for (std::uint64_t bits = in.nonZeroGroups[w]; bits; bits &= bits - 1)
            add_group(acc, in.bytes, stack.fc0Weights, w * GroupsPerWord + std::countr_zero(bits));
    store_sums(y0, acc);
    activate(y0, Fc0Outputs, 21, 7, in2, in2 + Fc0Outputs);

    load_biases(acc, stack.fc1Biases);
    for (int g = 0; g < Fc1Inputs / 4; ++g)
        add_group(acc, in2, stack.fc1Weights, g);
    store_sums(y1, acc);
    activate(y1, Fc1Outputs, 19, 6, in2 + Fc1Inputs, in2 + Fc1Inputs + Fc1Outputs);

    Simd::Vec sum = Simd::zero();
    for (int q = 0; q < Fc2Inputs / Simd::VecBytes; ++q)
        sum = Simd::dot_u8i8_add(sum, Simd::load(in2 + q * Simd::VecBytes),
                                 Simd::loadu(stack.fc2Weights + q * Simd::VecBytes));
    // The vector lanes wrap; the bias is added the same way (see Reference::wrapping_add).
    return scale_output(Reference::wrapping_add(stack.fc2Bias, Simd::horizontal_sum_i32(sum)), y0);
}

int evaluate_network(const Network& net, const Position& pos, AccumulatorTrail& trail, RefreshCache& cache) {
    trail.update(pos, net, cache);
    const AccumulatorEntry& top = trail.top();
    const Color us = pos.side_to_move();
    TransformedInput in;
    transform(top.accumulation[us], top.accumulation[~us], in);
    return propagate(in, net.stacks[output_bucket(pos)]);
}

namespace Scalar {

void transform(const std::int16_t* us, const std::int16_t* them, TransformedInput& out) {
    std::int16_t natural[2][TransformedWidth];
    for (int j = 0; j < TransformedWidth; ++j) {
        natural[0][j] = us[bias_position(j)];
        natural[1][j] = them[bias_position(j)];
    }
    Reference::transform(natural[0], natural[1], out.bytes);
    for (auto& w : out.nonZeroGroups)
        w = 0;
    for (int g = 0; g < TransformedWidth / 4; ++g)
        if (out.bytes[4 * g] | out.bytes[4 * g + 1] | out.bytes[4 * g + 2] | out.bytes[4 * g + 3])
            out.nonZeroGroups[g / GroupsPerWord] |= std::uint64_t(1) << (g % GroupsPerWord);
}

int propagate(const TransformedInput& in, const LayerStackParams& stack) {
    auto reference = std::make_unique<Reference::LayerStack>();
    to_reference(stack, *reference);
    return Reference::propagate(in.bytes, *reference);
}

}  // namespace Scalar

}  // namespace Brennvik::Eval::NNUE
