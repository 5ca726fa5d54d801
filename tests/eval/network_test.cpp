/*
 * Checks how network files are read, written, loaded, saved and verified, with the built-in
 * network as the reference. The fixture loads that network once into builtin and evalFile, which
 * its tests share, so a test that needs other parameters or another current name works on its own
 * copy. The rejection tests stream pieces of the built-in bytes through SegmentBuffer, and the
 * byte comparisons write into CompareBuffer, so neither builds a second full-size file in memory.
 * The tests of load and save use real files in temporary directories and compare the resulting
 * networks by memory or by content hash.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "eval/network.h"
#include "support/temp_dir.h"

using namespace Brennvik;
using namespace Brennvik::Eval::NNUE;
using TestSupport::TempDir;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the built-in file so that a test can overwrite bytes in it.
Bytes embedded_bytes() {
    const auto bytes = embedded_network();
    return {bytes.begin(), bytes.end()};
}

// The result holds a value when the reader accepts the bytes and is empty when it refuses them.
// After a refusal the network may be partly overwritten.
std::optional<std::string> read_from(const Bytes& bytes, Network& network) {
    MemoryBuffer buffer(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::istream in(&buffer);
    return read_network_data(in, network);
}

// Reads its bytes from a list of read-only pieces in turn, so that a corrupt
// file can be presented as the good one with a piece cut out or replaced.
class SegmentBuffer : public std::streambuf {
public:
    // Only views are stored, so the arrays behind the segments must outlive the reading.
    explicit SegmentBuffer(std::vector<std::span<const unsigned char>> segments) : parts(std::move(segments)) {}

protected:
    // Called whenever the current piece is used up. It moves the get area to the next piece that
    // has bytes, or reports the end of the file when none is left.
    int_type underflow() override {
        while (next < parts.size()) {
            const std::span<const unsigned char> part = parts[next++];
            // An empty piece has no first byte to return, so it is skipped. Such pieces do occur:
            // a cut at 0 and an empty patch both produce one.
            if (!part.empty()) {
                // setg takes pointers to non-const char, although this buffer only reads through
                // them.
                char* begin = const_cast<char*>(reinterpret_cast<const char*>(part.data()));
                setg(begin, begin, begin + part.size());
                // to_int_type keeps a 0xFF byte apart from the end-of-file value, which a plain
                // conversion of a signed char would not.
                return traits_type::to_int_type(*gptr());
            }
        }
        return traits_type::eof();
    }

private:
    std::vector<std::span<const unsigned char>> parts;
    std::size_t next = 0;
};

// Compares everything written with the expected bytes, keeping nothing.
class CompareBuffer : public std::streambuf {
public:
    explicit CompareBuffer(std::span<const unsigned char> bytes) : expected(bytes) {}
    // Both conditions are needed: output that stops early agrees with the expected bytes as far as
    // it goes and shows only in the count.
    bool matches() const { return firstDifference == std::size_t(-1) && written == expected.size(); }
    std::size_t written = 0;
    // Offset of the first wrong or surplus byte; the largest size_t value means that none has been
    // seen.
    std::size_t firstDifference = std::size_t(-1);

protected:
    // Compares a block at offset written and stops comparing after the first difference. Bytes
    // past the expected end count as a difference.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        for (std::streamsize i = 0; i < n && firstDifference == std::size_t(-1); ++i)
            if (written + i >= expected.size() || (unsigned char)s[i] != expected[written + i])
                firstDifference = written + i;
        // The count goes on after a difference, so the total length is still right in the failure
        // report. Returning n tells the stream that everything was taken, so a mismatch never
        // looks like a write error.
        written += std::size_t(n);
        return n;
    }
    // No put area is ever set, so characters written singly arrive here and are passed on as
    // blocks of one.
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char ch = traits_type::to_char_type(c);
            xsputn(&ch, 1);
        }
        return traits_type::not_eof(c);
    }

private:
    std::span<const unsigned char> expected;
};

// Writes the network and compares the result with the expected file bytes.
void expect_written_bytes(const Network& network, std::string_view description,
                          std::span<const unsigned char> expected) {
    CompareBuffer compare(expected);
    std::ostream out(&compare);
    EXPECT_TRUE(write_network_data(out, network, description));
    EXPECT_EQ(compare.written, expected.size());
    EXPECT_TRUE(compare.matches()) << "first difference at byte " << compare.firstDifference;
}

// Compares the whole objects byte by byte, so every member takes part, not just the weights.
bool same_parameters(const Network& a, const Network& b) { return std::memcmp(&a, &b, sizeof(Network)) == 0; }

// The fixed part is 12 bytes, and bytes 8 to 11 hold the description length, lowest byte first.
// Length bytes 2C 01 00 00 mean 300, so the header ends at 312. The top byte is widened before its
// shift because 24 places could overflow an int.
std::size_t header_size(const Bytes& file) {
    return 12 + (file[8] | file[9] << 8 | file[10] << 16 | std::size_t(file[11]) << 24);
}

// Stores v lowest byte first, whatever the byte order of the machine. The four bytes must already
// exist, as the vector is not grown.
void put_u32(Bytes& file, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        file[at + i] = (unsigned char)(v >> (8 * i));
}

// A final newline adds no empty line: "a\nb\n" gives two entries. A caller that cares about that
// newline has to test for it separately.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Offsets within a file section of one layer stack.
constexpr std::size_t StackSize = 35208;
// Distance from the end of the header to the first layer stack. The stacks follow one another
// without gaps, so stack b starts b * StackSize bytes further on.
constexpr std::size_t StacksFromHeader = 135120900;

// Tests read the shared network and its EvalFile but must not change them, since later tests
// compare against both.
class NetworkFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        builtin = make_network();
        // An empty name selects the built-in network. The call also fills in evalFile, so its name
        // and description are valid from here on.
        builtin->load(fs::path(), "", evalFile);
    }
    static void TearDownTestSuite() { builtin.reset(); }

    static inline NetworkPtr builtin;
    static inline EvalFile evalFile;
};

TEST_F(NetworkFile, BuiltInNetworkIsCurrentUnderItsDefaultName) {
    EXPECT_TRUE(std::regex_match(default_network_name(), std::regex("nn-[0-9a-f]{12}\\.nnue")));
    ASSERT_TRUE(evalFile.currentName.has_value());
    EXPECT_EQ(*evalFile.currentName, fs::path(default_network_name()));
    EXPECT_NE(evalFile.description.find("Valtrean"), std::string::npos);
    // The description is the one part whose length varies, so its size alone determines the size
    // of the file.
    EXPECT_EQ(embedded_network().size(), network_file_size(evalFile.description.size()));
    EXPECT_EQ(builtin->initialized, 1);
}

TEST_F(NetworkFile, WritingRestoresTheBuiltInBytesExactly) {
    expect_written_bytes(*builtin, evalFile.description, embedded_network());
}

// The generated network has uniform biases and few non-zero weights, so a
// file with a distinct value in every rearranged position shows whether
// reading puts each value where the vector code expects it and writing
// brings it back.
TEST_F(NetworkFile, RearrangedBlocksRoundTripThroughMemory) {
    Bytes file = embedded_bytes();
    const std::size_t h = header_size(file);
    // Gives bias j the value j as a 16-bit number, lowest byte first, after the 4-byte hash that
    // follows the header. Bias 300 becomes 2C 01.
    for (int j = 0; j < TransformedWidth; ++j) {
        file[h + 4 + 2 * j] = (unsigned char)(j & 0xFF);
        file[h + 5 + 2 * j] = (unsigned char)(j >> 8);
    }
    for (int b = 0; b < LayerStacks; ++b) {
        const std::size_t at = h + StacksFromHeader + b * StackSize;
        // Starting at 4 leaves the hash of the stack intact, without which the file would be
        // refused. The values run from 0 to 250 and are shifted by 7 from one stack to the next,
        // so neighbouring bytes and neighbouring stacks differ.
        for (std::size_t k = 4; k < StackSize; ++k)
            file[at + k] = (unsigned char)((k * 31 + b * 7) % 251);
    }
    // The threat weights begin at 2052, which is 4 bytes of hash plus 1024 biases of 2 bytes.
    file[h + 2052 + 12345] = 99;  // a threat weight

    NetworkPtr network = make_network();
    // Accepting the file shows that its hashes do not depend on the parameter values, which have
    // just been changed.
    ASSERT_TRUE(read_from(file, *network));

    for (int j = 0; j < TransformedWidth; ++j)
        ASSERT_EQ(network->biases[bias_position(j)], j) << "bias " << j;
    // Unlike the biases, this weight is found in memory at its index in the file.
    EXPECT_EQ(network->threatWeights[12345], 99);
    for (int b : {0, 17, 31}) {
        const std::size_t at = h + StacksFromHeader + b * StackSize;
        const LayerStackParams& stack = network->stacks[b];
        // Inputs 3 and 4 lie on either side of a group boundary. The weights start at 132, after
        // the hash and 32 biases of 4 bytes. For output 0 and input 3 the file offset is 135,
        // which in stack 0 holds 135 * 31 % 251 = 169, read as the signed value -87.
        for (int o : {0, 5, 31})
            for (int i : {0, 3, 4, 1023})
                EXPECT_EQ(stack.fc0Weights[grouped_weight_position(Fc0Outputs, o, i)],
                          std::int8_t(file[at + 132 + o * TransformedWidth + i]));
        // 33028 is 132 plus 32 * 1024 weights of the first layer plus 128 bytes of biases for the
        // second.
        for (int o : {0, 31})
            for (int i : {1, 62})
                EXPECT_EQ(stack.fc1Weights[grouped_weight_position(Fc1Outputs, o, i)],
                          std::int8_t(file[at + 33028 + o * Fc1Inputs + i]));
        // 35080 follows 32 * 64 weights and one 4-byte bias. The 128 weights of the last layer
        // then end exactly at StackSize, 35208, and keep their file order.
        EXPECT_EQ(stack.fc2Weights[100], std::int8_t(file[at + 35080 + 100]));
    }

    // Writing has to undo each rearrangement and put the same hashes and description back.
    expect_written_bytes(*network, evalFile.description, file);
}

TEST(NetworkLayout, BiasAndWeightPositions) {
#if VALTREAN_AVX2_LANES
    // Chunks 1 and 2 and chunks 5 and 6 of each group of 64 trade places.
    EXPECT_EQ(bias_position(7), 7);
    // A chunk is 8 biases. Bias 8 opens chunk 1 and moves to chunk 2 at 16, while 40 opens chunk 5
    // and moves to 48. Chunk 0, with bias 7, stays.
    EXPECT_EQ(bias_position(8), 16);
    EXPECT_EQ(bias_position(16), 8);
    EXPECT_EQ(bias_position(40), 48);
    // The pattern repeats per group: 73 is element 1 of chunk 1 in the second group, so it lands
    // at 64 + 16 + 1.
    EXPECT_EQ(bias_position(64 + 9), 64 + 17);
#else
    // The 512-bit and 128-bit code keeps the elements in natural order.
    for (int j : {0, 8, 16, 40, 64 + 9, 1023})
        EXPECT_EQ(bias_position(j), j);
#endif
    // Marks every slot that is hit. Two biases sharing a slot would leave another one unmarked, so
    // a full count proves that no bias overwrites another.
    std::vector<bool> seen(TransformedWidth);
    for (int j = 0; j < TransformedWidth; ++j)
        seen[bias_position(j)] = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), TransformedWidth);

    // One 4-input group meets all 32 outputs in a 128-byte run.
    EXPECT_EQ(grouped_weight_position(32, 0, 0), 0u);
    // These positions fit i / 4 * 128 + o * 4 + i % 4. Output 31 with input 3 gives 0 + 124 + 3 =
    // 127, and input 4 opens the next run at 128.
    EXPECT_EQ(grouped_weight_position(32, 1, 0), 4u);
    EXPECT_EQ(grouped_weight_position(32, 0, 3), 3u);
    EXPECT_EQ(grouped_weight_position(32, 31, 3), 127u);
    EXPECT_EQ(grouped_weight_position(32, 0, 4), 128u);
}

TEST_F(NetworkFile, CorruptFilesAreRejected) {
    const std::span<const unsigned char> good = embedded_network();
    const std::size_t n = good.size();
    const std::size_t h = 12 + evalFile.description.size();
    // Marks a case in which no good bytes follow the patch.
    constexpr std::size_t None = std::size_t(-1);
    // Copies the four bytes at the offset and changes one bit, enough to make a version or hash
    // wrong while the length of the file stays the same.
    const auto flipped = [&](std::size_t at) {
        Bytes word(good.begin() + at, good.begin() + at + 4);
        word[0] ^= 1;
        return word;
    };
    const auto le32 = [](std::uint32_t v) {
        Bytes word(4);
        put_u32(word, 0, v);
        return word;
    };
    // The good bytes up to cut, then patch, then the good bytes from resume.
    struct Case {
        const char* what;
        std::size_t cut;
        Bytes patch;
        std::size_t resume;
    };
    // The last stack ends the file, so its hash is at n - StackSize. In the description case the
    // length field claims n bytes although only n - 12 follow it. The patches live in this array,
    // which outlasts the views taken of them below.
    const Case cases[] = {
        {"wrong version", 0, flipped(0), 4},
        {"wrong network hash", 4, flipped(4), 8},
        {"wrong feature-transformer hash", h, flipped(h), h + 4},
        {"wrong hash of the last layer stack", n - StackSize, flipped(n - StackSize), n - StackSize + 4},
        {"one extra byte", n, {0}, None},
        {"one byte short", n - 1, {}, None},
        {"cut inside the weights", h + 1000000, {}, None},
        {"description longer than the file", 8, le32(std::uint32_t(n)), 12},
        {"header only", 12, {}, None},
        {"empty", 0, {}, None},
    };

    NetworkPtr network = make_network();
    const auto read = [&](std::vector<std::span<const unsigned char>> segments) {
        SegmentBuffer buffer(std::move(segments));
        std::istream in(&buffer);
        return read_network_data(in, *network);
    };
    // The undamaged file in two pieces must be accepted first. Otherwise a refusal below could
    // come from the way the pieces are joined and not from the damage.
    ASSERT_TRUE(read({good.first(n / 2), good.subspan(n / 2)}));
    for (const Case& c : cases) {
        std::vector<std::span<const unsigned char>> segments{good.first(c.cut), c.patch};
        if (c.resume != None)
            segments.push_back(good.subspan(c.resume));
        EXPECT_FALSE(read(segments)) << c.what;
    }
}

// Seeded random damage to the built-in file: cut short anywhere, extended by random
// bytes, or header bytes flipped. The reader must reject every damaged file without
// crashing (the sanitizer build checks the memory accesses) and accept one whose only
// change is in the free description text.
TEST_F(NetworkFile, RandomlyDamagedFilesAreRejected) {
    const std::span<const unsigned char> good = embedded_network();
    const std::size_t n = good.size();
    const std::size_t h = 12 + evalFile.description.size();  // version, hash, length, description
    // The fixed seed makes every run apply the same damage, so a failing round can be repeated.
    std::mt19937_64 rng(17);
    // Gives a number from 0 to k - 1, so k must not be 0. A cut from below(n) therefore always
    // loses at least one byte.
    const auto below = [&](std::size_t k) { return std::size_t(rng() % k); };

    NetworkPtr network = make_network();
    const auto read = [&](std::vector<std::span<const unsigned char>> segments) {
        SegmentBuffer buffer(std::move(segments));
        std::istream in(&buffer);
        return read_network_data(in, *network);
    };
    for (int round = 0; round < 16; ++round) {
        const std::string context = "round " + std::to_string(round);
        switch (round % 3) {
        case 0: {
            const std::size_t cut = below(n);
            EXPECT_FALSE(read({good.first(cut)})) << context << ", cut at " << cut;
            break;
        }
        case 1: {
            Bytes tail(1 + below(64));
            for (auto& b : tail) b = (unsigned char)rng();
            EXPECT_FALSE(read({good, tail})) << context << ", " << tail.size() << " bytes added";
            break;
        }
        default: {
            // Flip bytes among the header and the feature-transformer hash after it.
            Bytes head(good.begin(), good.begin() + std::ptrdiff_t(h + 4));
            bool onlyDescription = true;
            // Changes one to three bytes. Odd rounds aim at the 12 fixed bytes, which a pick from
            // the whole range would seldom hit; even rounds may also hit the description or the
            // hash after it.
            for (int k = 1 + int(below(3)); k > 0; --k) {
                const std::size_t at = round % 2 ? below(12) : below(h + 4);
                // The mask runs from 1 to 255, because 0 would leave the byte as it was.
                head[at] ^= (unsigned char)(1 + below(255));
                // A single hit outside the description, its length field included, is enough to
                // make refusal the expected result.
                onlyDescription = onlyDescription && at >= 12 && at < h;
            }
            const auto result = read({head, good.subspan(h + 4)});
            EXPECT_EQ(result.has_value(), onlyDescription) << context;
            if (result) EXPECT_TRUE(same_parameters(*network, *builtin)) << context;
        }
        }
    }
    // The reader is still sound after all that.
    ASSERT_TRUE(read({good}));
    // One complete read must replace whatever the refused ones left in this same network.
    EXPECT_TRUE(same_parameters(*network, *builtin));
}

TEST_F(NetworkFile, LoadTakesTheWorkingDirectoryThenTheProgramDirectory) {
    TempDir work, program;
    ASSERT_EQ(builtin->save(evalFile, program / "copy.nnue"),
              "Network saved successfully to " + (program / "copy.nnue").string());
    // A file that breaks off after the description and the biases.
    const auto good = embedded_network();
    const Bytes bad(good.begin(), good.begin() + 1000000);

    // The relative names below are looked up from the work directory. A failed ASSERT leaves only
    // this lambda, not the whole test.
    TestSupport::in_directory(work.path(), [&] {
        // Only in the program directory.
        NetworkPtr network = make_network();
        EvalFile file;
        network->load(program.path(), "copy.nnue", file);
        ASSERT_TRUE(file.currentName.has_value());
        EXPECT_EQ(*file.currentName, fs::path("copy.nnue"));
        EXPECT_EQ(file.description, evalFile.description);
        EXPECT_TRUE(same_parameters(*network, *builtin));

        // The name already current: nothing is read, not even a changed file.
        network->biases[0] = 77;
        network->load(program.path(), "copy.nnue", file);
        EXPECT_EQ(network->biases[0], 77);

        // A missing file changes nothing.
        network->load(program.path(), "missing.nnue", file);
        EXPECT_EQ(*file.currentName, fs::path("copy.nnue"));
        EXPECT_EQ(network->biases[0], 77);

        // A corrupt working-directory copy is read first, then the good one.
        TestSupport::write_bytes(work / "copy2.nnue", bad);
        // A second name is needed because copy.nnue is already current and would not be read. The
        // hard link provides it without copying the large file.
        fs::create_hard_link(program / "copy.nnue", program / "copy2.nnue");
        network->load(program.path(), "copy2.nnue", file);
        EXPECT_EQ(*file.currentName, fs::path("copy2.nnue"));
        // Equality also shows that the complete file replaced the partial parameters and the
        // marker.
        EXPECT_TRUE(same_parameters(*network, *builtin));
    });
}

// A read that fails part-way leaves parameters of two networks in memory;
// the name of the earlier one must not vouch for them any more.
TEST_F(NetworkFile, FailedReadLeavesNoCurrentName) {
    TempDir dir;
    const auto good = embedded_network();
    TestSupport::write_bytes(dir / "bad.nnue", Bytes(good.begin(), good.begin() + 1000000));

    NetworkPtr network = make_network();
    // Starts from a complete network whose name is current, so there is an earlier name that the
    // failed load has to clear.
    std::memcpy(static_cast<void*>(network.get()), builtin.get(), sizeof(Network));
    EvalFile file = evalFile;
    network->load(fs::path(), (dir / "bad.nnue").string(), file);
    EXPECT_FALSE(file.currentName.has_value());

    std::vector<std::string> messages;
    const MessageSink collect = [&](std::string_view text) { messages.emplace_back(text); };
    EXPECT_FALSE(verify(file, (dir / "bad.nnue").string(), collect));
    // The empty value stands for the default name, which was current before the failed load.
    EXPECT_FALSE(verify(file, "", collect));

    // Going back to the default name reads the built-in network again.
    network->load(fs::path(), "", file);
    EXPECT_EQ(*file.currentName, fs::path(default_network_name()));
    EXPECT_TRUE(same_parameters(*network, *builtin));
}

// The "EvalFile" change on the replicated network: export under a new name,
// then load a different network and go back to the exported one.
TEST_F(NetworkFile, LoadingThroughTheReplicas) {
    TempDir dir;
    // Declared before the replicas, so it is destroyed after them.
    ReplicationContext context;
    NetworkReplicas replicas(context, *builtin);
    EvalFile file = evalFile;
    const std::uint64_t builtinHash = builtin->content_hash();

    ASSERT_EQ(replicas->save(file, dir / "same.nnue"), "Network saved successfully to " + (dir / "same.nnue").string());
    // A different network: one fc2 weight changed.
    fs::copy_file(dir / "same.nnue", dir / "other.nnue");
    // The last byte of the file is the last fc2 weight of the last stack, which is why the check
    // below looks there.
    TestSupport::patch_bytes(dir / "other.nnue", fs::file_size(dir / "other.nnue") - 1, {5});

    load_replicated(replicas, fs::path(), (dir / "other.nnue").string(), file);
    EXPECT_EQ(*file.currentName, dir / "other.nnue");
    EXPECT_EQ(replicas->stacks[LayerStacks - 1].fc2Weights[Fc2Inputs - 1], 5);
    EXPECT_NE(replicas->content_hash(), builtinHash);

    load_replicated(replicas, fs::path(), (dir / "same.nnue").string(), file);
    EXPECT_EQ(*file.currentName, dir / "same.nnue");
    // The hash depends on the parameters and not on the file name, so the exported copy gives the
    // built-in value again.
    EXPECT_EQ(replicas->content_hash(), builtinHash);

    // A missing file keeps the parameters, and the check refuses the name.
    load_replicated(replicas, fs::path(), (dir / "missing.nnue").string(), file);
    EXPECT_EQ(replicas->content_hash(), builtinHash);
    // The network in use is still same.nnue, which is not the name asked for.
    EXPECT_FALSE(verify(file, (dir / "missing.nnue").string(), [](std::string_view) {}));

    load_replicated(replicas, fs::path(), "", file);
    EXPECT_EQ(*file.currentName, fs::path(default_network_name()));
    EXPECT_TRUE(same_parameters(*replicas, *builtin));
}

TEST_F(NetworkFile, ExportWithoutNameWritesTheDefaultFile) {
    TempDir dir;
    // Without a name, save writes to the current directory, so the test moves to a temporary one
    // first.
    TestSupport::in_directory(dir.path(), [&] {
        EXPECT_EQ(builtin->save(evalFile, std::nullopt), "Network saved successfully to " + default_network_name());
    });
    const fs::path written = dir / default_network_name();
    ASSERT_TRUE(fs::exists(written));
    EXPECT_EQ(TestSupport::read_bytes(written), embedded_bytes());

    // The name is taken from the file's SHA-256.
    const std::string command = "sha256sum '" + written.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char digest[65] = {};
    ASSERT_EQ(std::fread(digest, 1, 64, pipe), 64u);
    pclose(pipe);
    EXPECT_EQ("nn-" + std::string(digest, 12) + ".nnue", default_network_name());
}

TEST_F(NetworkFile, ExportFailureMessages) {
    TempDir dir;
    // Having no current network is reported even though a file name is given.
    EXPECT_EQ(builtin->save(EvalFile{}, dir / "x.nnue"),
              "Failed to export a net. No network file is currently loaded. Please load a network file first.");
    // A network loaded from elsewhere is not written under its own name without being asked, so a
    // missing file name is an error here.
    EXPECT_EQ(builtin->save(EvalFile{fs::path("other.nnue"), "d"}, std::nullopt),
              "Failed to export a net. A non-embedded net can only be saved if the filename is specified");
    EXPECT_EQ(builtin->save(evalFile, dir / "no-such-directory" / "x.nnue"), "Failed to export a net");
    // The first call was refused before it created its file.
    EXPECT_FALSE(fs::exists(dir / "x.nnue"));
}

TEST_F(NetworkFile, VerifyReportsTheNetworkInUse) {
    std::vector<std::string> messages;
    const MessageSink collect = [&](std::string_view text) { messages.emplace_back(text); };
    const std::string expected =
        "NNUE evaluation using " + default_network_name() + " (129MiB, (131952, 1024, 32, 32, 1))";

    for (const std::string& value : {std::string(), default_network_name()}) {
        // The sink appends, so the list is emptied before each call whose messages are compared as
        // a whole.
        messages.clear();
        EXPECT_TRUE(verify(evalFile, value, collect));
        EXPECT_EQ(messages, std::vector<std::string>{expected});
    }

    ReplicationContext context;
    {
        NetworkReplicas replicas(context, *builtin);
        messages.clear();
        // This overload adds a line about the replica after the usual one. Index 0 is reported as
        // replica 1.
        EXPECT_TRUE(verify(evalFile, "", replicas, collect));
        // Shared memory unless the machine has too little of it.
        const std::string replicaLine = replicas.replica(0)->is_shared()
                                          ? "Network replica 1: Shared memory."
                                          : "Network replica 1: Local memory. Shared memory not "
                                            "supported by the OS. Local allocation fallback.";
        EXPECT_EQ(messages, (std::vector<std::string>{expected, replicaLine}));
    }
}

TEST_F(NetworkFile, VerifyFailsWithFiveErrorLines) {
    std::vector<std::string> messages;
    const MessageSink collect = [&](std::string_view text) { messages.emplace_back(text); };

    EXPECT_FALSE(verify(evalFile, "other.nnue", collect));
    EXPECT_FALSE(verify(EvalFile{}, "", collect));
    // Each failure arrives as one message containing all five lines, so two calls give two
    // messages.
    ASSERT_EQ(messages.size(), 2u);

    const std::vector<std::string> lines = split_lines(messages[0]);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(messages[0].back(), '\n');
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    for (const std::string& line : lines)
        EXPECT_EQ(line.rfind("ERROR: ", 0), 0u) << line;
    EXPECT_EQ(lines[0], "ERROR: Network evaluation parameters compatible with the engine must be available.");
    EXPECT_EQ(lines[1], "ERROR: The network file other.nnue was not loaded successfully.");
    EXPECT_EQ(lines[2], "ERROR: The UCI option EvalFile might need to specify the full path, including the "
                        "directory name, to the network file.");
    EXPECT_NE(lines[3].find(default_network_name()), std::string::npos);
    EXPECT_EQ(lines[3].find("http"), std::string::npos);
    EXPECT_EQ(lines[4], "ERROR: The engine will be terminated now.");

    // With an empty value the error names the default network.
    EXPECT_NE(messages[1].find("The network file " + default_network_name() + " was not loaded"), std::string::npos);
}

TEST_F(NetworkFile, ContentHashTellsNetworksApart) {
    NetworkPtr network = make_network();
    // A network that has not been filled hashes to 0, so 0 cannot be mistaken for a loaded one.
    EXPECT_EQ(network->content_hash(), 0u);

    std::memcpy(static_cast<void*>(network.get()), builtin.get(), sizeof(Network));
    EXPECT_NE(builtin->content_hash(), 0u);
    EXPECT_EQ(network->content_hash(), builtin->content_hash());

    network->stacks[31].fc2Weights[127] ^= 1;
    EXPECT_NE(network->content_hash(), builtin->content_hash());
    // The same XOR again restores the weight, so the next check depends on the piece-square change
    // alone.
    network->stacks[31].fc2Weights[127] ^= 1;
    network->pieceSquareWeights[2][5] ^= 1;
    EXPECT_NE(network->content_hash(), builtin->content_hash());
}

}  // namespace
