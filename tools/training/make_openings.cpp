// valtrean_openings: makes a set of balanced openings for matches against
// other engines. Each candidate is a number of random legal plies from the
// start position; an engine searches it briefly and it is kept when the score
// is within the bound, so that neither side starts with a decided game. The
// set is written once and kept, so that results from it stay comparable.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include "board/bitboard.h"
#include "board/position.h"
#include "frontend/openings.h"
#include "referee.h"
#include "uci_engine.h"

using namespace Brennvik;
using namespace Brennvik::Training;

namespace {

int usage() {
    std::cerr << R"(usage: valtrean_openings --engine PROGRAM --count N --output FILE [options]

  --random-plies N  random legal plies from the start position (default 8)
  --max-cp CP       keep openings whose search score is within +-CP (default 60)
  --nodes N         nodes of the scoring search (default 20000)
  --seed N          seed of the random plies (default 1)
)";
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    init_bitboards();
    init_zobrist();
    init_cuckoo();

    std::string engine, output;
    long count = 0, plies = 8, maxCp = 60, nodes = 20000;
    unsigned long long seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--engine") engine = value;
        else if (flag == "--output") output = value;
        else if (flag == "--count") count = std::atol(value.c_str());
        else if (flag == "--random-plies") plies = std::atol(value.c_str());
        else if (flag == "--max-cp") maxCp = std::atol(value.c_str());
        else if (flag == "--nodes") nodes = std::atol(value.c_str());
        else if (flag == "--seed") seed = std::strtoull(value.c_str(), nullptr, 10);
        else return usage();
    }
    if (argc % 2 == 0 || engine.empty() || output.empty() || count <= 0 || plies < 0 || maxCp < 0 || nodes <= 0)
        return usage();

    UciEngine uci(EngineSpec{"scorer", {engine}, {}});
    if (auto error = uci.start(10000)) {
        std::cerr << "cannot start " << engine << ": " << *error << "\n";
        return 1;
    }
    std::ofstream out(output, std::ios::trunc);
    if (!out) {
        std::cerr << "cannot write " << output << "\n";
        return 1;
    }
    out << "# " << count << " openings: " << plies << " random plies from the start position, kept when a "
        << nodes << "-node search of Valtrean scores them within +-" << maxCp << " cp (seed " << seed << ")\n";

    Random rng(seed);
    std::set<std::string> seen;
    long tried = 0;
    while (long(seen.size()) < count) {
        const Opening opening = random_opening(rng, int(plies), 0.0);
        ++tried;
        if (seen.count(opening.fen)) continue;
        uci.send("position fen " + opening.fen);
        uci.send("go nodes " + std::to_string(nodes));
        std::optional<int> score;
        bool done = false;
        while (!done) {
            const auto line = uci.read_line(steady_ms() + 60000);
            if (!line) {
                std::cerr << "the engine stopped answering\n";
                return 1;
            }
            score = info_score(*line, score);
            done = line->rfind("bestmove", 0) == 0;
        }
        if (!score || std::abs(*score) > maxCp) continue;
        seen.insert(opening.fen);
        out << opening.fen << "\n";
    }
    std::cerr << count << " openings kept of " << tried << " tried\n";
    return out.flush() ? 0 : 1;
}
