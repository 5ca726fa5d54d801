// The compact form of a trained network: the quantised parameters as the
// trainer produces them (factorised piece-square rows shared by every king
// bucket and weight set, the per-bucket residual rows and the threat and
// pawn-pair rows that training touched, the layer stacks), compressed with
// zlib. Expanding it gives the full network file byte for byte; the build
// does so for the default network and the trainer's export goes through the
// same expansion, so the two can never disagree.
//
// File: "VTCNET" 0x00 0x02, uint64 payload size, uint64 compressed size, then
// the zlib stream of the payload. Payload (little-endian):
//   uint32 description length, description bytes
//   1024 int16 feature biases (natural element order)
//   uint32 factor rows F (0 or 704), F x 1024 int8
//   uint32 residual rows R, R x uint32 row (weight set x 22,528 + feature),
//          R x 1024 int8, rows in increasing order
//   uint32 threat factor rows K; when K > 0, 64,368 x uint16 factor row of each
//          threat/pawn-pair row (each below K), then K x 1024 int8
//   uint32 threat rows T, T x uint32 row (0..64,367), T x 1024 int8, increasing
//   32 layer stacks in network-file order without their hash (35,204 bytes each)
// A piece-square weight of the full network is clamp(factor + residual, -128, 127),
// the factor row being feature mod 704 (piece slot and square) and absent rows 0.
// Without a threat factor a threat row is stored as it is (absent rows 0); with
// one, a threat or pawn-pair weight is (threat factor + residual) mod 256 as
// int8: the residual is the difference of two int8 weights, which wraps round
// where it leaves the int8 range, so every weight is reproduced exactly.
// Version 1 files (0x00 0x01) have no threat factor section and still read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "eval/feature_index.h"
#include "eval/reference_layers.h"

namespace Brennvik::Eval::NNUE::Compact {

inline constexpr int FactorRows = PieceSquareSlots * 64;  // 704
inline constexpr int ResidualRowLimit = WeightSets * PieceSquareFeatures;
inline constexpr int RowWidth = TransformedWidth;
inline constexpr std::size_t StackFileBytes = 35208;  // including its 4-byte hash

// A layer stack with every weight matrix row-major, output by output.
using LayerStack = Reference::LayerStack;

// Rows identified by index, kept in increasing index order.
struct SparseRows {
    std::vector<std::uint32_t> index;
    std::vector<std::int8_t> values;  // index.size() x RowWidth

    [[nodiscard]] std::size_t size() const { return index.size(); }
    const std::int8_t* row(std::size_t k) const { return values.data() + k * RowWidth; }
};

struct CompactNetwork {
    std::string description;
    std::int16_t biases[TransformedWidth] = {};
    std::vector<std::int8_t> factor;  // empty or FactorRows x RowWidth
    SparseRows residual;              // rows of weight set x 22,528 + feature
    std::vector<std::int8_t> threatFactor;      // K x RowWidth (K = 0: no threat factor)
    std::vector<std::uint16_t> threatFactorOf;  // empty, or the factor row of each threat table row
    SparseRows threat;                          // rows of the joint threat/pawn-pair table
    std::vector<LayerStack> stacks = std::vector<LayerStack>(LayerStacks);
};

// The piece-square weight of the full network.
inline std::int8_t combine(int factor, int residual) {
    const int v = factor + residual;
    return std::int8_t(v < -128 ? -128 : v > 127 ? 127 : v);
}

// A threat weight of the full network with a threat factor.
inline std::int8_t combine_threat(int factor, int residual) {
    return std::int8_t(std::uint8_t(factor + residual));
}

// The full network file.
std::vector<unsigned char> expand(const CompactNetwork& net);

// The inverse of expand: a network file split into a compact form that
// expands to it byte for byte. Each factor row (piece-square, and threat with
// threatFactorOf, the factor row of every threat table row; no threat factor
// when it is empty) takes, element by element, the value most of its rows
// share (moved where needed so that every piece-square row's difference fits
// int8), and only rows that differ from their factor are stored. nullopt with
// a reason in *error when the bytes are not a network file.
std::optional<CompactNetwork> compact_of(const std::vector<unsigned char>& file,
                                         const std::vector<std::uint16_t>& threatFactorOf, std::string* error);

// Serialised, compressed form; and back. read returns nullopt with a reason
// in *error on a malformed or truncated file.
std::vector<unsigned char> serialise(const CompactNetwork& net, int compressionLevel = 6);
std::optional<CompactNetwork> deserialise(const std::vector<unsigned char>& bytes, std::string* error);

bool write_file(const std::string& path, const std::vector<unsigned char>& bytes);
std::optional<std::vector<unsigned char>> read_file(const std::string& path);

}  // namespace Brennvik::Eval::NNUE::Compact
