// The tablebase registry: which material configurations have tables, where
// their files are, and mapping a file into memory the first time a probe
// needs it.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include "platform/console.h"
#include "platform/fatal_exit.h"
#include "platform/file_mapping.h"
#include "platform/process.h"
#include "tablebases/tbtable.h"

namespace Brennvik::Tablebases {

namespace {

// Must be a power of two: HashSlots - 1 is used as a mask, so a key's low 12 bits give its home
// slot. Key 0x12345 has home 0x345.
constexpr std::size_t HashSlots = 4096;
constexpr std::uint32_t WdlMagic = 0x5D23E871;
constexpr std::uint32_t DtzMagic = 0xA50C66D7;

struct Registry {
    int largest = 0;
    int wdlFiles = 0;
    int dtzFiles = 0;
    // A deque keeps its elements in place when more are appended, so the TableEntry pointers kept
    // in slots stay valid while register_all is still adding tables.
    std::deque<TableEntry> wdlEntries;
    std::deque<TableEntry> dtzEntries;
    RegistrySlot slots[HashSlots + 1];  // the last slot stays empty and ends every lookup
    std::vector<std::string> directories;
};

Registry registry;
// One lock per table kind, so mapping a WDL file does not hold up a thread that is mapping a DTZ
// file.
std::mutex wdlMutex, dtzMutex;

[[noreturn]] void fatal(const std::string& message) {
    std::cerr << message << std::endl;
    fatal_exit();
}

// Locates a table file in the directories, first directory first.
class TBFile {
public:
    explicit TBFile(const std::string& name) {
        for (const std::string& dir : registry.directories) {
            std::filesystem::path candidate = path_from_utf8(dir) / name;
            std::ifstream probe(candidate, std::ios::binary);
            // Presence is tested by opening the file, so one that exists but cannot be read is
            // passed over and a later directory may still supply it. If none opens, path stays
            // empty.
            if (probe.is_open()) {
                path = std::move(candidate);
                return;
            }
        }
    }

    bool exists() const { return !path.empty(); }

    // Maps the whole file read-only and returns the data after the magic, or
    // null when the file cannot be opened.
    const std::uint8_t* map(TableKind kind, FileView& view) const {
        if (path.empty())
            return nullptr;
        const std::string shown = path_to_utf8(path);
        // Every table file is a multiple of 64 bytes plus 16.
        FileMapOutcome outcome
            = map_file_read_only(path, [](std::uint64_t size) { return std::uint32_t(size) % 64 == 16; });
        // A file that does not open is reported to the caller as null; the other failures end the
        // process. The cases that call fatal need no break because it never returns.
        switch (outcome.result) {
        case FileMapResult::Mapped: break;
        case FileMapResult::NotOpened: return nullptr;
        case FileMapResult::SizeRejected: fatal("Corrupt tablebase file " + shown);
        case FileMapResult::MappingFailed: fatal("CreateFileMapping() failed");
        case FileMapResult::ViewFailed:
            fatal("MapViewOfFile() failed, name = " + shown + ", error = " + std::to_string(outcome.error));
        }

        const auto* bytes = static_cast<const std::uint8_t*>(outcome.view.data);
        std::uint32_t magic;
        // The size test admits no file shorter than 16 bytes, so four bytes can be read here. The
        // value is compared in the host's byte order.
        std::memcpy(&magic, bytes, 4);
        if (magic != (kind == TableKind::Wdl ? WdlMagic : DtzMagic)) {
            unmap_file(outcome.view);
            fatal("Corrupted table in file " + shown);
        }
        // Handed over only once the magic matches, so the caller's view is left untouched on the
        // null returns above.
        view = outcome.view;
        return bytes + 4;
    }

private:
    std::filesystem::path path;
};

void unmap(TableEntry& entry) {
    unmap_file(entry.mapping);
    entry.ready = false;
}

// Open addressing without wrap-around: the search for a place runs upwards from the home slot. An
// equal key is overwritten, so a table whose two material keys coincide takes one slot.
void insert(Key key, TableEntry* wdl, TableEntry* dtz) {
    std::size_t homeBucket = key & (HashSlots - 1);
    for (std::size_t bucket = homeBucket; bucket < HashSlots; ++bucket) {
        RegistrySlot& slot = registry.slots[bucket];
        if (!slot.wdl || slot.key == key) {
            slot = {key, wdl, dtz};
            return;
        }
        // Robin Hood: an entry that sits farther from its home than the one
        // being inserted keeps its place; a nearer one is displaced.
        const std::size_t otherHome = slot.key & (HashSlots - 1);
        // Example: an entry with home 5 finds slot 5 taken and slot 6 held by an entry with home
        // 6. As 6 > 5 it takes slot 6, and the loop goes on to place the displaced entry from slot
        // 7, now with home 6.
        if (otherHome > homeBucket) {
            std::swap(key, slot.key);
            std::swap(wdl, slot.wdl);
            std::swap(dtz, slot.dtz);
            homeBucket = otherHome;
        }
    }
    fatal("TB hash table size too low!");
}

void add(const std::vector<PieceType>& pieces) {
    std::string code;
    // The first king is written as K and a later one as vK, which separates the sides: {K, Queen,
    // K, Pawn} gives KQvKP.
    for (PieceType pt : pieces)
        code += (code.find('K') != std::string::npos && pt == King) ? std::string("vK") : std::string(1, PieceChars[pt]);

    // DTZ files are counted even when the WDL file is absent, but without the WDL file nothing is
    // registered. The reverse case still gets a DTZ entry, for which mapped() returns null.
    if (TBFile(code + ".rtbz").exists())
        ++registry.dtzFiles;
    if (!TBFile(code + ".rtbw").exists())
        return;
    ++registry.wdlFiles;
    // The size includes both kings, so KQvK counts as 3.
    registry.largest = std::max(registry.largest, int(pieces.size()));

    TableEntry& wdl = registry.wdlEntries.emplace_back(TableKind::Wdl, code);
    describe_material(wdl);
    TableEntry& dtz = registry.dtzEntries.emplace_back(TableKind::Dtz, code);
    describe_material(dtz);

    // Both keys lead to the same pair of entries, so a lookup succeeds whichever colour holds
    // which side's material.
    insert(wdl.key, &wdl, &dtz);
    insert(wdl.key2, &wdl, &dtz);
}

void register_all() {
    constexpr PieceType K = King;
    // Within a side the piece types never increase (p2 <= p1, p3 <= p2 and so on), so each
    // combination is tried once, in one spelling. The deepest loops reach seven pieces, kings
    // included.
    for (int p1 = Pawn; p1 <= Queen; ++p1) {
        const auto a = PieceType(p1);
        add({K, a, K});
        for (int p2 = Pawn; p2 <= p1; ++p2) {
            const auto b = PieceType(p2);
            add({K, a, b, K});
            add({K, a, K, b});
            for (int p3 = Pawn; p3 <= Queen; ++p3)
                add({K, a, b, K, PieceType(p3)});
            for (int p3 = Pawn; p3 <= p2; ++p3) {
                const auto c = PieceType(p3);
                add({K, a, b, c, K});
                for (int p4 = Pawn; p4 <= p3; ++p4) {
                    const auto d = PieceType(p4);
                    add({K, a, b, c, d, K});
                    for (int p5 = Pawn; p5 <= p4; ++p5)
                        add({K, a, b, c, d, PieceType(p5), K});
                    for (int p5 = Pawn; p5 <= Queen; ++p5)
                        add({K, a, b, c, d, K, PieceType(p5)});
                }
                for (int p4 = Pawn; p4 <= Queen; ++p4) {
                    const auto d = PieceType(p4);
                    add({K, a, b, c, K, d});
                    for (int p5 = Pawn; p5 <= p4; ++p5)
                        add({K, a, b, c, K, d, PieceType(p5)});
                }
            }
            // With two pieces each, the second side may not outrank the first. For queen and pawn
            // against a queen, p4 stops at p2, so KQPvKQQ is skipped; it is tried as KQQvKQP
            // instead.
            for (int p3 = Pawn; p3 <= p1; ++p3)
                for (int p4 = Pawn; p4 <= (p1 == p3 ? p2 : p3); ++p4)
                    add({K, a, b, K, PieceType(p3), PieceType(p4)});
        }
    }
}

}  // namespace

void describe_material(TableEntry& e) {
    StateInfo st;
    Position pos;
    (void)pos.set(e.code, White, &st);
    e.key = pos.material_key();
    e.pieceCount = popcount(pos.pieces());
    e.hasPawns = pos.pieces(Pawn) != 0;
    // True when either colour has exactly one piece of some type other than king; a single pawn
    // counts too.
    e.hasUniquePieces = false;
    for (Color c : {White, Black})
        for (PieceType pt = Pawn; pt < King; pt = PieceType(pt + 1))
            if (pos.count(c, pt) == 1)
                e.hasUniquePieces = true;
    // The leading colour is the one with fewer pawns (white when equal or
    // when only white has pawns).
    const bool whiteLeads = !pos.count(Black, Pawn)
                         || (pos.count(White, Pawn) && pos.count(Black, Pawn) >= pos.count(White, Pawn));
    // Index 0 is the leading colour. KPPvKP gives {1, 2} because black has fewer pawns, KPPvK
    // gives {2, 0}, and KRvKP gives {1, 0} because white has none.
    e.pawnCount[0] = std::uint8_t(pos.count(whiteLeads ? White : Black, Pawn));
    e.pawnCount[1] = std::uint8_t(pos.count(whiteLeads ? Black : White, Pawn));
    (void)pos.set(e.code, Black, &st);
    e.key2 = pos.material_key();
}

[[noreturn]] void corrupt_table(const std::string& name) { fatal("Corrupted table in file " + name); }

// May be called again to replace the directories. It takes neither mutex and destroys the entries,
// so no probe may be running and no pointer from lookup() or mapped() may be used afterwards.
void init(const std::string& paths) {
    for (RegistrySlot& slot : registry.slots)
        slot = RegistrySlot{};
    // Views are released before the entries that hold them are cleared, as the entries are the
    // record of what is mapped.
    for (TableEntry& e : registry.wdlEntries)
        unmap(e);
    for (TableEntry& e : registry.dtzEntries)
        unmap(e);
    registry.wdlEntries.clear();
    registry.dtzEntries.clear();
    registry.largest = registry.wdlFiles = registry.dtzFiles = 0;
    registry.directories.clear();

    // Linux lists directories with ':' or ';', Windows with ';' alone (its
    // paths hold ':' after the drive letter).
    std::string piece;
    // The added ';' ends the last directory, so it needs no separate handling after the loop.
    // Empty pieces are dropped: "a;;b" yields a and b.
    for (const char ch : paths + ';') {
        if (PathListSeparators.find(ch) != std::string_view::npos) {
            if (!piece.empty())
                registry.directories.push_back(piece);
            piece.clear();
        } else
            piece += ch;
    }
    // With no directories the registry stays empty, so lookup() returns null for any key and the
    // counts are zero.
    if (registry.directories.empty())
        return;

    init_index_tables();
    register_all();

    print_message("info string Found " + std::to_string(registry.wdlFiles) + " WDL and "
                  + std::to_string(registry.dtzFiles) + " DTZ tablebase files (up to "
                  + std::to_string(registry.largest) + "-man).");
}

int largest_tablebase() { return registry.largest; }
int wdl_file_count() { return registry.wdlFiles; }
int dtz_file_count() { return registry.dtzFiles; }

const RegistrySlot* lookup(Key materialKey) {
    // Needs no bounds check, because insert() never fills the last slot. Entries are not removed
    // singly, so no gap can open between a key's home and its slot, and the first empty slot
    // proves the key absent.
    for (std::size_t bucket = materialKey & (HashSlots - 1);; ++bucket) {
        const RegistrySlot& slot = registry.slots[bucket];
        // A null wdl marks an empty slot, whatever its key holds, so this test comes before the
        // key comparison.
        if (!slot.wdl)
            return nullptr;
        if (slot.key == materialKey)
            return &slot;
    }
}

const std::uint8_t* mapped(TableEntry& entry) {
    // The acquire load pairs with the release store below: a thread that sees ready set also sees
    // the mapping and the parsed header, and needs no lock.
    if (entry.ready.load(std::memory_order_acquire))
        return static_cast<const std::uint8_t*>(entry.mapping.data) + 4;

    std::lock_guard lock(entry.kind == TableKind::Wdl ? wdlMutex : dtzMutex);
    // Another thread may have mapped the file while this one waited. Relaxed order is enough here
    // because the mutex already orders the accesses.
    if (entry.ready.load(std::memory_order_relaxed))
        return static_cast<const std::uint8_t*>(entry.mapping.data) + 4;

    const std::string& name = entry.name;
    const std::uint8_t* data = TBFile(name).map(entry.kind, entry.mapping);
    // The entry stays not ready, so a later call searches the directories again.
    if (!data)
        return nullptr;
    const FileView& view = entry.mapping;
    // The end is counted from the start of the view, not from data, which already lies four bytes
    // past it.
    if (!parse_header(entry, data, static_cast<const std::uint8_t*>(view.data) + view.size))
        corrupt_table(name);
    // Must come last: once it is set, other threads use the entry without locking.
    entry.ready.store(true, std::memory_order_release);
    return data;
}

}  // namespace Brennvik::Tablebases
