/*
 * Keeps a folder of numbered, compressed game chunks with a tab-separated manifest that records
 * the hash, origin and counts of each. A journal of finished games is parsed and handed to
 * add_chunk, which takes a lock, picks the next number, verifies the encoded chunk in memory, puts
 * it in place and then appends its manifest row. The chunk goes before the row, so an interruption
 * between the two leaves an unlisted file and not a row without one. The folder check runs the
 * other way, from the rows back to the files, and recomputes what the rows claim.
 */
#include "datafolder.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace Brennvik::Training {

namespace fs = std::filesystem;

namespace {

constexpr const char* ManifestHeader = "chunk\tsha256\tnetwork\tseed\tgames\tplies\tpositions\tcommand";

std::optional<std::string> read_file(const fs::path& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return path.string() + ": cannot open";
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return path.string() + ": read error";
    return std::nullopt;
}

// Writes a file under a temporary name and renames it into place, so that a
// reader never sees half of it.
std::optional<std::string> write_whole(const fs::path& path, const std::string& bytes) {
    const fs::path tmp = path.string() + ".tmp";
    {
        // The inner block closes the stream before the rename. The temporary name is in the same
        // directory, so the rename stays within one file system and replaces the target in one
        // step.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        out.flush();
        if (!out) return tmp.string() + ": write error";
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) return path.string() + ": " + ec.message();
    return std::nullopt;
}

// Manifest fields hold no tabs or line breaks.
std::string clean_field(std::string s) {
    // A tab inside a field would shift the manifest columns after it, and a line break would split
    // the row or, in run_description, start a new key line.
    std::replace_if(s.begin(), s.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
    return s;
}

std::string manifest_line(const ChunkInfo& c) {
    std::ostringstream line;
    line << c.file << '\t' << c.sha256 << '\t' << clean_field(c.network) << '\t' << clean_field(c.seed) << '\t'
         << c.games << '\t' << c.plies << '\t' << c.positions << '\t' << clean_field(c.command) << '\n';
    return line.str();
}

bool is_chunk_name(const std::string& name) {
    // The length test comes first and keeps substr(6) and begin() + 6 in range. A name such as
    // 000123.games passes, and its six digits can go to std::stoi without a failure.
    return name.size() == 12 && name.substr(6) == ".games" &&
           std::all_of(name.begin(), name.begin() + 6, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char Hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        // High half of the byte first, so 0x3f becomes "3f". The 32 bytes of SHA-256 give the 64
        // characters that read_manifest demands.
        out.push_back(Hex[digest[i] >> 4]);
        out.push_back(Hex[digest[i] & 15]);
    }
    return out;
}

std::string network_name_of(const std::string& bytes) { return "nn-" + sha256_hex(bytes).substr(0, 12) + ".nnue"; }

std::string run_description(const std::string& network, std::uint64_t seed, const std::string& command) {
    return "network=" + clean_field(network) + "\nseed=" + std::to_string(seed) + "\ncommand=" + clean_field(command) +
           "\n";
}

std::optional<std::string> read_manifest(const fs::path& dir, std::vector<ChunkInfo>& out) {
    out.clear();
    const fs::path path = dir / ManifestName;
    // A folder without a manifest counts as one with no chunks, so the first add_chunk needs no
    // preparation.
    if (!fs::exists(path)) return std::nullopt;
    std::ifstream in(path);
    if (!in) return path.string() + ": cannot open";
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (number == 1) {
            if (line != ManifestHeader) return path.string() + ": line 1: unexpected header";
            continue;
        }
        if (line.empty()) continue;
        std::vector<std::string> f;
        std::size_t start = 0;
        // Splitting stops after seven fields and the rest of the line becomes the eighth, the
        // command. A row with fewer than seven tabs ends up with fewer than eight fields and is
        // refused below.
        for (std::size_t tab; f.size() < 7 && (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            f.push_back(line.substr(start, tab - start));
        f.push_back(line.substr(start));
        const auto bad = [&] { return path.string() + ": line " + std::to_string(number) + ": malformed"; };
        if (f.size() != 8 || !is_chunk_name(f[0]) || f[1].size() != 64) return bad();
        ChunkInfo c{f[0], f[1], f[2], f[3], 0, 0, 0, f[7]};
        try {
            std::size_t used = 0;
            for (auto [text, field] : {std::pair{&f[4], &c.games}, {&f[5], &c.plies}, {&f[6], &c.positions}}) {
                *field = std::stoull(*text, &used);
                // std::stoull stops at the first character that is not a digit: "12x" gives 12
                // with used at 2, against a size of 3, and is refused. Empty or too large numbers
                // throw and end in the handler below.
                if (used != text->size()) return bad();
            }
        } catch (const std::exception&) {
            return bad();
        }
        out.push_back(std::move(c));
    }
    return std::nullopt;
}

std::optional<std::string> close_journal(const fs::path& dir, const fs::path& journal,
                                         std::optional<ChunkInfo>& closed) {
    closed.reset();
    std::string bytes;
    if (auto err = read_file(journal, bytes)) return err;
    GameFile games;
    if (auto err = parse_game_file(bytes, journal.string(), games, true)) return err;
    if (games.games.empty()) {
        // A journal without games is simply removed. This counts as success with closed left
        // empty, so callers must test closed before using it.
        fs::remove(journal);
        return std::nullopt;
    }

    // The journal is deleted only once the chunk and its row are written; after an error it stays,
    // and closing it can be tried again.
    if (auto err = add_chunk(dir, games.description, games.games, closed)) return err;
    fs::remove(journal);
    return std::nullopt;
}

std::optional<std::string> add_chunk(const fs::path& dir, const std::string& description,
                                     const std::vector<Game>& games, std::optional<ChunkInfo>& closed) {
    closed.reset();
    // One writer of chunks and manifest at a time: the data generator closing
    // its journal and an import may share a folder.
    const fs::path lockPath = dir / ".chunks.lock";
    // The lock has a file of its own, which stays in the folder. O_CLOEXEC keeps a program started
    // meanwhile from inheriting the descriptor and holding the lock longer.
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX) != 0) {
        if (lockFd >= 0) ::close(lockFd);
        return lockPath.string() + ": cannot lock";
    }
    struct Unlock {
        int fd;
        // Closing the descriptor also releases the flock, so every return below, and an exception
        // too, frees the folder for the next writer.
        ~Unlock() { ::close(fd); }
    } unlock{lockFd};

    // Read only under the lock, since the next number depends on it.
    std::vector<ChunkInfo> chunks;
    if (auto err = read_manifest(dir, chunks)) return err;
    int next = 1;
    for (const ChunkInfo& c : chunks) next = std::max(next, std::stoi(c.file.substr(0, 6)) + 1);
    // Files on disk count as well as rows, so a chunk left without a row is not overwritten by the
    // rename. Gaps are not filled: with 000001 and 000003 present, the next is 000004.
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (is_chunk_name(name)) next = std::max(next, std::stoi(name.substr(0, 6)) + 1);
    }
    char name[16];
    std::snprintf(name, sizeof name, "%06d.games", next);

    std::string body;
    encode_description(description, body);
    ChunkInfo c;
    c.file = name;
    for (const Game& g : games) {
        encode_game(g, body);
        c.plies += g.plies.size();
        // check_data_folder counts with the same default RecordFilter. Changing those defaults can
        // make chunks already in the manifest fail its comparison.
        c.positions += trainable_positions(g, RecordFilter{});
    }
    c.games = games.size();
    const std::string chunk = make_game_file(body, Compression::Zstd);

    // What was written must read back as the same games.
    GameFile check;
    // This happens before anything is written to the folder, so a failed round trip leaves no
    // chunk and no row behind.
    if (auto err = parse_game_file(chunk, name, check); err || check.games != games)
        return std::string(name) + ": the compressed chunk does not read back as the games given";

    // The hash covers the compressed bytes as they will lie on disk, so a check needs no decoding
    // to spot a changed file.
    c.sha256 = sha256_hex(chunk);
    // The three keys are the ones run_description writes.
    c.network = description_value(description, "network");
    c.seed = description_value(description, "seed");
    c.command = description_value(description, "command");
    if (auto err = write_whole(dir / name, chunk)) return err;

    const fs::path manifest = dir / ManifestName;
    // Must be asked before the stream is opened, because opening for append creates the file and
    // the header would then be left out.
    const bool fresh = !fs::exists(manifest);
    {
        std::ofstream out(manifest, std::ios::app);
        if (fresh) out << ManifestHeader << '\n';
        out << manifest_line(c);
        out.flush();
        if (!out) return manifest.string() + ": write error";
    }
    // Set only after the row has been flushed without error, so a value here means that both chunk
    // and row were written.
    closed = c;
    return std::nullopt;
}

// Problems are collected and not returned at the first one: a bad chunk is noted and the next one
// examined. Only a manifest that cannot be read ends the check early.
void check_data_folder(const fs::path& dir, std::vector<ChunkInfo>& chunks, std::vector<std::string>& problems) {
    if (auto err = read_manifest(dir, chunks)) {
        problems.push_back(*err);
        return;
    }
    std::vector<std::string> listed;
    for (const ChunkInfo& c : chunks) {
        // Noted before the file is opened, so a listed chunk that turns out damaged is not also
        // reported as missing from the manifest.
        listed.push_back(c.file);
        std::string bytes;
        if (auto err = read_file(dir / c.file, bytes)) {
            problems.push_back(*err);
            continue;
        }
        // A chunk whose bytes differ is not parsed, which leaves one report for it instead of
        // several that follow from the same damage.
        if (sha256_hex(bytes) != c.sha256) {
            problems.push_back(c.file + ": SHA-256 differs from the manifest");
            continue;
        }
        GameFile games;
        if (auto err = parse_game_file(bytes, c.file, games)) {
            problems.push_back(*err);
            continue;
        }
        std::uint64_t plies = 0, positions = 0;
        for (const Game& g : games.games) {
            plies += g.plies.size();
            positions += trainable_positions(g, RecordFilter{});
        }
        if (games.games.size() != c.games || plies != c.plies || positions != c.positions)
            problems.push_back(c.file + ": holds " + std::to_string(games.games.size()) + " games, " +
                               std::to_string(plies) + " plies, " + std::to_string(positions) +
                               " positions; the manifest says " + std::to_string(c.games) + ", " +
                               std::to_string(c.plies) + ", " + std::to_string(c.positions));
    }
    // Sorting puts duplicate names side by side for adjacent_find and is also what binary_search
    // below relies on.
    std::sort(listed.begin(), listed.end());
    if (std::adjacent_find(listed.begin(), listed.end()) != listed.end())
        problems.push_back(std::string(ManifestName) + ": a chunk is listed twice");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (is_chunk_name(name) && !std::binary_search(listed.begin(), listed.end(), name))
            problems.push_back(name + ": not in the manifest");
    }
}

}  // namespace Brennvik::Training
