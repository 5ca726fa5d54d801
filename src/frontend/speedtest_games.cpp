/*
 * Supplies a fixed table of FEN positions, one inner list per game, each holding a single
 * position.
 */
#include "frontend/benchmark.h"

namespace Brennvik::Benchmark {

// Consecutive positions of five games.
const std::vector<std::vector<std::string>>& speedtest_games() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<std::vector<std::string>> games = {
        {"rnbq1k1r/ppp1bppp/4pn2/8/2B5/2NP1N2/PPP2PPP/R1BQR1K1 b - - 2 8"},
        {"r1bqkbnr/npp1pppp/p7/3P4/4pB2/2N5/PPP2PPP/R2QKBNR w KQkq - 1 6"},
        {"rnbq1rk1/ppp1npb1/4p1p1/3P3p/3PP3/2N2N2/PP2BPPP/R1BQ1RK1 b - - 0 8"},
        {"rn1qkb1r/p1pbpppp/5n2/8/2pP4/2N5/1PQ1PPPP/R1B1KBNR w KQkq - 0 7"},
        {"rn1qkb1r/1pp2ppp/p4p2/3p1b2/5P2/1P2PN2/P1PP2PP/RN1QKB1R b KQkq - 1 6"},
    };
    return games;
}

}  // namespace Brennvik::Benchmark
