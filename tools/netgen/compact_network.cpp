/*
 * Converts a network between three forms: the full network file, a CompactNetwork of factor rows
 * plus residual rows, and a zlib-compressed byte string. compact_of splits a full file into the
 * middle form and expand rebuilds it; serialise packs that form and deserialise unpacks it with
 * checks on sizes, counts and indices. The two directions are written separately, so a change to
 * the field order, the row arithmetic or the stack layout has to be made on both sides. Nothing is
 * kept between calls; the last two functions move whole byte vectors to and from disk.
 */
#include "compact_network.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace Brennvik::Eval::NNUE::Compact {

namespace {

// The eighth byte is the version that serialise writes and the highest that deserialise accepts;
// only the first seven must match exactly.
constexpr unsigned char Magic[8] = {'V', 'T', 'C', 'N', 'E', 'T', 0, 2};
constexpr unsigned char FirstVersion = 1;
// Magic with version, payload size, compressed size, eight bytes each.
constexpr std::size_t HeaderBytes = 8 + 8 + 8;

// Offsets of the blocks of a network file, after the header and description.
constexpr std::size_t BiasOffset = 4;
// The offsets follow from the block sizes: 4 + 1024 x 2 bias bytes = 2052, and 2052 + 64,368 rows
// x 1024 = 65,914,884. A change to a table size must move each later offset too.
constexpr std::size_t ThreatOffset = 2052;
constexpr std::size_t PieceSquareOffset = 65914884;
// 65,914,884 + 3 weight sets x 22,528 rows x 1024 bytes.
constexpr std::size_t StacksOffset = 135120900;
constexpr std::size_t WeightSetBytes = std::size_t(PieceSquareFeatures) * RowWidth;

// Appends values to a growing buffer in little-endian order, whatever the byte order of the
// machine.
class Writer {
public:
    std::vector<unsigned char> out;

    template <typename T>
    void put(T v) {
        // Going through the unsigned type keeps the bit pattern of negative values: int16 -2
        // becomes 0xFFFE and is written as FE FF.
        for (std::size_t i = 0; i < sizeof(T); ++i)
            out.push_back((unsigned char)(std::uint64_t(std::make_unsigned_t<T>(v)) >> (8 * i)));
    }
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        out.insert(out.end(), b, b + n);
    }
};

// Reads what Writer wrote from a buffer it does not own, which must outlive it. A read that would
// pass the end returns false and leaves the position where it was.
class Reader {
public:
    Reader(const unsigned char* p, std::size_t n) : data(p), size(n) {}

    template <typename T>
    bool get(T& v) {
        // pos never exceeds size, so the subtraction cannot wrap, whereas pos + n could for a very
        // large n.
        if (size - pos < sizeof(T))
            return false;
        std::make_unsigned_t<T> u = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            u |= std::make_unsigned_t<T>(std::make_unsigned_t<T>(data[pos + i]) << (8 * i));
        pos += sizeof(T);
        v = T(u);
        return true;
    }
    bool bytes(void* p, std::size_t n) {
        if (size - pos < n)
            return false;
        if (n == 0)  // p may be the null data() of an empty vector
            return true;
        std::memcpy(p, data + pos, n);
        pos += n;
        return true;
    }
    // Lets a caller insist that the input was used up exactly, not merely that it was long enough.
    [[nodiscard]] bool at_end() const { return pos == size; }

private:
    const unsigned char* data;
    std::size_t size;
    std::size_t pos = 0;
};

// Writes the fields in network-file order without the hash, which expand puts in front itself.
// get_stack must read the same fields in the same order.
void put_stack(Writer& w, const LayerStack& s) {
    for (std::int32_t b : s.fc0Biases)
        w.put(b);
    w.bytes(s.fc0Weights, sizeof(s.fc0Weights));
    for (std::int32_t b : s.fc1Biases)
        w.put(b);
    w.bytes(s.fc1Weights, sizeof(s.fc1Weights));
    w.put(s.fc2Bias);
    w.bytes(s.fc2Weights, sizeof(s.fc2Weights));
}

// On failure the stack is left partly filled, so callers drop the whole network.
bool get_stack(Reader& r, LayerStack& s) {
    for (std::int32_t& b : s.fc0Biases)
        if (!r.get(b))
            return false;
    if (!r.bytes(s.fc0Weights, sizeof(s.fc0Weights)))
        return false;
    for (std::int32_t& b : s.fc1Biases)
        if (!r.get(b))
            return false;
    return r.bytes(s.fc1Weights, sizeof(s.fc1Weights)) && r.get(s.fc2Bias)
        && r.bytes(s.fc2Weights, sizeof(s.fc2Weights));
}

void put_rows(Writer& w, const SparseRows& rows) {
    w.put(std::uint32_t(rows.size()));
    for (std::uint32_t i : rows.index)
        w.put(i);
    w.bytes(rows.values.data(), rows.values.size());
}

// Reads what put_rows wrote. The count is checked against limit before it sizes a buffer, and
// indices must rise strictly below limit. This also rules out duplicates: expand adds a threat
// residual to what is already in place, so a repeated row would be added twice. error must not be
// null.
bool get_rows(Reader& r, SparseRows& rows, std::uint32_t limit, std::string* error) {
    std::uint32_t n = 0;
    if (!r.get(n) || n > limit) {
        *error = "bad row count";
        return false;
    }
    rows.index.resize(n);
    for (std::uint32_t k = 0; k < n; ++k) {
        if (!r.get(rows.index[k]) || rows.index[k] >= limit || (k > 0 && rows.index[k] <= rows.index[k - 1])) {
            *error = "bad row index";
            return false;
        }
    }
    rows.values.resize(std::size_t(n) * RowWidth);
    if (!r.bytes(rows.values.data(), rows.values.size())) {
        *error = "truncated rows";
        return false;
    }
    return true;
}

void put_u32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = (unsigned char)(v >> (8 * i));
}

}  // namespace

std::vector<unsigned char> expand(const CompactNetwork& net) {
    // 12 bytes stand before the description: two fixed words and its length.
    const std::size_t header = 12 + net.description.size();
    // The zero fill matters: rows that are neither stored nor covered by a factor stay zero.
    std::vector<unsigned char> f(header + StacksOffset + LayerStacks * StackFileBytes, 0);
    // compact_of tests for these same constants, as it does for the feature transformer and stack
    // words below.
    put_u32(&f[0], 0x6A448AFA);
    put_u32(&f[4], 0xC0357A83);
    put_u32(&f[8], std::uint32_t(net.description.size()));
    std::memcpy(&f[12], net.description.data(), net.description.size());
    put_u32(&f[header], 0xA3060B95);
    for (int j = 0; j < TransformedWidth; ++j) {
        const auto u = std::uint16_t(net.biases[j]);
        f[header + BiasOffset + 2 * j] = (unsigned char)u;
        f[header + BiasOffset + 2 * j + 1] = (unsigned char)(u >> 8);
    }

    unsigned char* threats = &f[header + ThreatOffset];
    if (net.threatFactor.empty()) {
        for (std::size_t k = 0; k < net.threat.size(); ++k)
            std::memcpy(threats + std::size_t(net.threat.index[k]) * RowWidth, net.threat.row(k), RowWidth);
    } else {
        // Each row first gets its factor row, since the residual loop below reads the factor back
        // from the output. threatFactorOf must have an entry for every threat table row here.
        for (std::size_t r = 0; r < std::size_t(ThreatTableRows); ++r)
            std::memcpy(threats + r * RowWidth, net.threatFactor.data() + std::size_t(net.threatFactorOf[r]) * RowWidth,
                        RowWidth);
        for (std::size_t k = 0; k < net.threat.size(); ++k) {
            unsigned char* out = threats + std::size_t(net.threat.index[k]) * RowWidth;
            const std::int8_t* residual = net.threat.row(k);
            // With factor -100 and residual -56 the sum -156 wraps to 100.
            for (int j = 0; j < RowWidth; ++j)
                out[j] = (unsigned char)combine_threat(std::int8_t(out[j]), residual[j]);
        }
    }

    // Piece-square rows: the factor of the piece and square, plus the row's own
    // residual where it has one.
    unsigned char* psq = &f[header + PieceSquareOffset];
    // The same factor row serves every weight set and every block of 704 features, so feature 705
    // takes factor row 1.
    if (!net.factor.empty())
        for (int ws = 0; ws < WeightSets; ++ws)
            for (int feature = 0; feature < PieceSquareFeatures; ++feature)
                std::memcpy(psq + ws * WeightSetBytes + std::size_t(feature) * RowWidth,
                            net.factor.data() + std::size_t(feature % FactorRows) * RowWidth, RowWidth);
    for (std::size_t k = 0; k < net.residual.size(); ++k) {
        const std::uint32_t row = net.residual.index[k];
        // row counts across weight sets, but 22,528 is 32 x 704, so the remainder still names the
        // right factor row: row 22,528 + 705 gives 1, as feature 705 does.
        const std::int8_t* factor =
            net.factor.empty() ? nullptr : net.factor.data() + std::size_t(row % FactorRows) * RowWidth;
        unsigned char* out = psq + std::size_t(row) * RowWidth;
        const std::int8_t* residual = net.residual.row(k);
        // Overwrites the factor copy made above with the clamped sum; without a factor the
        // residual is the weight itself.
        for (int j = 0; j < RowWidth; ++j)
            out[j] = (unsigned char)combine(factor ? factor[j] : 0, residual[j]);
    }

    for (int b = 0; b < LayerStacks; ++b) {
        const std::size_t at = header + StacksOffset + b * StackFileBytes;
        Writer w;
        w.put(std::uint32_t(0x63337116));
        put_stack(w, net.stacks[b]);
        // The hash and the stack together must come to StackFileBytes, or this copy would run into
        // the next stack or past the end of the buffer.
        std::memcpy(&f[at], w.out.data(), w.out.size());
    }
    return f;
}

namespace {

std::uint32_t get_u32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Splits rows into factor rows and residual rows. rowsOf[g] lists the rows
// (pointers to RowWidth int8) sharing factor row g. With clampedSum the full
// weight is clamp(factor + residual), so the factor is kept within 127 of
// every row's weight; otherwise it is (factor + residual) mod 256.
void split_rows(const std::vector<std::vector<std::uint32_t>>& rowsOf, const std::int8_t* table, bool clampedSum,
                std::vector<std::int8_t>& factor, SparseRows& residual) {
    // Groups without rows keep a factor row of zeros.
    factor.assign(rowsOf.size() * RowWidth, 0);
    // One tally of 256 possible weights for each column, reused by all groups. 16 bits are enough,
    // as even a group holding all 64,368 threat rows stays below 65,536.
    std::vector<std::uint16_t> counts(std::size_t(RowWidth) * 256, 0);
    std::vector<std::uint32_t> rows;
    for (std::size_t g = 0; g < rowsOf.size(); ++g) {
        std::int8_t* f = factor.data() + g * RowWidth;
        for (int j = 0; j < RowWidth; ++j) {
            // Starting lo and hi at opposite extremes lets the first row set both.
            int best = 0, bestCount = 0, lo = 127, hi = -128;
            for (std::uint32_t r : rowsOf[g]) {
                const int w = table[std::size_t(r) * RowWidth + j];
                lo = std::min(lo, w);
                hi = std::max(hi, w);
                // Adding 128 maps the weights -128..127 to 0..255.
                const int c = ++counts[std::size_t(j) * 256 + std::size_t(w + 128)];
                // Zero wins a tie in either order: 5 then 0 replaces the 5, while 0 then 5 leaves
                // the 0. Between other values, the first to reach the count stays.
                if (c > bestCount || (c == bestCount && w == 0))
                    best = w, bestCount = c;
            }
            // Only the entries this group touched are reset, which is far cheaper than clearing
            // all 1024 x 256 for each group.
            for (std::uint32_t r : rowsOf[g])
                counts[std::size_t(j) * 256 + std::size_t(table[std::size_t(r) * RowWidth + j] + 128)] = 0;
            // hi - lo <= 255, so the interval is never empty.
            if (clampedSum && !rowsOf[g].empty())
                best = std::clamp(best, hi - 127, lo + 128);
            f[j] = std::int8_t(best);
        }
        // A row equal to its factor in all columns needs no entry, because expand copies the
        // factor there anyway.
        for (std::uint32_t r : rowsOf[g])
            if (std::memcmp(table + std::size_t(r) * RowWidth, f, RowWidth) != 0)
                rows.push_back(r);
    }
    // Rows were collected group by group and so are out of order, while SparseRows and get_rows
    // need increasing indices.
    std::sort(rows.begin(), rows.end());
    // Maps a stored row back to its group. It ends at the highest stored row, so the loop below
    // skips rows beyond it.
    std::vector<std::uint16_t> groupOf(rows.empty() ? 0 : rows.back() + 1);
    for (std::size_t g = 0; g < rowsOf.size(); ++g)
        for (std::uint32_t r : rowsOf[g])
            if (r < groupOf.size())
                groupOf[r] = std::uint16_t(g);
    residual.index = rows;
    residual.values.resize(rows.size() * RowWidth);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const std::int8_t* w = table + std::size_t(rows[k]) * RowWidth;
        const std::int8_t* f = factor.data() + std::size_t(groupOf[rows[k]]) * RowWidth;
        // In the clamped case the difference already fits. Otherwise it may wrap: weight 100 with
        // factor -100 gives 200, stored as -56, which combine_threat turns back into 100.
        for (int j = 0; j < RowWidth; ++j)
            residual.values[k * RowWidth + std::size_t(j)] = std::int8_t(std::uint8_t(w[j] - f[j]));
    }
}

}  // namespace

// error is written without a null check, unlike in deserialise, so the caller must pass a string.
std::optional<CompactNetwork> compact_of(const std::vector<unsigned char>& file,
                                         const std::vector<std::uint16_t>& threatFactorOf, std::string* error) {
    const auto fail = [error](const char* why) {
        *error = why;
        return std::nullopt;
    };
    if (file.size() < 12 || get_u32(&file[0]) != 0x6A448AFA || get_u32(&file[4]) != 0xC0357A83)
        return fail("not a network file");
    const std::size_t header = 12 + get_u32(&file[8]);
    // The exact size puts every fixed offset used below within the file, so later reads need no
    // bounds checks of their own.
    if (file.size() != header + StacksOffset + LayerStacks * StackFileBytes)
        return fail("a network file of the wrong size");
    if (get_u32(&file[header]) != 0xA3060B95)
        return fail("bad feature transformer hash");
    if (!threatFactorOf.empty() && threatFactorOf.size() != std::size_t(ThreatTableRows))
        return fail("bad threat factor map");

    CompactNetwork net;
    net.description.assign(reinterpret_cast<const char*>(&file[12]), header - 12);
    for (int j = 0; j < TransformedWidth; ++j)
        net.biases[j] = std::int16_t(std::uint16_t(file[header + BiasOffset + 2 * j])
                                     | std::uint16_t(file[header + BiasOffset + 2 * j + 1]) << 8);

    const auto* psq = reinterpret_cast<const std::int8_t*>(&file[header + PieceSquareOffset]);
    std::vector<std::vector<std::uint32_t>> rowsOf(FactorRows);
    // Gathers rows r, r + 704, r + 1408 and so on across all weight sets, 96 rows for each factor
    // row.
    for (std::uint32_t r = 0; r < std::uint32_t(ResidualRowLimit); ++r)
        rowsOf[r % FactorRows].push_back(r);
    split_rows(rowsOf, psq, true, net.factor, net.residual);

    const auto* threats = reinterpret_cast<const std::int8_t*>(&file[header + ThreatOffset]);
    // Without a map only rows with a nonzero weight are kept, found in increasing order; expand
    // leaves the others zero.
    if (threatFactorOf.empty()) {
        for (std::uint32_t r = 0; r < std::uint32_t(ThreatTableRows); ++r) {
            const std::int8_t* w = threats + std::size_t(r) * RowWidth;
            if (std::any_of(w, w + RowWidth, [](std::int8_t v) { return v != 0; })) {
                net.threat.index.push_back(r);
                net.threat.values.insert(net.threat.values.end(), w, w + RowWidth);
            }
        }
    } else {
        // The highest factor number sets the number of groups, and unused numbers below it cost an
        // all-zero factor row each. deserialise accepts at most 64,368 factor rows.
        const std::size_t groups = std::size_t(*std::max_element(threatFactorOf.begin(), threatFactorOf.end())) + 1;
        rowsOf.assign(groups, {});
        for (std::uint32_t r = 0; r < std::uint32_t(ThreatTableRows); ++r)
            rowsOf[threatFactorOf[r]].push_back(r);
        split_rows(rowsOf, threats, false, net.threatFactor, net.threat);
        net.threatFactorOf = threatFactorOf;
    }

    for (int b = 0; b < LayerStacks; ++b) {
        const std::size_t at = header + StacksOffset + std::size_t(b) * StackFileBytes;
        if (get_u32(&file[at]) != 0x63337116)
            return fail("bad layer stack hash");
        // The reader sees just this stack without its hash, so at_end also confirms that the
        // fields fill the 35,204 bytes exactly.
        Reader r(&file[at + 4], StackFileBytes - 4);
        if (!get_stack(r, net.stacks[std::size_t(b)]) || !r.at_end())
            return fail("bad layer stack");
    }
    return net;
}

// Returns an empty vector if zlib fails. The field order here is the one deserialise expects.
std::vector<unsigned char> serialise(const CompactNetwork& net, int compressionLevel) {
    Writer w;
    w.put(std::uint32_t(net.description.size()));
    w.bytes(net.description.data(), net.description.size());
    for (std::int16_t b : net.biases)
        w.put(b);
    w.put(std::uint32_t(net.factor.size() / RowWidth));
    w.bytes(net.factor.data(), net.factor.size());
    put_rows(w, net.residual);
    const std::size_t threatFactorRows = net.threatFactor.size() / RowWidth;
    w.put(std::uint32_t(threatFactorRows));
    // The map is written without a length, so it must have exactly one entry for each threat table
    // row. A zero count tells the reader that neither map nor factor rows follow.
    if (threatFactorRows) {
        for (std::uint16_t f : net.threatFactorOf)
            w.put(f);
        w.bytes(net.threatFactor.data(), net.threatFactor.size());
    }
    put_rows(w, net.threat);
    for (const LayerStack& s : net.stacks)
        put_stack(w, s);

    // compress2 takes the room available in compressedSize and replaces it with the length used,
    // so the header can only be filled in afterwards.
    uLongf compressedSize = compressBound(uLong(w.out.size()));
    std::vector<unsigned char> out(HeaderBytes + compressedSize);
    if (compress2(out.data() + HeaderBytes, &compressedSize, w.out.data(), uLong(w.out.size()), compressionLevel)
        != Z_OK)
        return {};
    out.resize(HeaderBytes + compressedSize);
    std::memcpy(out.data(), Magic, 8);
    for (int i = 0; i < 8; ++i) {
        out[8 + i] = (unsigned char)(std::uint64_t(w.out.size()) >> (8 * i));
        out[16 + i] = (unsigned char)(std::uint64_t(compressedSize) >> (8 * i));
    }
    return out;
}

std::optional<CompactNetwork> deserialise(const std::vector<unsigned char>& bytes, std::string* error) {
    std::string ignored;
    // From here on error can be written through freely, also by get_rows.
    if (!error)
        error = &ignored;
    // The length test comes first, as the magic and the sizes are read from these bytes.
    if (bytes.size() < HeaderBytes || std::memcmp(bytes.data(), Magic, 7) != 0 || bytes[7] < FirstVersion
        || bytes[7] > Magic[7]) {
        *error = "not a compact network file";
        return std::nullopt;
    }
    std::uint64_t rawSize = 0, compressedSize = 0;
    for (int i = 0; i < 8; ++i) {
        rawSize |= std::uint64_t(bytes[8 + i]) << (8 * i);
        compressedSize |= std::uint64_t(bytes[16 + i]) << (8 * i);
    }
    const int version = bytes[7];
    // The largest payload: every residual and threat row present, and a
    // factor row for each threat row.
    constexpr std::uint64_t MaxPayload = std::uint64_t(ResidualRowLimit + 2 * ThreatTableRows + FactorRows) * (RowWidth + 4)
                                       + (2u << 20) + std::uint64_t(LayerStacks) * StackFileBytes;
    // Both sizes are checked before rawSize is used to allocate, so a damaged header cannot ask
    // for an enormous buffer. Missing or extra bytes after the header fail the first test.
    if (compressedSize != bytes.size() - HeaderBytes || rawSize > MaxPayload) {
        *error = "inconsistent sizes";
        return std::nullopt;
    }
    std::vector<unsigned char> raw(rawSize);
    uLongf rawLength = uLongf(rawSize);
    // uncompress fails if the data need more room than rawSize; the length comparison catches data
    // that come out shorter.
    if (uncompress(raw.data(), &rawLength, bytes.data() + HeaderBytes, uLong(compressedSize)) != Z_OK
        || rawLength != rawSize) {
        *error = "corrupt compressed data";
        return std::nullopt;
    }

    CompactNetwork net;
    Reader r(raw.data(), raw.size());
    std::uint32_t length = 0;
    if (!r.get(length) || length > (1u << 20)) {
        *error = "bad description";
        return std::nullopt;
    }
    net.description.resize(length);
    if (!r.bytes(net.description.data(), length)) {
        *error = "bad description";
        return std::nullopt;
    }
    for (std::int16_t& b : net.biases)
        if (!r.get(b)) {
            *error = "truncated biases";
            return std::nullopt;
        }
    std::uint32_t factorRows = 0;
    // expand indexes the factor by row % FactorRows, so a partial table cannot be used; it is all
    // 704 rows or none.
    if (!r.get(factorRows) || (factorRows != 0 && factorRows != FactorRows)) {
        *error = "bad factor row count";
        return std::nullopt;
    }
    net.factor.resize(std::size_t(factorRows) * RowWidth);
    if (!r.bytes(net.factor.data(), net.factor.size())) {
        *error = "truncated factor rows";
        return std::nullopt;
    }
    if (!get_rows(r, net.residual, ResidualRowLimit, error))
        return std::nullopt;
    std::uint32_t threatFactorRows = 0;
    // For version 1 nothing is read and the count stays 0, which leaves the reader at the threat
    // rows that follow directly in that format.
    if (version >= 2 && (!r.get(threatFactorRows) || threatFactorRows > std::uint32_t(ThreatTableRows))) {
        *error = "bad threat factor row count";
        return std::nullopt;
    }
    if (threatFactorRows) {
        net.threatFactorOf.resize(ThreatTableRows);
        for (std::uint16_t& f : net.threatFactorOf)
            if (!r.get(f) || f >= threatFactorRows) {
                *error = "bad threat factor row";
                return std::nullopt;
            }
        net.threatFactor.resize(std::size_t(threatFactorRows) * RowWidth);
        if (!r.bytes(net.threatFactor.data(), net.threatFactor.size())) {
            *error = "truncated threat factor rows";
            return std::nullopt;
        }
    }
    if (!get_rows(r, net.threat, ThreatTableRows, error))
        return std::nullopt;
    for (LayerStack& s : net.stacks)
        if (!get_stack(r, s)) {
            *error = "truncated layer stacks";
            return std::nullopt;
        }
    // Bytes left over mean that the payload does not have the layout read above, even though each
    // field passed.
    if (!r.at_end()) {
        *error = "trailing bytes";
        return std::nullopt;
    }
    return net;
}

bool write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    // Through a temporary name, so that an interrupted write leaves no half file.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        // Closing flushes buffered data, so a full disk may show only here; the stream is tested
        // after it and before the rename.
        out.close();
        if (!out)
            return false;
    }
    // The rename happens only once all bytes are written. When it or the write fails, the
    // temporary file may remain.
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// nullopt means the file could not be opened or read in full; an empty file gives an empty vector.
std::optional<std::vector<unsigned char>> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // tellg reports failure as -1, which must not reach the conversion to size_t.
    if (size < 0)
        return std::nullopt;
    in.seekg(0);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size))
        return std::nullopt;
    return bytes;
}

}  // namespace Brennvik::Eval::NNUE::Compact
