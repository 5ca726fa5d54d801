#include "eval/inference.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include "eval/accumulator.h"
#include "eval/network.h"
#include "eval/reference_layers.h"
#include "eval/simd.h"
#include "eval/work_counters.h"

namespace Brennvik::Eval::NNUE {

// The result selects an entry of Network::stacks. With 32 pieces and a queen on each side it is 4
// * (31 / 4) + 2 + 1 = 31; with two bare kings it is 4 * (1 / 4) = 0.
int output_bucket(const Position& pos) {
    const Color us = pos.side_to_move();
    return Reference::output_bucket(popcount(pos.pieces()), pos.count(us, Queen) > 0, pos.count(~us, Queen) > 0);
}

namespace {

constexpr int GroupsPerWord = 64;

// Vectors holding the 32 int32 sums of a layer.
constexpr int SumVecs = Fc0Outputs * 4 / Simd::VecBytes;
// Independent sets of sums the layers accumulate in, so that consecutive input
// groups do not wait for each other; with 128-bit registers, as many as fit in
// half the registers.
constexpr int SumSets = Simd::VecBytes == 64 ? 4 : 2 * SumVecs <= Simd::Registers / 2 ? 2 : 1;

// sums[0..31] += the weights of the 4-byte input group g against all 32
// outputs; the weights of a group are one run of 128 bytes.
inline void add_group(Simd::Vec acc[SumVecs], const std::uint8_t* in, const std::int8_t* weights, int g) {
    // The same four input bytes go into every int32 lane, so each lane multiplies them by the four
    // weights of its own output.
    std::int32_t four;
    std::memcpy(&four, in + 4 * g, 4);
    const Simd::Vec u = Simd::set1_i32(four);
    const std::int8_t* w = weights + g * 128;
    for (int q = 0; q < SumVecs; ++q)
        acc[q] = Simd::dot_u8i8_add(acc[q], u, Simd::loadu(w + q * Simd::VecBytes));
}

// biases + the weighted sum of the listed input groups, into out[0..31].
inline void dense_groups(const std::uint8_t* in, const std::int8_t* weights, const std::int32_t* biases,
                         const std::uint16_t* groups, int count, std::int32_t* out) {
    Simd::Vec acc[SumSets][SumVecs];
    for (int q = 0; q < SumVecs; ++q) {
        // Only set 0 starts from the biases, so that folding the sets together counts each bias
        // once.
        acc[0][q] = Simd::loadu(biases + q * Simd::VecBytes / 4);
        for (int set = 1; set < SumSets; ++set)
            acc[set][q] = Simd::zero();
    }
    int i = 0;
    // With four sets and ten groups, this loop takes eight and the next puts the last two into
    // sets 0 and 1. Fewer than SumSets groups remain, so one pass finishes them; an empty list
    // leaves just the biases.
    for (; i + SumSets <= count; i += SumSets)
        for (int set = 0; set < SumSets; ++set)
            add_group(acc[set], in, weights, groups[i + set]);
    for (int set = 0; set < SumSets && i < count; ++set, ++i)
        add_group(acc[set], in, weights, groups[i]);
    for (int q = 0; q < SumVecs; ++q) {
        for (int set = 1; set < SumSets; ++set)
            acc[0][q] = Simd::add_i32(acc[0][q], acc[set][q]);
        Simd::storeu(out + q * Simd::VecBytes / 4, acc[0][q]);
    }
}

// fc1 reads all of its input groups.
constexpr std::array<std::uint16_t, Fc1Inputs / 4> Fc1Groups = [] {
    std::array<std::uint16_t, Fc1Inputs / 4> g{};
    for (int i = 0; i < Fc1Inputs / 4; ++i)
        g[i] = std::uint16_t(i);
    return g;
}();

inline int scale_output(std::int32_t y2, const std::int32_t* y0) {
    // The last two fc0 sums enter the result directly. 64 bits keep the sum and its product with
    // 9600 from overflowing. Both divisions truncate: x = 2731 gives 26217600 / 16384 = 1600, then
    // 100, while x = 2730 gives 1599, then 99.
    const std::int64_t x = std::int64_t(y2) + y0[Fc0Outputs - 2] - y0[Fc0Outputs - 1];
    return int(x * 9600 / 16384 / 16);
}

void to_reference(const LayerStackParams& stack, Reference::LayerStack& out) {
    std::copy(std::begin(stack.fc0Biases), std::end(stack.fc0Biases), out.fc0Biases);
    // Undoes the four-input grouping, giving one row of weights per output.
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
    // Each pack yields one vector of output bytes from 2 x VecBytes / 2
    // elements of each half of an accumulator.
    constexpr int Bytes = Simd::VecBytes;
    constexpr int GroupsPerPack = Bytes / 4;
    const std::int16_t* const sides[2] = {us, them};
    const Simd::Vec zero = Simd::zero();
    const Simd::Vec top = Simd::set1_i16(255);
    std::uint64_t mask[TransformedWidth / 4 / GroupsPerWord] = {};
    for (int side = 0; side < 2; ++side) {
        const std::int16_t* acc = sides[side];
        // Each element of the first half is multiplied by its partner HalfWidth further on, and
        // the side to move fills the lower half of out.bytes. Clipping to 0..255 bounds a byte at
        // 255 * 255 / 512 = 127; 200 and 100 give 39.
        for (int k = 0; k < HalfWidth / Bytes; ++k) {
            Simd::Vec product[2];
            for (int h = 0; h < 2; ++h) {
                const int at = Bytes * k + Bytes / 2 * h;
                const Simd::Vec a = Simd::min_i16(Simd::max_i16(Simd::load(acc + at), zero), top);
                const Simd::Vec b = Simd::min_i16(Simd::max_i16(Simd::load(acc + HalfWidth + at), zero), top);
                // (a << 7) * b >> 16 = a * b / 512, and a << 7 still fits in 15 bits.
                product[h] = Simd::mulhi_u16(Simd::shl_i16(a, 7), b);
            }
            const Simd::Vec bytes = Simd::pack_u8(product[0], product[1]);
            const int chunk = side * (HalfWidth / Bytes) + k;
            Simd::store(out.bytes + Bytes * chunk, bytes);
            // With 32-byte vectors a pack covers 8 groups, so chunk 16 starts at bit 128, which is
            // bit 0 of word 2. The groups per pack divide 64, so the bits of one pack never
            // straddle two words.
            const int bit = chunk * GroupsPerPack;
            mask[bit / GroupsPerWord] |= std::uint64_t(Simd::nonzero_i32_mask(bytes)) << (bit % GroupsPerWord);
        }
    }
    for (int w = 0; w < TransformedWidth / 4 / GroupsPerWord; ++w)
        out.nonZeroGroups[w] = mask[w];
}

int propagate(const TransformedInput& in, const LayerStackParams& stack) {
    alignas(64) std::int32_t y0[Fc0Outputs];
    alignas(64) std::int32_t y1[Fc1Outputs];
    alignas(64) std::uint8_t in2[Fc2Inputs];  // s0, c0, s1, c1; the first half is fc1's input
    // Room for a whole vector of indices beyond the last group.
    std::uint16_t groups[TransformedWidth / 4 + 16];

    const int count = Simd::set_bit_indices(in.nonZeroGroups, groups);
    // Skipping a group of four zero bytes changes no sum, whatever its weights. y0 must stay
    // intact until the end, because scale_output reads it again.
    dense_groups(in.bytes, stack.fc0Weights, stack.fc0Biases, groups, count, y0);
    Simd::activate<21, 7>(y0, in2);

    dense_groups(in2, stack.fc1Weights, stack.fc1Biases, Fc1Groups.data(), Fc1Inputs / 4, y1);
    // Placed right behind fc1's input, so that fc2 reads the activations of both layers as one
    // run.
    Simd::activate<19, 6>(y1, in2 + Fc1Inputs);

    Simd::Vec sum = Simd::zero();
    for (int q = 0; q < Fc2Inputs / Simd::VecBytes; ++q)
        sum = Simd::dot_u8i8_add(sum, Simd::load(in2 + q * Simd::VecBytes),
                                 Simd::loadu(stack.fc2Weights + q * Simd::VecBytes));
    // The vector lanes wrap; the bias is added the same way (see Reference::wrapping_add).
    return scale_output(Reference::wrapping_add(stack.fc2Bias, Simd::horizontal_sum_i32(sum)), y0);
}

int evaluate_network(const Network& net, const Position& pos, AccumulatorTrail& trail, RefreshCache& cache) {
    WorkCounters::add(WorkCounters::Evaluations);
    // Must precede top(), whose accumulators are read below. They are stored by colour and get
    // passed on by side to move, which makes the score relative to that side.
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
    // Cleared first because the loop below only sets bits, and out may still hold those of an
    // earlier input.
    for (auto& w : out.nonZeroGroups)
        w = 0;
    for (int g = 0; g < TransformedWidth / 4; ++g)
        if (out.bytes[4 * g] | out.bytes[4 * g + 1] | out.bytes[4 * g + 2] | out.bytes[4 * g + 3])
            out.nonZeroGroups[g / GroupsPerWord] |= std::uint64_t(1) << (g % GroupsPerWord);
}

int propagate(const TransformedInput& in, const LayerStackParams& stack) {
    // The whole stack is converted on every call. Only the bytes are passed on, so the result does
    // not depend on the nonzero mask.
    auto reference = std::make_unique<Reference::LayerStack>();
    to_reference(stack, *reference);
    return Reference::propagate(in.bytes, *reference);
}

}  // namespace Scalar

}  // namespace Brennvik::Eval::NNUE
