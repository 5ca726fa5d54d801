/*
 * Turns the evaluation's shared atomic counters into the text report of a run. The report loads
 * the counters, forms totals for refreshes, plies and rows, and prints these beside averages per
 * node, evaluation, ply or refresh. It only reads, so counts keep accumulating across calls until
 * they are reset.
 */
#include "eval/work_counters.h"

#include <cstdio>

namespace Brennvik::Eval::NNUE::WorkCounters {

namespace {

// A zero divisor yields 0.0, so a run with no evaluations or refreshes prints zeros instead of nan
// or inf.
double ratio(std::uint64_t a, std::uint64_t b) { return b ? double(a) / double(b) : 0.0; }

// Relaxed loads give no common snapshot: counters still being raised by other threads may disagree
// with each other.
std::uint64_t get(Counter c) { return values[c].load(std::memory_order_relaxed); }

}  // namespace

std::string report(std::uint64_t nodes) {
    if constexpr (!Enabled)
        return {};
    const std::uint64_t evals = get(Evaluations);
    // Each perspective counts separately: 800 evaluations with 1200 forward and 400 backward plies
    // print 2.0000 per evaluation.
    const std::uint64_t plies = get(ForwardPlies) + get(BackwardPlies);
    // Every refresh reason belongs in this sum, as the printed breakdown adds up to it; cell
    // exchanges are counted apart.
    const std::uint64_t refreshes =
        get(RefreshKingMirror) + get(RefreshKingBelow) + get(RefreshKingParent) + get(RefreshKingFew)
        + get(RefreshWeightSet) + get(RefreshWeightSetTop) + get(RefreshOther);
    // Rows from refreshes and cell exchanges stay out, since these three kinds are averaged over
    // plies.
    const std::uint64_t rows = get(PieceSquareRows) + get(ThreatRows) + get(PawnPairRows);
    char buf[2048];
    // Arguments must follow the format's order exactly. The casts make std::uint64_t match %llu on
    // platforms where it is unsigned long.
    std::snprintf(
        buf, sizeof buf,
        "\nWork counts\n"
        "Evaluations          : %llu (%.4f per node)\n"
        "Plies applied        : %llu forward, %llu backward (%.4f per evaluation, one perspective each)\n"
        "Cell exchanges       : %llu (%.4f per evaluation)\n"
        "Refreshes            : %llu (%.4f per evaluation): king across the d/e line or castling %llu, "
        "other king move %llu (below the top %llu, parent not computed %llu, few pieces %llu), "
        "weight-set change %llu (on top with its parent computed %llu), root %llu\n"
        "Rows per ply         : %.3f piece-square, %.3f threat, %.3f pawn-pair (%llu in all)\n"
        "Cancelling pairs     : %llu (%.4f per ply)\n"
        "Refresh rows         : %llu (%.1f per refresh), cell-exchange threat rows %llu\n"
        "Moves made           : %llu, of which %llu (%.1f%%) never evaluated\n",
        (unsigned long long)evals, ratio(evals, nodes), (unsigned long long)get(ForwardPlies),
        (unsigned long long)get(BackwardPlies), ratio(plies, evals), (unsigned long long)get(KingMoveUpdates),
        ratio(get(KingMoveUpdates), evals), (unsigned long long)refreshes, ratio(refreshes, evals),
        (unsigned long long)get(RefreshKingMirror),
        (unsigned long long)(get(RefreshKingBelow) + get(RefreshKingParent) + get(RefreshKingFew)),
        (unsigned long long)get(RefreshKingBelow), (unsigned long long)get(RefreshKingParent),
        (unsigned long long)get(RefreshKingFew), (unsigned long long)(get(RefreshWeightSet) + get(RefreshWeightSetTop)),
        (unsigned long long)get(RefreshWeightSetTop), (unsigned long long)get(RefreshOther),
        ratio(get(PieceSquareRows), plies), ratio(get(ThreatRows), plies), ratio(get(PawnPairRows), plies),
        (unsigned long long)rows, (unsigned long long)get(CancellingPairs), ratio(get(CancellingPairs), plies),
        (unsigned long long)get(RefreshRows), ratio(get(RefreshRows), refreshes),
        (unsigned long long)get(KingMoveRows),
        (unsigned long long)get(PushedMoves), (unsigned long long)get(PushedNeverEvaluated),
        100 * ratio(get(PushedNeverEvaluated), get(PushedMoves)));
    return buf;
}

}  // namespace Brennvik::Eval::NNUE::WorkCounters
