/*
 * Turns a position into the score the search works with, and writes the "eval" report. In
 * evaluate, control runs from the network, which works on the caller's trail and cache, to
 * adjust_network_score, which bends the raw score by material, optimism and the fifty-move count
 * in integer arithmetic. trace takes the same path by hand with a trail and cache of its own, so
 * that it can show the output of every layer stack and not just the selected one. It adjusts with
 * zero optimism, so its final value can differ from what a search sees.
 */
#include "eval/evaluate.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <memory>
#include <sstream>

#include "eval/accumulator.h"
#include "eval/inference.h"
#include "eval/network.h"
#include "eval/score.h"

namespace Brennvik::Eval {

namespace {

// Material as the win/draw/loss model counts it.
int model_material(const Position& pos) {
    return popcount(pos.pieces(Pawn)) + 3 * popcount(pos.pieces(Knight)) + 3 * popcount(pos.pieces(Bishop))
         + 5 * popcount(pos.pieces(Rook)) + 9 * popcount(pos.pieces(Queen));
}

// Pawns, with two decimals, of a value from the side to move's view. A layer
// stack of an odd network may score far outside any evaluation; such values
// are held where the conversion to centipawns cannot overflow.
double pawns(Value v, const Position& pos) {
    constexpr Value Limit = std::numeric_limits<Value>::max() / 100;
    return 0.01 * to_centipawns(std::clamp(v, -Limit, Limit), model_material(pos));
}

}  // namespace

Adjustment::Terms Adjustment::terms(const Position& pos) {
    const Color us = pos.side_to_move(), them = ~us;
    Terms t;
    t.material = PawnValue * (pos.count(us, Pawn) - pos.count(them, Pawn)) + pos.non_pawn_material(us)
               - pos.non_pawn_material(them);
    t.scaleMaterial = ScalePawn * popcount(pos.pieces(Pawn)) + pos.non_pawn_material();
    t.rule50 = pos.rule50();
    return t;
}

Value adjust_network_score(Value nnue, const Position& pos, int optimism) {
    using namespace Adjustment;
    // With material 1024, score 1024 and no optimism, m and n are both 512 and t is 512, so the
    // blend adds 1024 x 512 / 65536 = 8. Opposite signs of material and score make t negative and
    // shrink the score instead. If either is zero, t is zero and optimism has no effect.
    const Terms terms = Adjustment::terms(pos);
    const std::int64_t material = terms.material;

    // Both factors lie strictly between -Squash and Squash.
    const std::int64_t m = material * Squash / (std::abs(material) + Squash);
    const std::int64_t n = std::int64_t(nnue) * Squash / (std::abs(std::int64_t(nnue)) + Squash);
    const std::int64_t t = m * n / BlendShift;

    std::int64_t v = nnue + (std::int64_t(optimism) + nnue) * t / BlendDivisor;
    // Each step works on the result of the one before, and integer division truncates, so the
    // order is part of the result. A rule50 of 63 takes off a third: 900 becomes 600.
    v += v * terms.scaleMaterial / ScaleDivisor;
    v -= v * terms.rule50 / Rule50Divisor;
    return Value(std::clamp<std::int64_t>(v, -MaxEvaluation, MaxEvaluation));
}

Value evaluate(const NNUE::Network& net, const Position& pos, NNUE::AccumulatorTrail& trail,
               NNUE::RefreshCache& cache, int optimism) {
    return adjust_network_score(NNUE::evaluate_network(net, pos, trail, cache), pos, optimism);
}

std::string trace(std::string_view fen, bool chess960, const NNUE::Network& net) {
    StateInfo state{};
    Position pos;
    if (pos.set(fen, chess960, &state))
        return {};

    std::ostringstream out;
    out << '\n';
    if (pos.checkers()) {
        out << "Final evaluation: none (in check)\n";
        return out.str();
    }

    auto trail = std::make_unique<NNUE::AccumulatorTrail>();
    auto cache = std::make_unique<NNUE::RefreshCache>();
    trail->update(pos, net, *cache);
    const Color us = pos.side_to_move();
    // The transformed input does not depend on the bucket, so one transform serves all the stacks.
    // The side to move's half goes first.
    NNUE::TransformedInput in;
    NNUE::transform(trail->top().accumulation[us], trail->top().accumulation[~us], in);
    const int used = NNUE::output_bucket(pos);

    out << "\nNNUE network contributions (Normalized, " << (us == White ? "White" : "Black") << " to move)\n"
        << "+------------+------------+\n"
        << "|   Bucket   | Evaluation |\n"
        << "+------------+------------+\n";
    Value nnue = 0;
    for (int bucket = 0; bucket < NNUE::LayerStacks; ++bucket) {
        const Value v = NNUE::propagate(in, net.stacks[bucket]);
        if (bucket == used)
            nnue = v;
        // The sign is printed apart from the magnitude to keep the columns aligned. It comes from
        // the unrounded score, so a tiny negative value shows as minus 0.00.
        out << "|  " << std::left << std::setw(10) << bucket << "|  " << (v < 0 ? '-' : v > 0 ? '+' : ' ')
            << std::right << std::setw(6) << std::fixed << std::setprecision(2) << std::abs(pawns(v, pos))
            << "   |" << (bucket == used ? " <-- this bucket is used" : "") << '\n';
    }
    out << "+------------+------------+\n\n";

    const int whiteSign = us == White ? 1 : -1;
    const Value finalValue = adjust_network_score(nnue, pos, 0);
    // These settings stay on the stream for all three lines, so the integer nnue gets an explicit
    // plus sign as well.
    out << std::showpoint << std::showpos << std::fixed << std::setprecision(2);
    out << "NNUE evaluation          " << nnue << " (side to move, internal units)\n";
    out << "NNUE evaluation        " << pawns(whiteSign * nnue, pos) << " (white side)\n";
    out << "Final evaluation      " << pawns(whiteSign * finalValue, pos) << " (white side) [with scaled NNUE, ...]\n";
    out << '\n';
    return out.str();
}

}  // namespace Brennvik::Eval
