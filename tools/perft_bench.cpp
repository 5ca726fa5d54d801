// Perft speed benchmark: counts the move paths of fixed positions on one thread
// and reports the time and the leaf rate.
//   perft_bench                 perft 6 of the start position, perft 5 of the second position
//   perft_bench [--chess960] <depth> <fen>   one position
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "board/bitboard.h"
#include "board/perft.h"
#include "board/position.h"

using namespace Brennvik;

namespace {

struct Job {
    std::string fen;
    int depth;
    bool chess960;
};

bool run(const Job& job) {
    StateInfo st;
    Position pos;
    if (auto err = pos.set(job.fen, job.chess960, &st)) {
        std::cerr << err->what() << '\n';
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t nodes = perft(pos, job.depth);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "perft " << job.depth << "  " << job.fen << "\n  nodes " << nodes << "  time " << seconds
              << " s  rate " << std::uint64_t(double(nodes) / seconds) << " leaves/s\n";
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    init_bitboards();
    init_zobrist();
    init_cuckoo();

    std::vector<Job> jobs;
    int first = 1;
    const bool chess960 = argc > 1 && std::string(argv[1]) == "--chess960";
    first += chess960;
    if (argc >= first + 2) {
        std::string fen;
        for (int i = first + 1; i < argc; ++i) fen += std::string(i > first + 1 ? " " : "") + argv[i];
        jobs.push_back({fen, std::atoi(argv[first]), chess960});
    } else {
        jobs.push_back({std::string(StartFEN), 6, false});
        jobs.push_back({"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", 5, false});
    }
    for (const Job& job : jobs)
        if (!run(job) || job.depth < 2) return 1;
    return 0;
}
