// The evaluation network's parameters, the network file format, loading
// (built-in bytes or files), saving and the check that the network the
// "EvalFile" option names is the one in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>

#include "eval/feature_index.h"
#include "eval/simd.h"
#include "platform/replicated.h"

namespace Brennvik::Eval::NNUE {

inline constexpr std::uint32_t FileVersion = 0x6A448AFA;
inline constexpr std::uint32_t FeatureTransformerHash = 0xA3060B95;
inline constexpr std::uint32_t LayerStackHash = 0x63337116;
inline constexpr std::uint32_t NetworkHash = FeatureTransformerHash ^ LayerStackHash;
static_assert(NetworkHash == 0xC0357A83);

// Size of a network file with a description of the given length.
constexpr std::uint64_t network_file_size(std::uint64_t descriptionLength) {
    return descriptionLength + 136247568;
}

// Name of the built-in network: "nn-" + first 12 hex digits of the SHA-256 of
// its file + ".nnue".
const std::string& default_network_name();

// The built-in network in file form. The engine and the data generator carry it
// in the program image (embedded_network.cpp); tests and offline tools, which
// link the same library without it, read the build's network file instead.
std::span<const unsigned char> embedded_network();

// The network now in memory: its name as a path (absent when none has been
// loaded completely) and the description read from it, kept for saving.
struct EvalFile {
    std::optional<std::filesystem::path> currentName;
    std::string description;
};

// One layer stack in memory. Compared with the file, fc0 and fc1 weights are
// grouped by four consecutive inputs (see fc0_weight_position): one 32-bit
// group of input bytes meets the weights of all 32 outputs in one run.
struct alignas(64) LayerStackParams {
    std::int32_t fc0Biases[Fc0Outputs];
    std::int8_t fc0Weights[Fc0Outputs * TransformedWidth];
    std::int32_t fc1Biases[Fc1Outputs];
    std::int8_t fc1Weights[Fc1Outputs * Fc1Inputs];
    std::int32_t fc2Bias;
    std::int8_t fc2Weights[Fc2Inputs];
};

// Memory position of the weight of output o and input i in a layer whose
// weights are grouped by four inputs.
constexpr std::size_t grouped_weight_position(int outputs, int o, int i) {
    return std::size_t(i / 4) * 4 * outputs + std::size_t(o) * 4 + std::size_t(i % 4);
}

// Memory position of accumulator element j (biases, and the accumulators built
// from them). The 256-bit code widens and packs within 128-bit lanes, so there
// the 8-element chunks 1 and 2 and the chunks 5 and 6 of each group of 64
// trade places; the 512-bit and 128-bit code widens and packs in natural order.
constexpr int bias_position(int j) {
#if VALTREAN_AVX2_LANES
    constexpr int ChunkOrder[8] = {0, 2, 1, 3, 4, 6, 5, 7};
    return (j / 64) * 64 + ChunkOrder[(j % 64) / 8] * 8 + j % 8;
#else
    return j;
#endif
}

// The parameter block. A plain, fixed-size object: replicas are byte copies.
// Allocate it with make_network (it is far too big for a stack).
struct alignas(64) Network {
    // Feature-transformer biases, in the order of bias_position.
    alignas(64) std::int16_t biases[TransformedWidth];
    // Weight sets 0, 1, 2; within a set one row of 1024 per feature, file order.
    alignas(64) std::int8_t pieceSquareWeights[WeightSets][std::size_t(PieceSquareFeatures) * TransformedWidth];
    // Threat rows followed by pawn-pair rows (row ThreatFeatures + k is pawn pair k).
    alignas(64) std::int8_t threatWeights[std::size_t(ThreatTableRows) * TransformedWidth];
    LayerStackParams stacks[LayerStacks];
    std::uint8_t initialized;

    // Makes the network named `name` current unless it already is: the
    // built-in bytes for the default name, then the file `name` in the
    // working directory, then in programDirectory. Updates evalFile on
    // success. Failures are silent here; verify reports them.
    void load(const std::filesystem::path& programDirectory, std::string_view name, EvalFile& evalFile);

    // Reads the built-in bytes; the description on success.
    std::optional<std::string> load_internal();

    // The "export_net" command: writes the network to fileName (or, for the
    // built-in network, to its default name). Returns the line to print.
    std::string save(const EvalFile& evalFile, const std::optional<std::filesystem::path>& fileName) const;

    // Equal parameters give equal values; 0 for a network that holds no data.
    std::uint64_t content_hash() const;
};

struct NetworkRelease {
    void operator()(Network* network) const;
};
using NetworkPtr = std::unique_ptr<Network, NetworkRelease>;

// A zero-filled, 64-byte aligned network record.
NetworkPtr make_network();

// Reads a network file from the stream into network; the description on
// success. A failure leaves the parameters read so far in network.
std::optional<std::string> read_network_data(std::istream& stream, Network& network);

// Writes network in file form with the given description.
bool write_network_data(std::ostream& stream, const Network& network, std::string_view description);

// An input stream buffer over read-only bytes.
class MemoryBuffer : public std::streambuf {
public:
    MemoryBuffer(const char* data, std::size_t size);
};

using NetworkReplicas = LazyNumaReplicatedSystemWide<Network>;
using MessageSink = std::function<void(std::string_view)>;

// The "EvalFile" option's change: unless `name` is already current, loads it
// into a copy of the current network and hands the copy to the replicas. A
// copy whose read failed is installed too; verify reports it at the next
// "go" or "eval".
void load_replicated(NetworkReplicas& replicas, const std::filesystem::path& programDirectory, std::string_view name,
                     EvalFile& evalFile);

// Checks that the network the "EvalFile" option value names is the one in
// memory. On success sends "NNUE evaluation using ..." and returns true.
// Otherwise sends one five-line "ERROR: " text and returns false; the caller
// then ends the program with exit code 1.
bool verify(const EvalFile& evalFile, std::string_view optionValue, const MessageSink& send);

// As above, followed on success by one "Network replica n: ..." line per replica.
bool verify(const EvalFile& evalFile, std::string_view optionValue, const NetworkReplicas& replicas,
            const MessageSink& send);

}  // namespace Brennvik::Eval::NNUE
