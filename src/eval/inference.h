// The network after the accumulators: the transform of the two accumulators
// into 1024 bytes, the choice of layer stack and the three dense layers. The
// vector routines are the ones in use; the scalar ones are their yardstick.
#pragma once

#include <cstdint>

#include "board/position.h"
#include "eval/feature_index.h"

namespace Brennvik::Eval::NNUE {

struct Network;
struct LayerStackParams;
class AccumulatorTrail;
class RefreshCache;

struct alignas(64) TransformedInput {
    std::uint8_t bytes[TransformedWidth];
    // Bit g set when bytes 4g..4g+3 are not all zero.
    std::uint64_t nonZeroGroups[TransformedWidth / 4 / 64];
};

// 4 * ((pieces - 1) / 4) + 2 * (side to move has a queen) + (opponent has one).
int output_bucket(const Position& pos);

// us and them are the side to move's and the other side's accumulators, in
// the network's element order.
void transform(const std::int16_t* us, const std::int16_t* them, TransformedInput& out);
// The layer stack's value of the input, in internal units.
int propagate(const TransformedInput& in, const LayerStackParams& stack);

// Brings the trail's top entry up to date and runs the network on it: the
// position's value from the side to move's view, before any adjustment.
int evaluate_network(const Network& net, const Position& pos, AccumulatorTrail& trail, RefreshCache& cache);

namespace Scalar {
void transform(const std::int16_t* us, const std::int16_t* them, TransformedInput& out);
int propagate(const TransformedInput& in, const LayerStackParams& stack);
}  // namespace Scalar

}  // namespace Brennvik::Eval::NNUE
