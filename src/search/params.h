// Every tunable number of the search: the alpha-beta and quiescence searches,
// the move ordering, the histories, the iteration and the time manager. Each
// is declared once, here, with its default, its range and its SPSA step.
//
// In a release build each is a compile-time constant and costs nothing. A
// tuning build (cmake -DVALTREAN_TUNE=ON) makes each a variable, offered as a
// UCI spin option of the same name, and the console command "spsa" prints one
// line per parameter in the input format of OpenBench's SPSA:
//   <Name>, int, <value>, <min>, <max>, <step>, 0.002
// Values are set between searches and read at the next "go".
//
// All are integers. Where the search works with a fraction, the fraction's
// denominator is fixed in the code and stated here ("1024ths", "in 1e-3").
#pragma once

#include <span>
#include <string>

namespace Brennvik::Search {

struct TunableParam {
    const char* name;
    int* value;
    int defaultValue, min, max, step;
};

// The parameters of a tuning build, in the order of this file; empty in a
// release build.
std::span<const TunableParam> tunable_params();

// One parameter's line of the "spsa" command, without the line end.
std::string spsa_line(const TunableParam& param);

#ifdef VALTREAN_TUNE
int register_tunable_param(const char* name, int* value, int defaultValue, int min, int max, int step);
#define VALTREAN_PARAM(name, def, lo, hi, step)                                                                       \
    inline int name = def;                                                                                             \
    inline const int name##Registered = register_tunable_param(#name, &name, def, lo, hi, step);                      \
    static_assert((lo) <= (def) && (def) <= (hi) && (step) > 0, #name)
#else
#define VALTREAN_PARAM(name, def, lo, hi, step)                                                                       \
    inline constexpr int name = def;                                                                                   \
    static_assert((lo) <= (def) && (def) <= (hi) && (step) > 0, #name)
#endif

namespace Param {

// The network's output as the search sees it
//   the evaluation is multiplied by EvalScale / 1024 before the search uses it, so that every margin
//   below is measured against a rescaled evaluation; shown scores are divided back (1024 = unscaled)
VALTREAN_PARAM(EvalScale, 1011, 512, 2048, 32);

// Evaluation correction (the sum is divided by 131072)
//   weight of the pawn-structure correction
VALTREAN_PARAM(CorrPawnWeight, 14118, 6903, 27612, 1035);
//   weight of the minor-piece correction
VALTREAN_PARAM(CorrMinorWeight, 10146, 4756, 19024, 713);
//   weight of each side's non-pawn correction
VALTREAN_PARAM(CorrNonPawnWeight, 11616, 5807, 23230, 871);
//   weight of the follow-up corrections 2 and 4 plies back
VALTREAN_PARAM(CorrFollowUpWeight, 7484, 3942, 15770, 591);
//   weight of the follow-up correction 6 plies back
VALTREAN_PARAM(CorrFollowUpWeight6, 6681, 3153, 12614, 473);
//   the follow-up term when the parent made no move (null move or root)
VALTREAN_PARAM(CorrNoMoveTerm, 86633, 40347, 161390, 6052);
//   update of the minor-piece correction, 128ths of the pawn one
VALTREAN_PARAM(CorrUpdateMinor, 159, 75, 300, 11);
//   update of the non-pawn corrections, 128ths
VALTREAN_PARAM(CorrUpdateNonPawn, 182, 93, 372, 14);
//   update of the follow-up correction 2 plies back, 128ths
VALTREAN_PARAM(CorrUpdateFollowUp2, 144, 65, 260, 10);
//   the same 4 plies back
VALTREAN_PARAM(CorrUpdateFollowUp4, 74, 35, 140, 5);
//   the same 6 plies back
VALTREAN_PARAM(CorrUpdateFollowUp6, 37, 17, 70, 3);
//   learning after a quiet best move above the evaluation: (best - eval) * depth * this / 128
VALTREAN_PARAM(CorrLearnBest, 13, 6, 24, 1);
//   learning after a fail low below the evaluation, same form
VALTREAN_PARAM(CorrLearnFailLow, 17, 9, 36, 1);
//   final scale of both learning steps, 1024ths
VALTREAN_PARAM(CorrLearnScale, 1134, 530, 2122, 80);

// Depth adjustments from the parent's reduction (hindsight)
//   a reduced parent and a child whose evaluations sum above this: one ply less
VALTREAN_PARAM(HindsightEvalSum, 178, 83, 332, 12);

// Hash cut-off
//   history bonus per ply of depth for a quiet hash move that cuts
VALTREAN_PARAM(HashCutQuietBonus, 134, 65, 262, 10);
//   follow-up malus of the parent's early quiet move refuted by the hash cut
VALTREAN_PARAM(HashCutParentMalus, 2321, 1105, 4420, 166);

// History update from the evaluation difference of two plies
//   bonus base: offset minus the sum of the two evaluations
VALTREAN_PARAM(EvalDiffOffset, 45, 30, 120, 4);
//   lower clamp of that base
VALTREAN_PARAM(EvalDiffMin, -135, -258, -64, 10);
//   upper clamp of that base
VALTREAN_PARAM(EvalDiffMax, 292, 127, 508, 19);
//   move-history bonus per unit of the base
VALTREAN_PARAM(EvalDiffMoveWeight, 12, 5, 22, 1);
//   pawn-history bonus per unit of the base
VALTREAN_PARAM(EvalDiffPawnWeight, 13, 6, 26, 1);

// Razoring and reverse futility pruning
//   razoring: drop into the quiescence search when the value is this much per ply below alpha
VALTREAN_PARAM(RazorMargin, 378, 171, 684, 26);
//   reverse futility pruning below this depth
VALTREAN_PARAM(RfpMaxDepth, 19, 8, 30, 1);
//   the same in a lopsided position
VALTREAN_PARAM(RfpMaxDepthLopsided, 6, 2, 12, 1);
//   reverse futility margin per ply: min(slope * depth + base, cap)
VALTREAN_PARAM(RfpDepthSlope, 6, 1, 10, 1);
//   base of that per-ply margin
VALTREAN_PARAM(RfpBase, 48, 22, 90, 3);
//   cap of that per-ply margin
VALTREAN_PARAM(RfpCap, 85, 42, 170, 6);
//   the per-ply margin is this much smaller without a table hit
VALTREAN_PARAM(RfpNoHashHit, 19, 10, 40, 2);
//   margin taken off when improving, 1024ths of the per-ply margin
VALTREAN_PARAM(RfpImproving, 2077, 1394, 5578, 209);
//   margin taken off when the opponent's evaluation declined, 1024ths
VALTREAN_PARAM(RfpOpponentDeclining, 312, 167, 670, 25);
//   the margin grows by |correction| / this
VALTREAN_PARAM(RfpCorrDivisor, 184839, 99217, 396870, 14883);
//   the pruned node returns (blend * value + (1024 - blend) * beta) / 1024
VALTREAN_PARAM(RfpReturnBlend, 364, 100, 900, 20);

// Null move
//   the evaluation counts this much more per earlier null-move cut-off of the node
VALTREAN_PARAM(NullCutoffBonus, 51, 25, 100, 4);
//   null move when eval > beta - this * depth + NullMargin
VALTREAN_PARAM(NullDepthMargin, 13, 6, 26, 1);
//   see above
VALTREAN_PARAM(NullMargin, 328, 182, 728, 27);
//   NullMargin is this much smaller when improving
VALTREAN_PARAM(NullImproving, 44, 23, 94, 4);
//   null-move reduction: base plies
VALTREAN_PARAM(NullReductionBase, 3, 1, 6, 1);
//   plus this / 100 * ln(depth) plies
VALTREAN_PARAM(NullReductionLog, 389, 180, 720, 27);
//   plus one ply per this much of eval above beta
VALTREAN_PARAM(NullReductionEval, 228, 128, 512, 19);
//   null-move cut-offs at or above this depth are verified
VALTREAN_PARAM(NullVerifyDepth, 15, 8, 30, 1);

// ProbCut: a cut-off search on good captures
//   ProbCut beta: beta + this
VALTREAN_PARAM(ProbCutMargin, 249, 120, 482, 18);
//   less this when improving
VALTREAN_PARAM(ProbCutImproving, 63, 32, 128, 5);

// Small cut-off on a deep enough fail-high record
//   return beta + this when the record is that far above beta
VALTREAN_PARAM(SmallCutMargin, 441, 214, 856, 32);

// Late-move reductions (1/1024 plies)
//   scale of the reduction tables' product, 1024ths
VALTREAN_PARAM(LmrScale, 1076, 512, 2048, 32);
//   the tables' product grows by this / 512 when not improving
VALTREAN_PARAM(LmrNotImproving, 206, 98, 394, 15);
//   base of a non-PV node
VALTREAN_PARAM(LmrBase, 1141, 474, 1896, 71);
//   base of a non-PV node once on a principal variation
VALTREAN_PARAM(LmrBaseWasPv, 2021, 938, 3754, 141);
//   base of a PV node that was not on a principal variation
VALTREAN_PARAM(LmrBasePv, 467, 218, 872, 33);
//   base of a PV node
VALTREAN_PARAM(LmrBasePvWasPv, 1346, 682, 2730, 102);
//   less in a non-PV node once on a principal variation, when the hash value is above alpha
VALTREAN_PARAM(LmrWasPvHashAbove, 4086, 1954, 7816, 293);
//   the same when it is not
VALTREAN_PARAM(LmrWasPvHashBelow, 2820, 1511, 6046, 227);
//   less in a PV node when the hash value is above alpha
VALTREAN_PARAM(LmrPvHashAbove, 4262, 2456, 9824, 368);
//   the same when it is not
VALTREAN_PARAM(LmrPvHashBelow, 3678, 2013, 8054, 302);
//   less again when the record is at least as deep as the node
VALTREAN_PARAM(LmrWasPvDeepSlot, 849, 408, 1632, 61);
//   less again in a cut node
VALTREAN_PARAM(LmrWasPvDeepSlotCut, 971, 470, 1880, 70);
//   less per move number
VALTREAN_PARAM(LmrMoveCount, 68, 32, 130, 5);
//   added to every reduction
VALTREAN_PARAM(LmrOffset, 732, 348, 1394, 52);
//   less |correction| / this
VALTREAN_PARAM(LmrCorrDivisor, 27090, 13155, 52620, 1973);
//   more in cut nodes
VALTREAN_PARAM(LmrCutNode, 3746, 2013, 8052, 302);
//   more again without a hash move
VALTREAN_PARAM(LmrCutNodeNoHash, 913, 466, 1866, 70);
//   more when the hash move is a capture
VALTREAN_PARAM(LmrHashCapture, 1061, 539, 2158, 81);
//   more when the child had exactly two cut-offs
VALTREAN_PARAM(LmrChildCutoffs2, 276, 132, 528, 20);
//   more when it had more than two
VALTREAN_PARAM(LmrChildCutoffsMany, 1460, 679, 2718, 102);
//   more again in an all node
VALTREAN_PARAM(LmrChildCutoffsAllNode, 1216, 569, 2276, 85);
//   less for the hash move
VALTREAN_PARAM(LmrHashMove, 1927, 1089, 4358, 163);
//   move statistic of a quiet move: move history weight, 1024ths
VALTREAN_PARAM(LmrStatQuietHistory, 2270, 1126, 4504, 169);
//   follow-up one ply back, 1024ths
VALTREAN_PARAM(LmrStatFollowUp1, 1077, 563, 2252, 84);
//   follow-up two plies back, 1024ths
VALTREAN_PARAM(LmrStatFollowUp2, 1102, 546, 2186, 82);
//   move statistic of a capture: captured piece value, 128ths
VALTREAN_PARAM(LmrStatCaptureValue, 826, 436, 1746, 66);
//   the reduction falls by the statistic times this / 4096
VALTREAN_PARAM(LmrStatWeight, 489, 219, 878, 33);
//   quiet moves: more per unit of alpha above the node's working value
VALTREAN_PARAM(LmrAlphaGapWeight, 4, 0, 8, 1);
//   lower clamp of that gap
VALTREAN_PARAM(LmrAlphaGapMin, -65, -128, -32, 5);
//   upper clamp of that gap
VALTREAN_PARAM(LmrAlphaGapMax, 85, 48, 192, 7);
//   all nodes: the reduction grows by r * this / (256 * depth + LmrAllNodeOffset)
VALTREAN_PARAM(LmrAllNodeFactor, 285, 138, 552, 21);
//   see above
VALTREAN_PARAM(LmrAllNodeOffset, 288, 134, 536, 20);
//   after a reduced search beats alpha: one ply deeper when it beat the best by more than this
VALTREAN_PARAM(LmrDeeperMargin, 56, 26, 106, 4);
//   one ply shallower when it beat the best by at most this
VALTREAN_PARAM(LmrShallowerMargin, 7, 0, 20, 1);
//   follow-up bonus of a move whose reduced search beat alpha
VALTREAN_PARAM(LmrResearchFollowUp, 1400, 667, 2668, 100);
//   full-depth null-window search without a hash move: reduction grows by this
VALTREAN_PARAM(LmrNoHashMove, 1191, 563, 2254, 85);
//   that search is one ply shallower above this reduction
VALTREAN_PARAM(LmrFullDepthCut1, 4953, 2617, 10468, 393);
//   and another above this one
VALTREAN_PARAM(LmrFullDepthCut2, 5946, 2743, 10974, 412);

// Shallow pruning in the move loop
//   captures and checks: futility margin base
VALTREAN_PARAM(CaptureFutilityBase, 250, 117, 468, 18);
//   per ply of reduced depth
VALTREAN_PARAM(CaptureFutilityDepth, 263, 123, 494, 19);
//   per 1024 of capture history
VALTREAN_PARAM(CaptureFutilityHistory, 134, 67, 268, 10);
//   only below or at this reduced depth
VALTREAN_PARAM(CaptureFutilityMaxDepth, 5, 3, 14, 1);
//   capture exchange threshold: history * this / 1024
VALTREAN_PARAM(CaptureSeeHistory, 35, 17, 68, 3);
//   plus this per ply
VALTREAN_PARAM(CaptureSeeDepth, 165, 88, 354, 13);
//   quiets: pruned when the follow-ups and pawn history sum below -this * depth
VALTREAN_PARAM(ContinuationPruneDepth, 4036, 2068, 8272, 310);
//   move history weight in the quiet move's history, 32nds
VALTREAN_PARAM(QuietHistoryWeight, 68, 34, 138, 5);
//   reduced depth grows by history / (slope * (min(depth, 16) - 8)^2 + HistoryDepthBase)
VALTREAN_PARAM(HistoryDepthSlope, 6, 2, 16, 1);
//   see above
VALTREAN_PARAM(HistoryDepthBase, 3006, 1500, 6000, 225);
//   quiet futility margin base
VALTREAN_PARAM(FutilityBase, 144, 82, 328, 12);
//   per ply of reduced depth
VALTREAN_PARAM(FutilityDepth, 100, 59, 238, 9);
//   more when the evaluation is above alpha
VALTREAN_PARAM(FutilityAboveAlpha, 89, 45, 180, 7);
//   only below this reduced depth
VALTREAN_PARAM(FutilityMaxDepth, 12, 6, 20, 1);
//   quiet exchange threshold: -this * reduced depth squared
VALTREAN_PARAM(QuietSeeDepth, 21, 11, 46, 2);

// Singular extensions
//   singular beta: hash value - this * depth / 63
VALTREAN_PARAM(SingularBeta, 63, 29, 118, 4);
//   non-PV nodes once on a principal variation subtract this much more per 63 plies
VALTREAN_PARAM(SingularBetaWasPv, 71, 33, 132, 5);
//   double-extension margin grows by this when the hash move is quiet
VALTREAN_PARAM(SingularCapturePenalty1, 149, 76, 304, 11);
//   triple-extension margin grows by this when the hash move is quiet
VALTREAN_PARAM(SingularCapturePenalty2, 174, 94, 376, 14);
//   both margins shrink by |correction| / this
VALTREAN_PARAM(SingularCorrDivisor, 219713, 99184, 396736, 14878);
//   double-extension margin in PV nodes
VALTREAN_PARAM(SingularDoublePv, 208, 101, 404, 15);
//   double-extension margin in non-PV nodes
VALTREAN_PARAM(SingularDouble, -5, -60, 60, 3);
//   triple-extension margin in PV nodes
VALTREAN_PARAM(SingularTriplePv, 362, 174, 698, 26);
//   triple-extension margin in non-PV nodes
VALTREAN_PARAM(SingularTriple, 74, 35, 140, 5);
//   the triple margin grows by this once on a principal variation
VALTREAN_PARAM(SingularTripleWasPv, 87, 40, 162, 6);
//   the double margin shrinks by the hash-move statistic * this / 114178
VALTREAN_PARAM(SingularHashStat, 1270, 587, 2350, 88);
//   beyond the iteration depth the double margin shrinks by this
VALTREAN_PARAM(SingularDeepDouble, 45, 19, 76, 3);
//   and the triple margin by this
VALTREAN_PARAM(SingularDeepTriple, 45, 21, 86, 3);
//   multi-cut: hash-move statistic malus per ply
VALTREAN_PARAM(MultiCutStatDepth, 108, 55, 220, 8);
//   plus this
VALTREAN_PARAM(MultiCutStatBase, 388, 210, 842, 32);
//   correction learning from the multi-cut value, 1024ths of the difference
VALTREAN_PARAM(MultiCutCorrection, 665, 332, 1328, 50);

// Node exit: history updates
//   history malus base: min(this * depth - PenaltyOffset, PenaltyMax)
VALTREAN_PARAM(PenaltyDepth, 1017, 484, 1936, 73);
//   see above
VALTREAN_PARAM(PenaltyOffset, 252, 117, 470, 18);
//   see above
VALTREAN_PARAM(PenaltyMax, 2343, 1122, 4488, 168);
//   history bonus base: min(this * depth - RewardOffset, RewardMax)
VALTREAN_PARAM(RewardDepth, 151, 66, 266, 10);
//   see above
VALTREAN_PARAM(RewardOffset, 76, 40, 162, 6);
//   see above
VALTREAN_PARAM(RewardMax, 1670, 743, 2974, 112);
//   more when the best move is the hash move
VALTREAN_PARAM(RewardHashMove, 374, 182, 728, 27);
//   plus the parent's move statistic divided by this
VALTREAN_PARAM(RewardParentStat, 31, 8, 64, 2);
//   capture history bonus of a capturing best move, 1024ths of the bonus base
VALTREAN_PARAM(CaptureBonus, 1497, 713, 2854, 107);
//   quiet history bonus of a quiet best move, 1024ths
VALTREAN_PARAM(QuietBonus, 919, 449, 1798, 67);
//   malus of the other quiets tried, 1024ths of the malus base
VALTREAN_PARAM(QuietMalus, 1207, 579, 2318, 87);
//   each later quiet gets this / 1024 of the previous one's malus
VALTREAN_PARAM(QuietMalusDecay, 998, 460, 1842, 69);
//   follow-up malus of the parent's first quiet move, refuted at once, 1024ths
VALTREAN_PARAM(EarlyRefutationMalus, 779, 356, 1426, 54);
//   capture history malus of the other captures tried, 1024ths
VALTREAN_PARAM(CaptureMalus, 1516, 744, 2978, 112);
//   early-ply history share of a quiet bonus, 1024ths
VALTREAN_PARAM(EarlyPlyBonus, 684, 356, 1424, 53);
//   follow-up share of a quiet bonus, 1024ths
VALTREAN_PARAM(FollowUpBonus, 739, 375, 1500, 56);
//   pawn-history share of a malus, 1024ths
VALTREAN_PARAM(PawnHistoryMalus, 438, 229, 918, 34);
//   pawn-history share of a bonus, 1024ths
VALTREAN_PARAM(PawnHistoryBonus, 1049, 552, 2208, 83);
//   follow-up update weight one ply back, 65536ths (times the agreement factor)
VALTREAN_PARAM(FollowUpWeight1, 515, 260, 1040, 39);
//   two plies back
VALTREAN_PARAM(FollowUpWeight2, 401, 195, 780, 29);
//   three plies back
VALTREAN_PARAM(FollowUpWeight3, 151, 72, 290, 11);
//   four plies back
VALTREAN_PARAM(FollowUpWeight4, 242, 125, 502, 19);
//   six plies back
VALTREAN_PARAM(FollowUpWeight6, 215, 104, 418, 16);
//   agreement factor when no earlier follow-up entry is positive
VALTREAN_PARAM(FollowUpAgree0, 107, 47, 188, 7);
//   when one is
VALTREAN_PARAM(FollowUpAgree1, 104, 51, 206, 8);
//   when two are
VALTREAN_PARAM(FollowUpAgree2, 117, 55, 220, 8);
//   when three are
VALTREAN_PARAM(FollowUpAgree3, 100, 53, 212, 8);
//   when four are
VALTREAN_PARAM(FollowUpAgree4, 120, 59, 238, 9);
//   when five are
VALTREAN_PARAM(FollowUpAgree5, 120, 63, 252, 9);
//   added to the update one ply back
VALTREAN_PARAM(FollowUpOffset1, 75, 36, 146, 6);
//   hash-move statistic when the hash move was best
VALTREAN_PARAM(HashStatBest, 899, 459, 1836, 69);
//   its malus when another move was best
VALTREAN_PARAM(HashStatOther, 761, 373, 1494, 56);
//   a fail low after a capture: capture history bonus of that capture
VALTREAN_PARAM(PriorCaptureBonus, 911, 446, 1784, 67);
//   a fail low after a quiet move: scale falls by the move's statistic / this
VALTREAN_PARAM(PriorQuietStat, 100, 30, 300, 8);
//   scale grows by min(this * depth, PriorQuietDepthMax)
VALTREAN_PARAM(PriorQuietDepth, 55, 29, 118, 4);
//   see above
VALTREAN_PARAM(PriorQuietDepthMax, 407, 210, 840, 32);
//   scale falls by this
VALTREAN_PARAM(PriorQuietOffset, 231, 120, 482, 18);
//   more when the move came late (after 9 moves)
VALTREAN_PARAM(PriorQuietLateMove, 182, 93, 372, 14);
//   more when the node ended this far below its evaluation (PriorQuietEvalGap)
VALTREAN_PARAM(PriorQuietBelowEval, 142, 71, 284, 11);
//   see above
VALTREAN_PARAM(PriorQuietEvalGap, 106, 52, 210, 8);
//   more when the node ended below -PriorQuietParentGap - the parent's evaluation
VALTREAN_PARAM(PriorQuietParentEval, 140, 79, 318, 12);
//   see above
VALTREAN_PARAM(PriorQuietParentGap, 73, 34, 136, 5);
//   bonus: scale * min(this * depth - PriorQuietBonusOffset, PriorQuietBonusMax)
VALTREAN_PARAM(PriorQuietBonusDepth, 143, 75, 300, 11);
//   see above
VALTREAN_PARAM(PriorQuietBonusOffset, 82, 42, 170, 6);
//   see above
VALTREAN_PARAM(PriorQuietBonusMax, 1464, 668, 2674, 100);
//   follow-up share of that bonus, 16384ths
VALTREAN_PARAM(PriorQuietFollowUp, 271, 131, 526, 20);
//   move history share, 32768ths
VALTREAN_PARAM(PriorQuietHistory, 201, 107, 430, 16);
//   pawn history share, 8192nds
VALTREAN_PARAM(PriorQuietPawn, 326, 162, 648, 24);

// Quiescence search
//   futility base: evaluation + this
VALTREAN_PARAM(QsFutilityMargin, 278, 153, 612, 23);
//   only this many moves pass the futility step
VALTREAN_PARAM(QsMoveCount, 3, 1, 6, 1);
//   captures losing more than this in the exchange are skipped
VALTREAN_PARAM(QsSeeMargin, 81, 37, 148, 6);
//   stand pat above beta returns (blend * value + (1024 - blend) * beta) / 1024
VALTREAN_PARAM(QsStandPatBlend, 425, 100, 900, 20);
//   a fail high above beta returns the same blend with this weight
VALTREAN_PARAM(QsFailHighBlend, 502, 100, 900, 20);

// Move ordering
//   captures: victim value times this plus capture history
VALTREAN_PARAM(OrderCaptureValue, 8, 2, 16, 1);
//   a capture is good when its exchange loses at most score / this
VALTREAN_PARAM(OrderGoodCaptureSee, 16, 6, 48, 2);
//   quiets scoring below -this * depth stay unsorted
VALTREAN_PARAM(OrderQuietSortDepth, 3357, 1780, 7120, 267);
//   quiets scoring below -this wait until after the bad captures
VALTREAN_PARAM(OrderQuietBad, 14690, 6999, 27998, 1050);
//   bonus of a quiet check that does not lose material
VALTREAN_PARAM(OrderCheckBonus, 16414, 8192, 32768, 1229);
//   the check must not lose more than this
VALTREAN_PARAM(OrderCheckSee, 82, 37, 150, 6);
//   times the moved piece's value, for leaving or entering an attack by a lesser piece
VALTREAN_PARAM(OrderThreatEscape, 18, 10, 40, 2);
//   early-ply history weight, divided by ply + 1
VALTREAN_PARAM(OrderEarlyPly, 8, 2, 16, 1);

// Reset values of the histories
//   move history
VALTREAN_PARAM(MoveHistoryReset, 2, -200, 200, 10);
//   capture history
VALTREAN_PARAM(CaptureStatsReset, -679, -2000, 500, 60);
//   follow-up corrections
VALTREAN_PARAM(FollowUpCorrectionReset, 16, -100, 100, 5);
//   pawn, minor and non-pawn corrections
VALTREAN_PARAM(CorrectionReset, -4, -100, 100, 5);
//   pawn history
VALTREAN_PARAM(PawnHistoryReset, -1385, -2676, -669, 100);
//   follow-up histories
VALTREAN_PARAM(FollowUpReset, -525, -1172, -293, 44);
//   early-ply history at the start of each search
VALTREAN_PARAM(EarlyPlyReset, 102, -200, 400, 15);
//   share of the move history kept from one search to the next, 1024ths
VALTREAN_PARAM(MoveHistoryKeep, 738, 256, 1024, 25);

// Iterative deepening and aspiration windows
//   half-width of the first window
VALTREAN_PARAM(AspirationDelta, 15, 3, 30, 1);
//   the window widens by |average| / this on the side of the score
VALTREAN_PARAM(AspirationScoreDivisor, 18, 8, 60, 2);
//   after a fail the window grows by this / 128 of itself
VALTREAN_PARAM(AspirationGrowth, 51, 16, 128, 4);
//   optimism: avg * this / (|avg| + OptimismOffset)
VALTREAN_PARAM(OptimismScale, 501, 228, 912, 34);
//   see above
VALTREAN_PARAM(OptimismOffset, 80, 42, 170, 6);
//   a line is lopsided when its last score is above this + LopsidedDepth / depth^2
VALTREAN_PARAM(LopsidedBase, 685, 375, 1500, 56);
//   see above
VALTREAN_PARAM(LopsidedDepth, 225731, 110000, 440000, 16500);

// Time management (floating-point factors as integers: divide by the stated scale)
//   moves the clock must last without movestogo (and the cap of movestogo)
VALTREAN_PARAM(TmMovesHorizon, 50, 20, 80, 3);
//   below a second, the horizon is the clock in milliseconds times this, in 1e-4
VALTREAN_PARAM(TmShortClockMoves, 500, 250, 1000, 38);
//   adjust factor: log10(time left) * this / 10000 - TmAdjustBase / 10000
VALTREAN_PARAM(TmAdjustLog, 3272, 1636, 6544, 245);
//   see above
VALTREAN_PARAM(TmAdjustBase, 4141, 2070, 8282, 311);
//   target share per move: min(this, TmOptimumLog * log10(clock in seconds) + TmOptimumLogBase), in 1e-6
VALTREAN_PARAM(TmOptimumCap, 4905, 2452, 9810, 368);
//   see above, in 1e-8
VALTREAN_PARAM(TmOptimumLog, 33554, 16777, 67108, 2517);
//   see above, in 1e-7
VALTREAN_PARAM(TmOptimumLogBase, 29869, 14934, 59738, 2240);
//   constant part of the share, in 1e-6
VALTREAN_PARAM(TmOptimumConst, 12112, 6056, 24224, 908);
//   the share grows with (game ply + this)^TmPlyPower, in 1e-5
VALTREAN_PARAM(TmPlyOffset, 322713, 161356, 645426, 24204);
//   see above, in 1e-5
VALTREAN_PARAM(TmPlyPower, 46866, 23433, 93732, 3515);
//   largest share of the clock for the target, in 1e-5
VALTREAN_PARAM(TmOptimumMax, 19404, 9702, 38808, 1455);
//   hard limit scale cap, in 1e-3
VALTREAN_PARAM(TmMaxScaleCap, 6873, 3436, 13746, 516);
//   hard limit scale floor, in 1e-4
VALTREAN_PARAM(TmMaxScaleMin, 31441, 15720, 62882, 2358);
//   hard limit scale per log10 of the clock in seconds, in 1e-4
VALTREAN_PARAM(TmMaxScaleLog, 30608, 15304, 61216, 2296);
//   hard limit scale base, in 1e-4
VALTREAN_PARAM(TmMaxScaleBase, 33744, 16872, 67488, 2531);
//   hard limit scale grows by one per this / 1000 plies
VALTREAN_PARAM(TmMaxScalePly, 12352, 6176, 24704, 926);
//   with movestogo: target share base, in 1e-3
VALTREAN_PARAM(TmMtgShare, 880, 440, 1760, 66);
//   with movestogo: share grows by ply / (this / 10)
VALTREAN_PARAM(TmMtgPly, 1164, 582, 2328, 87);
//   with movestogo: hard limit scale base, in 1e-3
VALTREAN_PARAM(TmMtgMaxBase, 1300, 650, 2600, 98);
//   with movestogo: hard limit scale per move to go, in 1e-3
VALTREAN_PARAM(TmMtgMaxPerMove, 110, 55, 220, 8);
//   the target shrinks by this / 1000 of the relative clock deficit
VALTREAN_PARAM(TmBehindOnClock, 900, 450, 1800, 68);
//   the hard limit stays below this / 10000 of the clock
VALTREAN_PARAM(TmHardLimitShare, 8097, 4048, 16194, 607);
//   falling eval: per unit below the previous average, in 1e-2
VALTREAN_PARAM(TmFallingPrevious, 230, 115, 460, 17);
//   falling eval: base, in 1e-2
VALTREAN_PARAM(TmFallingBase, 1148, 574, 2296, 86);
//   falling eval: per unit below the score four iterations back, in 1e-2
VALTREAN_PARAM(TmFallingRecent, 110, 55, 220, 8);
//   falling eval factor floor, in 1e-3
VALTREAN_PARAM(TmFallingMin, 576, 288, 1152, 43);
//   falling eval factor cap, in 1e-3
VALTREAN_PARAM(TmFallingMax, 1728, 864, 3456, 130);
//   best-move stability: (depth since change - TmStableOffset) * TmStableSlope / this, in 1e-2
VALTREAN_PARAM(TmStableDivisor, 1383, 691, 2766, 104);
//   see above, in 1e-2
VALTREAN_PARAM(TmStableOffset, 496, 248, 992, 37);
//   see above, in 1e-3
VALTREAN_PARAM(TmStableSlope, 1073, 536, 2146, 80);
//   see above, in 1e-3
VALTREAN_PARAM(TmStableBase, 639, 319, 1278, 48);
//   floor, in 1e-3
VALTREAN_PARAM(TmStableMin, 629, 314, 1258, 47);
//   cap, in 1e-3
VALTREAN_PARAM(TmStableMax, 1544, 772, 3088, 116);
//   factor: (this / 1000 + previous reduction) / (TmReductionDivisor / 1000 * reduction)
VALTREAN_PARAM(TmPrevReduction, 1468, 734, 2936, 110);
//   see above
VALTREAN_PARAM(TmReductionDivisor, 2284, 1142, 4568, 171);
//   instability: base, in 1e-3
VALTREAN_PARAM(TmInstabilityBase, 1077, 538, 2154, 81);
//   instability per best-move change per thread, in 1e-3
VALTREAN_PARAM(TmInstabilityChanges, 2229, 1114, 4458, 167);
//   best-move effort (100000ths of the nodes) at which the factor is TmEffortBase
VALTREAN_PARAM(TmEffortCenter, 75800, 37900, 151600, 5685);
//   effort factor falls by this / 1000 per TmEffortSpan
VALTREAN_PARAM(TmEffortSlope, 255, 80, 600, 20);
//   see above
VALTREAN_PARAM(TmEffortSpan, 28710, 14355, 57420, 2153);
//   see above, in 1e-3
VALTREAN_PARAM(TmEffortBase, 969, 484, 1938, 73);
//   effort factor floor, in 1e-3
VALTREAN_PARAM(TmEffortMin, 693, 346, 1386, 52);
//   effort factor cap, in 1e-3
VALTREAN_PARAM(TmEffortMax, 838, 419, 1676, 63);
//   with one legal move the search stops after this many milliseconds
VALTREAN_PARAM(TmSingleMove, 500, 250, 1000, 38);
//   the next depth is searched in full below this / 1000 of the total budget
VALTREAN_PARAM(TmAdvanceShare, 500, 250, 1000, 38);
//   previous reduction at the start of a game, in 1e-3
VALTREAN_PARAM(TmNewGameReduction, 850, 425, 1700, 64);

}  // namespace Param

}  // namespace Brennvik::Search
