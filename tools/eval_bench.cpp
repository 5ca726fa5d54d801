// Evaluation speed benchmark: a search-like walk (make a move, evaluate,
// recurse, unmake, as the search does) over fixed
// positions on one thread, with the built-in network. Reports evaluations per
// second, the share of the feature-transformer updates (bringing the
// accumulators up to date, as against the layers after them) and what the
// threat features cost.
//   eval_bench              depth 6, four moves per node, 10 rounds
//   eval_bench <rounds> [shared|private]
//
// The network is read from the copy the search reads: in shared memory, as
// the engine keeps it by default, or in private memory ("private", as with
// SharedNetwork false).
//
// Update share: the same walk once more with only the accumulator update at
// every evaluated position, no layers.
//
// Threat share: the same walk is run once more with the threat and pawn-pair
// changes of every move dropped (threatCount 0, pawns unchanged), so that
// incremental updates do only the piece-square rows; the difference is the
// incremental threat work. Refreshes still enumerate every threat; their cost
// is measured separately from scratch.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "board/bitboard.h"
#include "board/movegen.h"
#include "board/position.h"
#include "eval/accumulator.h"
#include "eval/evaluate.h"
#include "eval/features.h"
#include "eval/network.h"
#include "platform/replicated.h"
#include "platform/shared_memory.h"

using namespace Brennvik;
using namespace Brennvik::Eval::NNUE;

namespace {

const char* const Positions[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 10",
    "r1bq1rk1/pp2bppp/2n1pn2/3p4/2PP4/2N1PN2/PP3PPP/R2QKB1R w KQ - 0 8",
    "r2q1rk1/1b1nbppp/pp1ppn2/8/2PNP3/1PN1BP2/P2QB1PP/R4RK1 w - - 0 12",
    "2r2rk1/pp1bqppp/2n1pn2/3p4/3P4/2PBPN2/P1Q2PPP/R4RK1 w - - 4 15",
    "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
    "6k1/5pp1/4p2p/3pP3/1r1P4/5N1P/5PP1/2R3K1 w - - 0 30",
};

constexpr int WalkDepth = 6;
constexpr int Branching = 4;

struct Walker {
    const Network& net;
    Position& pos;
    AccumulatorTrail& trail;
    RefreshCache& cache;
    std::mt19937& rng;
    bool evaluate;
    bool updateOnly;
    bool dropThreats;
    std::uint64_t evaluations = 0;
    std::int64_t checksum = 0;
    std::uint64_t threatChanges = 0;
    std::uint64_t moves = 0;
    StateInfo states[WalkDepth + 1];

    void visit(int depth) {
        if (evaluate && !pos.checkers()) {
            if (updateOnly)
                trail.update(pos, net, cache);
            else
                checksum += Eval::evaluate(net, pos, trail, cache, 0);
            ++evaluations;
        }
        if (depth == 0)
            return;
        const MoveList legal(pos);
        if (legal.empty())
            return;
        // Captures first, as a search orders them, then a random pick.
        std::vector<Move> order;
        for (Move m : legal)
            if (pos.capture(m))
                order.push_back(m);
        std::vector<Move> quiet;
        for (Move m : legal)
            if (!pos.capture(m))
                quiet.push_back(m);
        std::shuffle(quiet.begin(), quiet.end(), rng);
        order.insert(order.end(), quiet.begin(), quiet.end());
        const std::size_t n = std::min<std::size_t>(order.size(), Branching);
        for (std::size_t i = 0; i < n; ++i) {
            const Move m = order[i];
            BoardDelta& delta = trail.push(pos);
            pos.make_move(m, states[depth], pos.move_gives_check(m), delta);
            threatChanges += delta.threatCount;
            ++moves;
            if (dropThreats) {
                delta.threatCount = 0;
                delta.pawnsAfter[White] = delta.pawnsBefore[White];
                delta.pawnsAfter[Black] = delta.pawnsBefore[Black];
            }
            visit(depth - 1);
            pos.unmake_move(m);
            trail.pop();
        }
    }
};

struct PassResult {
    double seconds;
    std::uint64_t evaluations;
    std::int64_t checksum;
    std::uint64_t threatChanges, moves;
};

PassResult pass(const Network& net, int rounds, bool evaluate, bool updateOnly, bool dropThreats,
                AccumulatorTrail& trail, RefreshCache& cache) {
    PassResult r{0, 0, 0, 0, 0};
    std::mt19937 rng(42);
    cache.clear(net);
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round)
        for (const char* fen : Positions) {
            StateInfo root;
            Position pos;
            pos.set(fen, false, &root);
            trail.reset();
            Walker w{net, pos, trail, cache, rng, evaluate, updateOnly, dropThreats, 0, 0, 0, 0, {}};
            w.visit(WalkDepth);
            r.evaluations += w.evaluations;
            r.checksum += w.checksum;
            r.threatChanges += w.threatChanges;
            r.moves += w.moves;
        }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

}  // namespace

int main(int argc, char* argv[]) {
    init_bitboards();
    init_zobrist();
    init_cuckoo();
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::string copy = argc > 2 ? argv[2] : "shared";
    if (copy != "shared" && copy != "private") {
        std::cerr << "the network copy is shared or private, not " << copy << "\n";
        return 1;
    }

    NetworkPtr loaded = make_network();
    if (!loaded->load_internal()) {
        std::cerr << "the built-in network could not be read\n";
        return 1;
    }
    const SharedReplica<Network> replica(
        *loaded, shared_object_name(loaded->content_hash(), program_path_hash(), 0), copy == "shared");
    loaded.reset();
    const Network* const net = replica.get();
    std::cout << "network copy: " << replica.status_text() << " " << replica.error_text() << "\n";
    auto trail = std::make_unique<AccumulatorTrail>();
    auto cache = std::make_unique<RefreshCache>();

    pass(*net, 1, true, false, false, *trail, *cache);  // warm-up
    const PassResult moves = pass(*net, rounds, false, false, false, *trail, *cache);
    const PassResult full = pass(*net, rounds, true, false, false, *trail, *cache);
    const PassResult updates = pass(*net, rounds, true, true, false, *trail, *cache);
    const PassResult noThreats = pass(*net, rounds, true, false, true, *trail, *cache);

    const double perEval = (full.seconds - moves.seconds) / double(full.evaluations);
    const double perUpdate = (updates.seconds - moves.seconds) / double(updates.evaluations);
    const double perEvalNoThreats = (noThreats.seconds - moves.seconds) / double(noThreats.evaluations);
    std::cout << "walk: depth " << WalkDepth << ", " << Branching << " moves per node, " << rounds << " rounds of "
              << std::size(Positions) << " positions\n"
              << "  evaluations       " << full.evaluations << " (checksum " << full.checksum << ")\n"
              << "  moves made        " << full.moves << ", threat changes per move "
              << double(full.threatChanges) / double(full.moves) << "\n"
              << "  make/eval/unmake  " << std::uint64_t(double(full.evaluations) / full.seconds) << " nodes/s\n"
              << "  evaluation alone  " << perEval * 1e9 << " ns, " << std::uint64_t(1.0 / perEval)
              << " evaluations/s\n"
              << "  feature-transformer updates  " << perUpdate * 1e9 << " ns, "
              << 100.0 * perUpdate / perEval << " % of the evaluation\n"
              << "  without incremental threat and pawn-pair changes  " << perEvalNoThreats * 1e9 << " ns\n"
              << "  incremental threat share  " << 100.0 * (perEval - perEvalNoThreats) / perEval << " %\n";

    // Full rebuilds: threat enumeration against the whole from-scratch list.
    std::uint64_t threatRows = 0, positions = 0;
    const auto t0 = std::chrono::steady_clock::now();
    alignas(64) static std::int16_t acc[TransformedWidth];
    for (int round = 0; round < 2000; ++round)
        for (const char* fen : Positions) {
            StateInfo root;
            Position pos;
            pos.set(fen, false, &root);
            for (Color p : {White, Black}) {
                IndexList<MaxActiveThreatFeatures> threats;
                append_threat_features(pos, p, threats, net);
                const std::int8_t* rows[MaxActiveThreatFeatures];
                for (std::uint32_t i = 0; i < threats.size; ++i)
                    rows[i] = threat_row(*net, threats.values[i]);
                apply_rows(net->biases, acc, nullptr, 0, rows, int(threats.size));
                threatRows += threats.size;
                ++positions;
            }
        }
    const double threatSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "refresh: threat and pawn-pair features per perspective "
              << double(threatRows) / double(positions) << ", enumeration and rows "
              << threatSeconds / double(positions) * 1e9 << " ns (checksum " << acc[0] << ")\n";
    return 0;
}
