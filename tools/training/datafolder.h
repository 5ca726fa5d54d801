// The data folder: self-play games kept for good. A run's games go to a
// journal as they finish; closing the journal compresses it into the next
// chunk file ("000001.games", ...), which is never written again, and adds the
// chunk's line to the manifest ("MANIFEST.tsv"): its file name, SHA-256, the
// network that played, the run's seed and command line, and its games, plies
// and trainable positions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gamefile.h"

namespace Brennvik::Training {

inline constexpr const char* ManifestName = "MANIFEST.tsv";
inline constexpr const char* JournalName = ".journal";

struct ChunkInfo {
    std::string file;  // name within the folder
    std::string sha256;
    std::string network;
    std::string seed;
    std::uint64_t games = 0;
    std::uint64_t plies = 0;
    std::uint64_t positions = 0;  // trainable with the default filter
    std::string command;
    bool operator==(const ChunkInfo&) const = default;
};

// Lowercase hex SHA-256 of a byte string.
std::string sha256_hex(const std::string& bytes);

// "nn-" plus the first 12 hex digits of the SHA-256 of a network file's bytes.
std::string network_name_of(const std::string& bytes);

// The run description stored at the start of every file of a run.
std::string run_description(const std::string& network, std::uint64_t seed, const std::string& command);

// Reads the manifest; a missing manifest is an empty one.
std::optional<std::string> read_manifest(const std::filesystem::path& dir, std::vector<ChunkInfo>& out);

// Compresses the journal at `journal` into the folder's next chunk and records
// it in the manifest, then removes the journal. A journal without games is
// just removed. The chunk's counts are taken by reading the games back, so a
// chunk is only recorded when it decodes. Sets `closed` to the new chunk's entry.
std::optional<std::string> close_journal(const std::filesystem::path& dir, const std::filesystem::path& journal,
                                         std::optional<ChunkInfo>& closed);

// Writes games as the folder's next chunk and records it in the manifest; the
// files already there are left as they are. The description is stored in the
// chunk and gives the manifest's network, seed and command. Sets `closed` to
// the new chunk's entry.
std::optional<std::string> add_chunk(const std::filesystem::path& dir, const std::string& description,
                                     const std::vector<Game>& games, std::optional<ChunkInfo>& closed);

// Verifies every chunk the manifest lists: present, the recorded SHA-256, the
// recorded counts when decoded, and no chunk file the manifest does not list.
// Appends one line per problem to `problems`; fills `chunks` with the manifest.
void check_data_folder(const std::filesystem::path& dir, std::vector<ChunkInfo>& chunks,
                       std::vector<std::string>& problems);

}  // namespace Brennvik::Training
