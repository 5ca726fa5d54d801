// valtrean_games: the data folder's tool.
//
//   valtrean_games check [DIR]               verify every chunk against the manifest
//   valtrean_games records OUT FILE|DIR...   write the trainable positions of game
//                                            files (or every chunk of data folders)
//                                            as 32-byte training records
//   valtrean_games close DIR                 close a journal left by a killed run
//   valtrean_games import DIR [options] FILE.pgn...
//                                            add games played elsewhere (PGN with
//                                            "{score/depth time}" move comments,
//                                            as fastchess writes) as a new chunk,
//                                            naming the network that played
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iostream>
#include <string>
#include <vector>

#include "board/bitboard.h"
#include "board/position.h"
#include "datafolder.h"
#include "gamefile.h"
#include "pgnimport.h"
#include "record.h"

using namespace Brennvik;
using namespace Brennvik::Training;
namespace fs = std::filesystem;

namespace {

// Returns 2 so that a command can end with "return usage();" and main passes the number on as the
// exit status. Faults found in the data or while writing give 1 instead.
int usage() {
    std::cerr << "usage: valtrean_games check [DIR]\n"
                 "       valtrean_games records OUT [--skip-plies N] FILE|DIR...\n"
                 "       valtrean_games close DIR\n"
                 "       valtrean_games import DIR [--network NAME|FILE|unknown] [--engine TEXT]\n"
                 "                             [--resign-cp CP] [--resign-moves N] FILE.pgn...\n";
    return 2;
}

// The totals come from the chunk entries that check_data_folder fills in; no game is decoded here.
// Problems go to stderr and the summary to stdout, so the two can be redirected apart, and a
// single problem makes the return value 1.
int check(const fs::path& dir) {
    std::vector<ChunkInfo> chunks;
    std::vector<std::string> problems;
    check_data_folder(dir, chunks, problems);
    std::uint64_t games = 0, plies = 0, positions = 0, bytes = 0;
    for (const ChunkInfo& c : chunks) {
        games += c.games;
        plies += c.plies;
        positions += c.positions;
        std::error_code ec;
        bytes += fs::file_size(dir / c.file, ec);
    }
    for (const std::string& p : problems) std::cerr << p << "\n";
    std::cout << dir.string() << ": " << chunks.size() << " chunks, " << games << " games, " << plies << " plies, "
              << positions << " trainable positions, " << bytes << " bytes";
    // An empty folder has no positions to divide by, so the ratio is left out. For 3,000 bytes and
    // 1,000 positions it prints 3.00.
    if (positions) std::printf(" (%.2f bytes per position)", double(bytes) / double(positions));
    std::cout << (problems.empty() ? "; all chunks verified\n" : "; " + std::to_string(problems.size()) +
                                                                     " problem(s)\n");
    return problems.empty() ? 0 : 1;
}

int records(int argc, char* argv[]) {
    if (argc < 4) return usage();
    const std::string out = argv[2];
    RecordFilter filter;
    std::vector<fs::path> files;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--skip-plies" && i + 1 < argc) {
            filter.skipPlies = std::atoi(argv[++i]);
            continue;
        }
        if (fs::is_directory(arg)) {
            std::vector<ChunkInfo> chunks;
            // A folder stands for the chunks its manifest lists, so a file lying there without a
            // manifest line is not read.
            if (auto err = read_manifest(arg, chunks)) {
                std::cerr << *err << "\n";
                return 1;
            }
            for (const ChunkInfo& c : chunks) files.push_back(fs::path(arg) / c.file);
        } else {
            files.emplace_back(arg);
        }
    }
    // Opened only once the manifests have been read, so a folder that cannot be listed leaves an
    // existing output as it was.
    RecordWriter writer;
    if (auto err = writer.open(out)) {
        std::cerr << *err << "\n";
        return 1;
    }
    std::uint64_t total = 0;
    std::vector<Record> recs;
    for (const fs::path& f : files) {
        GameFile games;
        // Partial games are not allowed here, so a journal whose last game is cut short is an
        // error and not a shorter set of records.
        if (auto err = read_game_file(f.string(), games)) {
            std::cerr << *err << "\n";
            return 1;
        }
        // game_records appends, and one buffer serves all files; without this the second file's
        // append would write the first file's records again.
        recs.clear();
        for (const Game& g : games.games)
            if (auto err = game_records(g, filter, recs)) {
                std::cerr << f.string() << ": " << *err << "\n";
                return 1;
            }
        if (!writer.append(recs)) {
            std::cerr << out << ": write error\n";
            return 1;
        }
        total += recs.size();
    }
    std::cerr << "wrote " << total << " records from " << files.size() << " file(s) to " << out << "\n";
    return 0;
}

// The network a command line names: "nn-<12 hex digits>[.nnue]", a network
// file (named by its SHA-256, as the engine names its own), or "unknown".
std::optional<std::string> network_argument(const std::string& arg, std::string& error) {
    if (arg == "unknown") return arg;
    // find_first_not_of gives npos, which is larger than 15, when only hex digits follow, so the
    // test accepts 12 digits with or without a suffix. The length is tested first because a short
    // "nn-ab" would give npos too.
    const bool hex = arg.size() >= 15 && arg.compare(0, 3, "nn-") == 0 &&
                     arg.find_first_not_of("0123456789abcdef", 3) >= 15;
    // The bare form gets the ending that names_in also adds, so both spellings compare equal to
    // the names found in games. A name with a 13th hex digit fits neither form and is tried as a
    // file.
    if (hex && arg.size() == 15) return arg + ".nnue";
    if (hex && arg.compare(15, std::string::npos, ".nnue") == 0) return arg;
    std::ifstream in(arg, std::ios::binary);
    if (!in) {
        error = "--network " + arg + ": neither a network name (nn-<12 hex digits>) nor a readable file";
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return network_name_of(bytes.str());
}

// Every file is read before anything is written: a damaged file stops the
// import, and the folder only ever gains one chunk and its manifest line.
int import(int argc, char* argv[]) {
    if (argc < 4) return usage();
    const fs::path dir = argv[2];
    std::string command = "valtrean_games import";
    for (int i = 2; i < argc; ++i) command += std::string(" ") + argv[i];

    ImportRules rules;
    std::optional<std::string> network;
    std::vector<std::string> files, engines;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        // A flag standing last has no value to take, so it matches none of the branches that need
        // one and ends in the usage text through the "--" test.
        const bool valued = i + 1 < argc;
        if (arg == "--network" && valued) {
            std::string error;
            network = network_argument(argv[++i], error);
            if (!network) {
                std::cerr << error << "\nnothing imported\n";
                return 2;
            }
        } else if (arg == "--engine" && valued) {
            engines.emplace_back(argv[++i]);
        } else if ((arg == "--resign-cp" || arg == "--resign-moves") && valued) {
            const int v = std::atoi(argv[++i]);
            // atoi gives 0 for text that is not a number, so this turns away "abc" as well as 0
            // and negative values.
            if (v < 1) return usage();
            (arg == "--resign-cp" ? rules.resignCp : rules.resignMoves) = v;
        } else if (arg.rfind("--", 0) == 0) {
            return usage();
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty()) return usage();

    PgnImport games;
    // Set before the first file is read: read_scored_pgn carries the list along and names_in adds
    // only what it does not hold yet, so engines from the command line come first and are not
    // repeated when a game names them.
    games.engines = engines;
    std::string sources;
    for (const std::string& file : files) {
        if (auto err = read_scored_pgn(file, rules, games)) {
            std::cerr << *err << "\nnothing imported: " << file << " is refused whole\n";
            return 1;
        }
        if (!sources.empty()) sources += ' ';
        sources += fs::path(file).filename().string();
    }
    // Dropped games do not stop the import. They are printed before the test for an empty result,
    // so a run with nothing left still shows why.
    for (const std::string& d : games.dropped) std::cerr << d << "\n";
    if (games.games.empty()) {
        std::cerr << "nothing imported: no usable games\n";
        return 1;
    }

    // The data must say which network played: the games' own tags and
    // comments, or the command line.
    if (network) {
        // The option may fill in for games that name nothing, but must not contradict one that
        // does. "unknown" therefore fails as soon as a single game names its network.
        for (const std::string& named : games.networks)
            if (named != *network) {
                std::cerr << "nothing imported: the games name " << named << ", --network says " << *network << "\n";
                return 1;
            }
        // Needed when no game named a network: the list would be empty and the description would
        // name none.
        games.networks = {*network};
    } else if (!games.unnamed.empty()) {
        std::cerr << "nothing imported: " << games.unnamed.size() << " game(s) name no network (no nn-... name in "
                  << "their tags or comments), the first " << games.unnamed[0]
                  << "; give --network NAME or --network FILE (the network they were played with), or "
                     "--network unknown\n";
        return 1;
    }
    std::string played;
    for (const std::string& n : games.networks) played += (played.empty() ? "" : ", ") + n;
    if (!games.engines.empty()) {
        std::string by;
        for (const std::string& e : games.engines) by += (by.empty() ? "" : ", ") + e;
        played += " (" + by + ")";
    }
    // These are the "key=value" lines that description_value looks up. The seed is "-" because
    // games played elsewhere bring none along.
    const std::string description =
        "network=" + played + "\nseed=-\ncommand=" + command + "\nsource=" + sources + "\n";
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::optional<ChunkInfo> added;
    if (auto err = add_chunk(dir, description, games.games, added)) {
        std::cerr << *err << "\n";
        return 1;
    }
    std::cerr << "imported " << added->games << " games (" << games.dropped.size() << " dropped), " << added->plies
              << " plies, " << added->positions << " trainable positions into " << (dir / added->file).string()
              << ", played by " << played << "\n";
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) return usage();
    // The tables are filled before a command is chosen, because records and import replay moves on
    // a Position.
    init_bitboards();
    init_zobrist();
    init_cuckoo();
    const std::string command = argv[1];
    if (command == "check" && argc <= 3) return check(argc == 3 ? argv[2] : "data");
    if (command == "records") return records(argc, argv);
    if (command == "close" && argc == 3) {
        std::optional<ChunkInfo> closed;
        // closed stays empty when the journal held no games; that is reported as such and still
        // counts as success.
        if (auto err = close_journal(argv[2], fs::path(argv[2]) / JournalName, closed)) {
            std::cerr << *err << "\n";
            return 1;
        }
        std::cerr << (closed ? "closed " + closed->file : std::string("no games to close")) << "\n";
        return 0;
    }
    if (command == "import") return import(argc, argv);
    return usage();
}
