/*
 * Reads, writes, hashes and reports on the network's parameters. Loading from the embedded bytes
 * or from a file goes through the same stream reader, which checks version and section hashes and
 * rearranges biases and dense weights from file order into the order the evaluation uses; writing
 * does the reverse. EvalFile records which network is in memory: load sets or clears its name, and
 * save and verify rely on it. A reader and its matching writer must change together, since the
 * format has no field markers beyond the hashes.
 */
#include "eval/network.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <new>
#include <vector>

#include "default_network.h"
#include "platform/murmur_hash.h"
#include "platform/page_alloc.h"
#include "platform/process.h"

namespace Brennvik::Eval::NNUE {

namespace {

constexpr std::size_t DescriptionChunk = 4096;
// Block sizes in weights, which for int8 are also bytes. The cast comes before the multiplication
// so that the product is formed in size_t.
constexpr std::size_t PieceSquareBlock = std::size_t(PieceSquareFeatures) * TransformedWidth;
constexpr std::size_t ThreatBlock = std::size_t(ThreatFeatures) * TransformedWidth;
constexpr std::size_t PawnPairBlock = std::size_t(PawnPairFeatures) * TransformedWidth;

template <typename T>
T swap_bytes(T value) {
    // Reverses the bytes of the value, so 0x01020304 becomes 0x04030201. bit_cast does this
    // without breaking the aliasing rules.
    auto bytes = std::bit_cast<std::array<unsigned char, sizeof(T)>>(value);
    std::reverse(bytes.begin(), bytes.end());
    return std::bit_cast<T>(bytes);
}

// Little-endian integers; int8 blocks are read and written as they are.
template <typename T>
bool read_values(std::istream& stream, T* out, std::size_t count) {
    // A short read sets the stream's fail state and may leave out partly filled. Later reads on a
    // failed stream extract nothing, so a caller can issue several and check the stream once.
    stream.read(reinterpret_cast<char*>(out), std::streamsize(sizeof(T) * count));
    if constexpr (sizeof(T) > 1 && std::endian::native == std::endian::big)
        for (std::size_t i = 0; i < count; ++i)
            out[i] = swap_bytes(out[i]);
    return bool(stream);
}

template <typename T>
void write_values(std::ostream& stream, const T* in, std::size_t count) {
    // Values are swapped in a copy, because the source is the live network and must keep its
    // native byte order. Errors stay in the stream's state for the caller to check.
    if constexpr (sizeof(T) > 1 && std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i < count; ++i) {
            const T v = swap_bytes(in[i]);
            stream.write(reinterpret_cast<const char*>(&v), sizeof(T));
        }
    } else {
        stream.write(reinterpret_cast<const char*>(in), std::streamsize(sizeof(T) * count));
    }
}

bool read_u32(std::istream& stream, std::uint32_t& value) { return read_values(stream, &value, 1); }

void write_u32(std::ostream& stream, std::uint32_t value) { write_values(stream, &value, 1); }

// Reads a weight matrix stored row by row (output by output) into the
// four-input grouping.
bool read_grouped_weights(std::istream& stream, std::int8_t* memory, int outputs, int inputs) {
    // The matrix is read whole into a temporary first, so a short read leaves the destination
    // untouched. With 1024 inputs, the weight of output 1 and input 5 sits at 1 * 1024 + 5 = 1029
    // in the file.
    std::vector<std::int8_t> file(std::size_t(outputs) * inputs);
    if (!read_values(stream, file.data(), file.size()))
        return false;
    for (int o = 0; o < outputs; ++o)
        for (int i = 0; i < inputs; ++i)
            memory[grouped_weight_position(outputs, o, i)] = file[std::size_t(o) * inputs + i];
    return true;
}

void write_grouped_weights(std::ostream& stream, const std::int8_t* memory, int outputs, int inputs) {
    // Exact inverse of read_grouped_weights: both use grouped_weight_position, so a matrix that is
    // read and written again keeps its file order.
    std::vector<std::int8_t> file(std::size_t(outputs) * inputs);
    for (int o = 0; o < outputs; ++o)
        for (int i = 0; i < inputs; ++i)
            file[std::size_t(o) * inputs + i] = memory[grouped_weight_position(outputs, o, i)];
    write_values(stream, file.data(), file.size());
}

bool read_layer_stack(std::istream& stream, LayerStackParams& stack) {
    std::uint32_t hash = 0;
    // Every stack carries its own hash, so a stream that has slipped out of step is rejected
    // before this stack's parameters are overwritten.
    if (!read_u32(stream, hash) || hash != LayerStackHash)
        return false;
    if (!read_values(stream, stack.fc0Biases, Fc0Outputs)
        || !read_grouped_weights(stream, stack.fc0Weights, Fc0Outputs, TransformedWidth))
        return false;
    if (!read_values(stream, stack.fc1Biases, Fc1Outputs)
        || !read_grouped_weights(stream, stack.fc1Weights, Fc1Outputs, Fc1Inputs))
        return false;
    return read_values(stream, &stack.fc2Bias, 1)
        && read_grouped_weights(stream, stack.fc2Weights, 1, Fc2Inputs);
}

bool write_layer_stack(std::ostream& stream, const LayerStackParams& stack) {
    // The fields must follow in the order in which read_layer_stack expects them, starting with
    // the hash.
    write_u32(stream, LayerStackHash);
    write_values(stream, stack.fc0Biases, Fc0Outputs);
    write_grouped_weights(stream, stack.fc0Weights, Fc0Outputs, TransformedWidth);
    if (!stream)
        return false;
    write_values(stream, stack.fc1Biases, Fc1Outputs);
    write_grouped_weights(stream, stack.fc1Weights, Fc1Outputs, Fc1Inputs);
    if (!stream)
        return false;
    write_values(stream, &stack.fc2Bias, 1);
    write_grouped_weights(stream, stack.fc2Weights, 1, Fc2Inputs);
    return bool(stream);
}

std::uint64_t hash_bytes(const void* data, std::size_t size) { return murmur_hash_64a(data, size, 0); }

}  // namespace

const std::string& default_network_name() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers.
    static const std::string name = VALTREAN_DEFAULT_NETWORK_NAME;
    return name;
}

MemoryBuffer::MemoryBuffer(const char* data, std::size_t size) {
    // The get area is only ever read; streambuf merely wants non-const pointers.
    char* begin = const_cast<char*>(data);
    // The get area spans all the data and nothing refills it, so the stream reports end of file
    // right after the last byte. The bytes are not copied and must outlive the buffer.
    setg(begin, begin, begin + size);
}

// The size has to match the one make_network allocated. No destructor runs; the pages are simply
// given back.
void NetworkRelease::operator()(Network* network) const { page_aligned_free(network, sizeof(Network)); }

NetworkPtr make_network() {
    // Fresh anonymous pages are zero-filled by the system.
    void* raw = page_aligned_alloc(sizeof(Network));
    if (!raw)
        throw std::bad_alloc();
    // No constructor runs, so the zeroed pages are the initial state. In particular initialized is
    // 0, and content_hash returns 0 until something has been read.
    return NetworkPtr(static_cast<Network*>(raw));
}

std::optional<std::string> read_network_data(std::istream& stream, Network& network) {
    // Set before the first read, so content_hash also covers a network that a failed read has only
    // partly overwritten.
    network.initialized = 1;

    std::uint32_t version = 0, hash = 0, length = 0;
    // The version is checked at once, but the network hash only after the description has been
    // consumed.
    if (!read_u32(stream, version) || !read_u32(stream, hash) || !read_u32(stream, length)
        || version != FileVersion)
        return std::nullopt;

    // In chunks, so that a corrupt length cannot make us reserve gigabytes.
    std::string description;
    // A length of 10000 is read as 4096, 4096 and 1808 bytes. A chunk that comes up short means
    // the stream ended early, and the read is given up.
    for (std::size_t remaining = length; remaining > 0;) {
        const std::size_t chunk = std::min(remaining, DescriptionChunk);
        char buffer[DescriptionChunk];
        stream.read(buffer, std::streamsize(chunk));
        if (std::size_t(stream.gcount()) != chunk)
            return std::nullopt;
        description.append(buffer, chunk);
        remaining -= chunk;
    }
    if (hash != NetworkHash)
        return std::nullopt;

    if (!read_u32(stream, hash) || hash != FeatureTransformerHash)
        return std::nullopt;

    // Zeroed because the reordering loop below runs before the stream is checked; after a failed
    // read it would otherwise copy indeterminate values.
    std::int16_t biases[TransformedWidth] = {};
    read_values(stream, biases, TransformedWidth);
    read_values(stream, network.threatWeights, ThreatBlock);
    // The pawn-pair rows follow the threat rows directly in the same table, so that one index
    // addresses both kinds.
    read_values(stream, network.threatWeights + ThreatBlock, PawnPairBlock);
    for (auto& set : network.pieceSquareWeights)
        read_values(stream, set, PieceSquareBlock);
    // The file holds the biases in natural order, while accumulators use the order given by
    // bias_position.
    for (int j = 0; j < TransformedWidth; ++j)
        network.biases[bias_position(j)] = biases[j];
    // This one check covers all the reads of the feature transformer above, as a failure in any of
    // them sticks to the stream.
    if (!stream)
        return std::nullopt;

    for (LayerStackParams& stack : network.stacks)
        if (!read_layer_stack(stream, stack))
            return std::nullopt;

    // Bytes left over after the last stack mean that the data does not have the expected layout,
    // so it is refused even though every field was read.
    if (stream.peek() != std::istream::traits_type::eof())
        return std::nullopt;
    return description;
}

bool write_network_data(std::ostream& stream, const Network& network, std::string_view description) {
    // The length field has 32 bits, and a longer description would be cut to a wrong length that
    // puts the reader out of step.
    if (description.size() > 0xFFFFFFFFu)
        return false;
    write_u32(stream, FileVersion);
    write_u32(stream, NetworkHash);
    write_u32(stream, std::uint32_t(description.size()));
    stream.write(description.data(), std::streamsize(description.size()));

    write_u32(stream, FeatureTransformerHash);
    std::int16_t biases[TransformedWidth];
    for (int j = 0; j < TransformedWidth; ++j)
        biases[j] = network.biases[bias_position(j)];
    write_values(stream, biases, TransformedWidth);
    // One write covers both blocks because they are adjacent in memory; the bytes equal those of
    // the reader's two separate reads.
    write_values(stream, network.threatWeights, ThreatBlock + PawnPairBlock);
    for (const auto& set : network.pieceSquareWeights)
        write_values(stream, set, PieceSquareBlock);
    if (!stream)
        return false;

    for (const LayerStackParams& stack : network.stacks)
        if (!write_layer_stack(stream, stack))
            return false;
    // Flushing brings out write errors that would otherwise stay hidden in the stream's buffer.
    return bool(stream.flush());
}

std::optional<std::string> Network::load_internal() {
    const std::span<const unsigned char> bytes = embedded_network();
    // Reads the embedded bytes in place, so the built-in network passes the same checks as one
    // from a file.
    MemoryBuffer buffer(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::istream stream(&buffer);
    return read_network_data(stream, *this);
}

void Network::load(const std::filesystem::path& programDirectory, std::string_view name, EvalFile& evalFile) {
    const std::filesystem::path wanted
        = path_from_utf8(std::string(name.empty() ? std::string_view(default_network_name()) : name));
    // Names are compared, not contents: asking again for the network already recorded does
    // nothing, even if its file has changed since.
    const auto is_current = [&] { return evalFile.currentName && *evalFile.currentName == wanted; };
    if (is_current())
        return;

    // A read that fails part-way has overwritten some parameters, so the
    // network in memory no longer matches the name it was loaded under.
    const auto record = [&](std::optional<std::string> description) {
        if (description) {
            evalFile.currentName = wanted;
            evalFile.description = std::move(*description);
        } else {
            evalFile.currentName.reset();
        }
    };

    // The embedded copy comes first for the default name. When it loads, the loop below returns at
    // once, and a file of that name is tried only if the embedded data was refused.
    if (wanted == std::filesystem::path(default_network_name()))
        record(load_internal());

    // The working directory, then the program's own (when it is known).
    const std::filesystem::path directories[2] = {std::filesystem::path(), programDirectory};
    // An empty program directory would only repeat the first attempt, so it is skipped. An
    // absolute wanted path replaces the directory it is joined to.
    for (int d = 0; d < (programDirectory.empty() ? 1 : 2); ++d) {
        if (is_current())
            return;
        std::ifstream file(directories[d] / wanted, std::ios::binary);
        // A file that cannot be opened records nothing: the network and its old name both stay,
        // and verify then notices that the name differs from the requested one.
        if (file)
            record(read_network_data(file, *this));
    }
}

std::string Network::save(const EvalFile& evalFile, const std::optional<std::filesystem::path>& fileName) const {
    if (!evalFile.currentName)
        return "Failed to export a net. No network file is currently loaded. Please load a network file first.";

    // Without a file name only the default network can be saved, under its own name and relative
    // to the working directory.
    std::filesystem::path target;
    if (fileName)
        target = *fileName;
    else if (*evalFile.currentName == std::filesystem::path(default_network_name()))
        target = default_network_name();
    else
        return "Failed to export a net. A non-embedded net can only be saved if the filename is specified";

    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    bool ok = file && write_network_data(file, *this, evalFile.description);
    // Closing writes out what is still buffered and can fail itself, so success is decided only
    // afterwards.
    file.close();
    ok = ok && !file.fail();
    return ok ? "Network saved successfully to " + path_to_utf8(target) : "Failed to export a net";
}

std::uint64_t Network::content_hash() const {
    if (!initialized)
        return 0;
    std::uint64_t h = 0;
    // Hashes the arrays one by one, which keeps initialized and any padding out of the value. They
    // are taken as they lie in memory, so the reordering of biases and dense weights enters the
    // hash.
    hash_combine(h, hash_bytes(biases, sizeof(biases)));
    for (const auto& set : pieceSquareWeights)
        hash_combine(h, hash_bytes(set, sizeof(set)));
    hash_combine(h, hash_bytes(threatWeights, sizeof(threatWeights)));
    hash_combine(h, FeatureTransformerHash);
    for (const LayerStackParams& stack : stacks) {
        hash_combine(h, hash_bytes(stack.fc0Biases, sizeof(stack.fc0Biases)));
        hash_combine(h, hash_bytes(stack.fc0Weights, sizeof(stack.fc0Weights)));
        hash_combine(h, hash_bytes(stack.fc1Biases, sizeof(stack.fc1Biases)));
        hash_combine(h, hash_bytes(stack.fc1Weights, sizeof(stack.fc1Weights)));
        hash_combine(h, hash_bytes(&stack.fc2Bias, sizeof(stack.fc2Bias)));
        hash_combine(h, hash_bytes(stack.fc2Weights, sizeof(stack.fc2Weights)));
        hash_combine(h, LayerStackHash);
    }
    return h;
}

void load_replicated(NetworkReplicas& replicas, const std::filesystem::path& programDirectory, std::string_view name,
                     EvalFile& evalFile) {
    const std::filesystem::path wanted
        = path_from_utf8(std::string(name.empty() ? std::string_view(default_network_name()) : name));
    // The same test as in load, made early to avoid allocating and copying a whole network when
    // nothing would change.
    if (evalFile.currentName && *evalFile.currentName == wanted)
        return;
    NetworkPtr copy = make_network();
    // Starting from the current contents matters when no file can be opened: load then leaves the
    // copy as it is, and the replicas receive the parameters they already had.
    std::memcpy(static_cast<void*>(copy.get()), static_cast<const void*>(&*replicas), sizeof(Network));
    copy->load(programDirectory, name, evalFile);
    // The copy is handed on whatever load achieved. The outcome shows only in evalFile, which
    // verify compares with the requested name.
    replicas.prepare_replicate_from(*copy);
}

bool verify(const EvalFile& evalFile, std::string_view optionValue, const MessageSink& send) {
    // An empty option means the default network, as it does in load; the two must agree for the
    // name comparison to hold.
    const std::string name(optionValue.empty() ? std::string_view(default_network_name()) : optionValue);

    if (!evalFile.currentName || *evalFile.currentName != path_from_utf8(name)) {
        const std::string& defaultName = default_network_name();
        std::string text;
        text += "ERROR: Network evaluation parameters compatible with the engine must be available.\n";
        text += "ERROR: The network file " + name + " was not loaded successfully.\n";
        text += "ERROR: The UCI option EvalFile might need to specify the full path, including the "
                "directory name, to the network file.\n";
        text += "ERROR: The default net " + defaultName
              + " is built into the engine: leave EvalFile empty or set it to " + defaultName
              + " to use it, or write it to a file with the export_net command.\n";
        text += "ERROR: The engine will be terminated now.\n";
        send(text);
        return false;
    }

    // The size is a whole number of MiB, rounded down by the integer division.
    send("NNUE evaluation using " + name + " (" + std::to_string(sizeof(Network) / (1024 * 1024)) + "MiB, ("
         + std::to_string(InputFeatures) + ", " + std::to_string(TransformedWidth) + ", "
         + std::to_string(Fc0Outputs) + ", " + std::to_string(Fc1Outputs) + ", 1))");
    return true;
}

bool verify(const EvalFile& evalFile, std::string_view optionValue, const NetworkReplicas& replicas,
            const MessageSink& send) {
    if (!verify(evalFile, optionValue, send))
        return false;
    // Reached only when the name check has passed. Replica errors are reported, with numbering
    // from 1, but do not change the result.
    for (std::size_t i = 0; i < replicas.replica_count(); ++i) {
        std::string line = "Network replica " + std::to_string(i + 1) + ": " + replicas.replica_status_text(i);
        const std::string detail = replicas.replica_error_text(i);
        if (!detail.empty())
            line += " " + detail;
        send(line);
    }
    return true;
}

}  // namespace Brennvik::Eval::NNUE
