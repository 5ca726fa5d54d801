// The tables' in-memory form, shared by the registry (tbfile.cpp) and the
// decoder (tbformat.cpp): one entry per material configuration and kind,
// one decoding record per file and side of an entry.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "board/position.h"
#include "platform/file_mapping.h"
#include "tablebases/tbprobe.h"

namespace Brennvik::Tablebases {

enum class TableKind { Wdl, Dtz };

// Flags byte of a compressed-data header.
enum TableFlag : std::uint8_t {
    FlagStoredSide = 1,   // DTZ: the side to move the table holds
    FlagMapped = 2,       // DTZ: values go through a value map
    FlagWinPlies = 4,     // DTZ: win values count plies, not moves
    FlagLossPlies = 8,    // DTZ: loss values count plies, not moves
    FlagWideMap = 16,     // DTZ: the value map holds 16-bit entries
    FlagSingleValue = 128 // the whole table is one value
};

// How one file and side of a table is read.
struct DecodingRecord {
    std::uint8_t flags = 0;
    std::uint8_t singleValue = 0;

    // Piece order and groups of the position encoding.
    Piece pieces[7] = {};
    int groupLength[8] = {};  // zero-terminated
    std::uint64_t groupFactor[8] = {};
    int groupCount = 0;
    std::uint64_t tableSize = 0;

    // Compressed data.
    std::uint64_t blockSize = 0;
    std::uint64_t span = 0;
    std::uint32_t blockCount = 0;
    std::uint64_t sparseIndexSize = 0;
    std::uint64_t blockLengthSize = 0;
    const std::uint8_t* sparseIndex = nullptr;  // 6-byte entries
    const std::uint8_t* blockLengths = nullptr; // 16-bit entries
    const std::uint8_t* blocks = nullptr;
    const std::uint8_t* blocksEnd = nullptr;
    int minCodeLength = 0, maxCodeLength = 0;
    const std::uint8_t* lowestSymbol = nullptr;  // 16-bit per code length
    std::vector<std::uint64_t> codeBase;
    const std::uint8_t* symbolTree = nullptr;    // 3 bytes per symbol
    std::vector<std::uint8_t> expansionLength;

    // DTZ value maps: offsets (in entries, past each class's count) for the
    // WDL classes win, loss, cursed win, blessed loss.
    std::uint32_t mapOffset[4] = {};

    const std::string* fileName = nullptr;  // for the corruption message
};

struct TableEntry {
    TableEntry(TableKind k, const std::string& materialCode)
        : kind(k), code(materialCode), name(materialCode + (k == TableKind::Wdl ? ".rtbw" : ".rtbz")) {}

    TableKind kind;
    std::string code;  // e.g. KRPvKR: the stronger side first
    std::string name;  // the file name

    // The mapped file.
    FileView mapping;
    std::atomic<bool> ready{false};

    Key key = 0, key2 = 0;
    int pieceCount = 0;
    bool hasPawns = false;
    bool hasUniquePieces = false;
    std::uint8_t pawnCount[2] = {};  // leading colour, other colour

    DecodingRecord records[4][2];    // [file][side]

    // DTZ value maps and where the mapped area ends.
    const std::uint8_t* valueMap = nullptr;
    const std::uint8_t* valueMapEnd = nullptr;

    int sides() const { return kind == TableKind::Wdl && key != key2 ? 2 : 1; }
    int files() const { return hasPawns ? 4 : 1; }
    DecodingRecord& record(int side, int file) { return records[hasPawns ? file : 0][side % sides()]; }
};

// Sets the keys, counts and flags of an entry from its material code.
void describe_material(TableEntry& entry);

// Registry lookup and lazy mapping (tbfile.cpp).
struct RegistrySlot {
    Key key = 0;
    TableEntry* wdl = nullptr;
    TableEntry* dtz = nullptr;
};
const RegistrySlot* lookup(Key materialKey);
// The entry's data after the magic, mapping the file on first use; null when
// the file is absent.
const std::uint8_t* mapped(TableEntry& entry);

// File contents (tbformat.cpp).
void init_index_tables();
bool parse_header(TableEntry& entry, const std::uint8_t* data, const std::uint8_t* end);
int decode_value(const DecodingRecord& record, std::uint64_t index);

// The stored value of a position: for WDL tables the WDL score, for DTZ
// tables the distance given the position's WDL score `wdl`.
int read_table_value(Position& pos, TableKind kind, ProbeStatus* status, WdlScore wdl = WdlDraw);

// Ends the process with the message for a malformed table.
[[noreturn]] void corrupt_table(const std::string& name);

}  // namespace Brennvik::Tablebases
