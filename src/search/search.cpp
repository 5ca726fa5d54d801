/*
 * Runs an iterative-deepening alpha-beta chess search for one thread and reports its lines.
 * start_search enters iterate, which takes each depth and line through search_line into
 * search<Root>; that recurses through its own null-window and PV nodes and drops into quiesce at
 * depth zero. The steps of a search node pass a NodeContext along, while the PlyState stack lets a
 * node read up to six plies back and reset counters up to two plies ahead. The transposition
 * table, the stop flag and the node histories sit behind shared objects, whereas root moves, move
 * histories and the evaluation trail are the searcher's own. make_move and unmake_move must be
 * paired, because they keep the position and the trail in step. Once the stop flag is seen, values
 * on their way up are meaningless and are dropped after the move is unmade.
 */
#include "search/search.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>

#include "board/movegen.h"
#include "board/notation.h"
#include "eval/evaluate.h"
#include "eval/network.h"
#include "platform/console.h"
#include "search/margins.h"
#include "search/params.h"
#include "search/thread.h"
#include "search/tt.h"

namespace Brennvik::Search {

namespace {

// Size of the arrays of tried quiets and captures in search. Moves numbered above 32 are still
// searched but not recorded, so update_after_node never penalises them.
constexpr int MaxTried = 32;
// Up to this node count the main thread does not announce the current root move, failed aspiration
// windows or intermediate lines of a multi-line iteration.
constexpr std::uint64_t ReportNodes = 10000000;

// The key of a node's table records: past 13 plies without progress it drifts
// every 8 plies (Knuth's MMIX generator constants).
constexpr Key rule50_adjustment(int r50) {
    // Counters 0 to 13 leave the key alone, so those positions share one record. Counters 14 to 21
    // fall in step 0 and add just the increment, 22 to 29 fall in step 1, and so on. In this code
    // make_move uses it to guess a prefetch address, where a mismatch costs time and not
    // correctness.
    return r50 > 13 ? Key((r50 - 14) / 8) * 6364136223846793005ULL + 1442695040888963407ULL : 0;
}

// A draw score of +1 or -1 picked by a bit of the node counter, so that
// repeated positions do not all look exactly equal.
Value draw_value(std::uint64_t nodes) { return Value(nodes & 2) - 1; }

// Writes m, then the child's moves, then the NoMove terminator. The target needs room for the
// child's length plus two, and a null childLine gives a one-move line.
void update_pv(Move* line, Move m, const Move* childLine) {
    *line++ = m;
    if (childLine)
        while (*childLine != NoMove)
            *line++ = *childLine++;
    *line = NoMove;
}

// A stable sort that moves root moves instead of copying them, so that no
// buffer is allocated while searching.
void sort_root_moves(RootMoves::iterator begin, RootMoves::iterator end) {
    // Insertion sort by neighbour swaps. A move travels forward only while it compares strictly
    // less than the one before it, so equal moves keep the order of the previous pass. The cost is
    // quadratic at worst, on a list no longer than the legal root moves.
    for (auto p = begin; p != end; ++p)
        for (auto q = p; q != begin && *q < *(q - 1); --q)
            std::iter_swap(q, q - 1);
}

// Castling counts as no capture whatever stands on its target square. An en passant capture also
// yields NoPiece, since its target square is empty.
Piece captured_piece_of(const Position& pos, Move m) {
    return m.type_of() == CastlingMove ? NoPiece : pos.piece_on(m.to_sq());
}

}  // namespace

// Adds up both sides' material at 1, 3, 3, 5 and 9 points. The starting position gives 16 + 3 * 8
// + 5 * 4 + 9 * 2 = 78.
int wdl_material(const Position& pos) {
    return pos.count(White, Pawn) + pos.count(Black, Pawn)
         + 3 * (pos.count(White, Knight) + pos.count(Black, Knight) + pos.count(White, Bishop) + pos.count(Black, Bishop))
         + 5 * (pos.count(White, Rook) + pos.count(Black, Rook))
         + 9 * (pos.count(White, Queen) + pos.count(Black, Queen));
}

// Takes ownership of the manager. The histories pointer may be null here, and clear allows for
// that too, but prepare_stack and the search dereference the histories without a test, so they
// must be set before a search begins.
Searcher::Searcher(const SharedState& sharedState, std::unique_ptr<SearchManager> mainManager,
                   std::size_t index, std::size_t nodeIndex, std::size_t nodeThreads, NumaIndex node,
                   NodeSharedHistories* histories)
    : nodeHistories(histories),
      threadIndex(index),
      indexOnNode(nodeIndex),
      threadsOnNode(nodeThreads),
      replicaNode(node),
      manager(std::move(mainManager)),
      shared(sharedState) {
    if (nodeHistories)
        followUpHistory = &nodeHistories->follow_ups();
    rootPosition.set(StartFEN, false, &rootState);
}

// Resets what the searcher learned in earlier searches. The fills treat each multi-dimensional
// array as one flat run of std::int16_t, so the element type of these tables and the casts and
// sizeof divisions here must change together.
void Searcher::clear() {
    std::fill(&moveHistory[0][0], &moveHistory[0][0] + sizeof(moveHistory) / sizeof(std::int16_t),
              std::int16_t(Param::MoveHistoryReset));
    std::fill(&captureStats[0][0][0], &captureStats[0][0][0] + sizeof(captureStats) / sizeof(std::int16_t),
              std::int16_t(Param::CaptureStatsReset));
    std::fill(&followUpCorrection[0][0][0][0],
              &followUpCorrection[0][0][0][0] + sizeof(followUpCorrection) / sizeof(std::int16_t),
              std::int16_t(Param::FollowUpCorrectionReset));
    hashMoveStat = 0;
    if (shared.networks)
        refreshCache.clear((*shared.networks)[replicaNode]);
    // The histories shared by a node's threads are cleared in slices, each thread passing its own
    // index and the thread count. Every thread of the node has to call this for the whole table to
    // be reset.
    if (nodeHistories)
        nodeHistories->clear_slice(indexOnNode, threadsOnNode);
}

// A relaxed load is enough because the flag publishes no other data; a thread may notice it a few
// nodes late. Whoever sees it set must not store or report the value of the search it interrupts.
bool Searcher::stopped() const { return shared.threads.stop.load(std::memory_order_relaxed); }

// The network's output as the search sees it: scaled by EvalScale / 1024.
// Every margin of the search is in these units; at 1024 nothing changes.
Value Searcher::evaluate(const Position& pos) {
    // Reads the evaluation through the trail, so the trail must have had one push for each
    // make_move between the root and pos. The network pointer is set in start_search.
    const Value v = Eval::evaluate(*network, pos, trail, refreshCache, optimism[pos.side_to_move()]);
    if (Param::EvalScale == 1024)
        return v;
    // The product is formed in 64 bits and clamped below the tablebase range, so that a scaled
    // evaluation can never pass for a proven result. With EvalScale at 2048, an output of 300
    // becomes 600.
    return Value(std::clamp<std::int64_t>(std::int64_t(v) * Param::EvalScale / 1024, -(TablebaseWinInMaxPly - 1),
                                          TablebaseWinInMaxPly - 1));
}

// A search value as it is shown: evaluations scaled back to the network's
// units, so that centipawns and win/draw/loss chances mean what they say at
// every EvalScale. Mate and tablebase values are left alone.
Value shown_value(Value v) {
    if (Param::EvalScale == 1024 || std::abs(v) >= TablebaseWinInMaxPly)
        return v;
    // The inverse of the scaling in evaluate: at EvalScale 2048 a search value of 600 is shown as
    // 300. Integer division can lose a unit on the round trip, so shown values must not be fed
    // back into the search.
    return Value(std::clamp<std::int64_t>(std::int64_t(v) * 1024 / Param::EvalScale, -(TablebaseWinInMaxPly - 1),
                                          TablebaseWinInMaxPly - 1));
}

// ---- statistics updates -----------------------------------------------------

void Searcher::update_follow_ups(PlyState* ss, Piece pc, Square to, int bonus) {
    // Plies back and weight; the weight is scaled by how many of the entries
    // already updated agree (are positive).
    const int Pairs[][2] = {{1, Param::FollowUpWeight1}, {2, Param::FollowUpWeight2}, {3, Param::FollowUpWeight3},
                            {4, Param::FollowUpWeight4}, {6, Param::FollowUpWeight6}};
    // Indexed by the number of positive entries met so far, the current one included. Five entries
    // can be positive at most, hence six factors.
    const int M[] = {Param::FollowUpAgree0, Param::FollowUpAgree1, Param::FollowUpAgree2,
                     Param::FollowUpAgree3, Param::FollowUpAgree4, Param::FollowUpAgree5};
    int c = 0;
    for (const auto& [plies, weight] : Pairs) {
        // In check, only the moves one and two plies back are updated. The break relies on the
        // pairs being listed in ascending order of plies.
        if (ss->sideInCheck && plies > 2)
            break;
        PlyState* back = ss - plies;
        // A null move or an unused sentinel record has no real piece and square, so its row is
        // passed over and does not count towards agreement.
        if (!back->move.is_ok())
            continue;
        // The sign is read before the entry is changed, so an entry votes with its old value. If
        // the entries one and two plies back are positive and the third is not, the three use
        // factors M[1], M[2] and M[2].
        std::int16_t& e = (*back->followUp)[pc][to];
        if (e > 0)
            ++c;
        // A weight of 1024 with an agreement factor of 64 passes the bonus through unchanged, as
        // 1024 * 64 = 65536. The 64-bit product keeps the three factors from overflowing.
        int b = int(std::int64_t(bonus) * weight * M[c] / 65536);
        // Added after scaling, so the reply to the directly preceding move gets this offset
        // whatever the sign of the bonus.
        if (plies == 1)
            b += Param::FollowUpOffset1;
        gravity_update<FollowUpLimit>(e, std::clamp(b, -FollowUpLimit, FollowUpLimit));
    }
}

// Applies one signed bonus to all the quiet-move tables; a negative bonus is a penalty. The
// position must be the one before m is played, since the side to move, the moved piece and the
// pawn key are read from it.
void Searcher::reward_quiet(const Position& pos, PlyState* ss, Move m, int bonus) {
    const Color us = pos.side_to_move();
    const Piece pc = pos.moved_piece(m);
    const Square to = m.to_sq();
    gravity_update<MoveHistoryLimit>(moveHistory[us][m.raw()], bonus);
    // The early-ply table has a row only for the first EarlyPlyCount plies, so this test also
    // guards the index.
    if (ss->ply < EarlyPlyCount)
        gravity_update<MoveHistoryLimit>(earlyPlyHistory[ss->ply][m.raw()],
                                         std::clamp(bonus * Param::EarlyPlyBonus / 1024, -MoveHistoryLimit, MoveHistoryLimit));
    update_follow_ups(ss, pc, to, bonus * Param::FollowUpBonus / 1024);
    // Pawn history scales rewards and penalties differently. Values from -3 up use the reward
    // factor, anything lower the penalty factor.
    gravity_update<PawnHistoryLimit>(nodeHistories->pawn_history(pos.pawn_key())[pc][to],
                                     bonus < -3 ? bonus * Param::PawnHistoryMalus / 1024 : bonus * Param::PawnHistoryBonus / 1024);
}

// Called when a node has found a move above alpha. The best move is rewarded with q and the moves
// tried without success are penalised from p. Tried captures are penalised in either case, tried
// quiets only when the best move is itself quiet.
void Searcher::update_after_node(const Position& pos, PlyState* ss, Move bestMove, Square prevSq,
                                 const Move* quiets, int quietCount, const Move* captures, int captureCount,
                                 Depth depth, Move hashMove, bool pvNode) {
    const int p = penalty_base(depth);
    int q = reward_base(depth) + (bestMove == hashMove ? Param::RewardHashMove : 0) + (ss - 1)->moveStat / Param::RewardParentStat;
    // Outside PV nodes the reward grows by 1/256 for each recorded move that failed. With q = 1000
    // and 8 such moves it becomes 1000 + (8000 >> 8) = 1031.
    if (!pvNode)
        q += (q * (quietCount + captureCount)) >> 8;

    if (is_tactical(pos, bestMove)) {
        gravity_update<CaptureStatsLimit>(
            captureStats[pos.moved_piece(bestMove)][bestMove.to_sq()][captured_type(pos, bestMove)],
            std::clamp(q * Param::CaptureBonus / 1024, -CaptureStatsLimit, CaptureStatsLimit));
    } else {
        reward_quiet(pos, ss, bestMove, q * Param::QuietBonus / 1024);
        int malus = p * Param::QuietMalus / 1024;
        for (int i = 0; i < quietCount; ++i) {
            // The decay is applied before the first use, so even the earliest quiet gets slightly
            // less than the full penalty, and later ones less still. With a decay of 1000, a
            // penalty of 1024 is used as 1000, then 976.
            malus = malus * Param::QuietMalusDecay / 1024;
            reward_quiet(pos, ss, quiets[i], -malus);
        }
    }

    // The sum is 2 when the parent had a table hit and this was its second move, or had none and
    // this was its first. Such an early quiet move has just been refuted, so it is penalised in
    // the rows of the plies before the parent, hence ss - 1.
    if (prevSq != NoSquare && (ss - 1)->movesTried + !(ss - 1)->hashHit == 2 && pos.captured_piece() == NoPiece)
        update_follow_ups(ss - 1, pos.piece_on(prevSq), prevSq, p * -Param::EarlyRefutationMalus / 1024);

    for (int i = 0; i < captureCount; ++i)
        gravity_update<CaptureStatsLimit>(
            captureStats[pos.moved_piece(captures[i])][captures[i].to_sq()][captured_type(pos, captures[i])],
            -(p * Param::CaptureMalus) / 1024);
}

// Moves the stored corrections by a, the signed distance by which the evaluation was off. The
// keys, indexes and ply offsets must match those in eval_correction_sum, or the search learns into
// entries it never reads back.
void Searcher::update_correction(const Position& pos, PlyState* ss, int a) {
    const Color us = pos.side_to_move();
    auto bump = [](std::int16_t& e, int b) {
        gravity_update<CorrectionLimit>(e, std::clamp(b, -CorrectionLimit, CorrectionLimit));
    };
    bump(nodeHistories->correction(pos.pawn_key()).value[us][PawnCorrection], a);
    bump(nodeHistories->correction(pos.minor_piece_key()).value[us][MinorCorrection], a * Param::CorrUpdateMinor / 128);
    bump(nodeHistories->correction(pos.non_pawn_key(White)).value[us][WhiteNonPawnCorrection], a * Param::CorrUpdateNonPawn / 128);
    bump(nodeHistories->correction(pos.non_pawn_key(Black)).value[us][BlackNonPawnCorrection], a * Param::CorrUpdateNonPawn / 128);

    // After a null move, or at the root, there is no preceding piece and square. The other three
    // bumps pair the opponent's last move with the moves two, four and six plies back.
    if ((ss - 1)->move.is_ok()) {
        const Square prevSq = (ss - 1)->move.to_sq();
        const Piece pc = pos.piece_on(prevSq);
        bump((*(ss - 2)->followUpCorr)[pc][prevSq], a * Param::CorrUpdateFollowUp2 / 128);
        bump((*(ss - 4)->followUpCorr)[pc][prevSq], a * Param::CorrUpdateFollowUp4 / 128);
        bump((*(ss - 6)->followUpCorr)[pc][prevSq], a * Param::CorrUpdateFollowUp6 / 128);
    }
}

// Returns the correction in 1/131072 evaluation units, which the callers divide out. A pawn entry
// of 100 with a weight of 10000 contributes 1000000, or 7 units after the division. The small unit
// lets several weak terms add up before rounding.
int Searcher::eval_correction_sum(const Position& pos, const PlyState* ss) {
    const Color us = pos.side_to_move();
    const int c0 = nodeHistories->correction(pos.pawn_key()).value[us][PawnCorrection];
    const int c1 = nodeHistories->correction(pos.minor_piece_key()).value[us][MinorCorrection];
    const int c2 = nodeHistories->correction(pos.non_pawn_key(White)).value[us][WhiteNonPawnCorrection];
    const int c3 = nodeHistories->correction(pos.non_pawn_key(Black)).value[us][BlackNonPawnCorrection];
    // Stands in for the follow-up terms when the previous ply has no real move.
    int f = Param::CorrNoMoveTerm;
    if ((ss - 1)->move.is_ok()) {
        const Square prevSq = (ss - 1)->move.to_sq();
        const Piece pc = pos.piece_on(prevSq);
        f = ((*(ss - 2)->followUpCorr)[pc][prevSq] + (*(ss - 4)->followUpCorr)[pc][prevSq]) * Param::CorrFollowUpWeight
          + (*(ss - 6)->followUpCorr)[pc][prevSq] * Param::CorrFollowUpWeight6;
    }
    return c0 * Param::CorrPawnWeight + c1 * Param::CorrMinorWeight + (c2 + c3) * Param::CorrNonPawnWeight + f;
}

// ---- making moves -------------------------------------------------------------

void Searcher::make_move(Position& pos, PlyState* ss, Move m, StateInfo& st, bool givesCheck, bool capture) {
    // Piece and capture must be read before the move is made, because afterwards the origin square
    // is empty and the target holds the mover.
    const Square from = m.from_sq(), to = m.to_sq();
    const Piece pc = pos.moved_piece(m);
    const Piece captured = captured_piece_of(pos, m);

    // The child's probable key, to fetch its bucket while the move is made.
    Key probable = pos.raw_key() ^ sideKey ^ pieceSquareKeys[captured][to] ^ pieceSquareKeys[pc][from]
                 ^ pieceSquareKeys[pc][to];
    // A quiet non-pawn move raises the fifty-move counter by one, so the child's key needs the
    // adjustment from counter 13 on; pawn moves and captures reset the counter. The guess leaves
    // out castling rights, en passant and promotions, where at worst the wrong bucket is fetched.
    if (!capture && type_of(pc) != Pawn && pos.rule50() > 12)
        probable ^= rule50_adjustment(pos.rule50() + 1);
    shared.tt.prefetch(probable);
    // These three rows are what the child will address as two, four and six plies back from its
    // own record, indexed by the move being made now.
    __builtin_prefetch(&(*(ss - 1)->followUpCorr)[pc][to]);
    __builtin_prefetch(&(*(ss - 3)->followUpCorr)[pc][to]);
    __builtin_prefetch(&(*(ss - 5)->followUpCorr)[pc][to]);

    // A plain load and store replaces an atomic increment, which holds as long as this searcher is
    // the only writer of its counter. Other threads may read it at any time for totals.
    nodes.store(nodes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // The feature changes of the move are worked out when the child is
    // evaluated: most children never are (table cut-offs, draws, pruning).
    pos.make_move(m, st, givesCheck, trail.push(pos), this);
    // The child's evaluation correction reads these four entries.
    __builtin_prefetch(&nodeHistories->correction(pos.pawn_key()));
    __builtin_prefetch(&nodeHistories->correction(pos.minor_piece_key()));
    __builtin_prefetch(&nodeHistories->correction(pos.non_pawn_key(White)));
    __builtin_prefetch(&nodeHistories->correction(pos.non_pawn_key(Black)));
    ss->move = m;
    // Picks the table row that later plies index with their own piece and square. ss->sideInCheck
    // must already describe the current node, which enter_node and quiesce take care of before any
    // move is made.
    ss->followUp = &(*followUpHistory)[ss->sideInCheck][capture][pc][to];
    ss->followUpCorr = &followUpCorrection[pc][to];
}

// Undoes make_move, the trail entry included. Places that call pos.make_move directly, such as
// hash_cutoff and add_ponder_move, evaluate nothing in between and must use pos.unmake_move, or
// the trail would lose an entry it still needs.
void Searcher::unmake_move(Position& pos, Move m) {
    pos.unmake_move(m);
    trail.pop();
}

// ---- alpha-beta search ----------------------------------------------------------

// What one node of the alpha-beta search knows, shared by its steps.
struct Searcher::NodeContext {
    // The node's live window and depth. The steps narrow or shift these fields, so later code must
    // read them here and not from the arguments of search.
    Value alpha, beta;
    Depth depth;
    bool cutNode;
    StateInfo& st;  // the record of the node's children, one at a time

    Color us = White;
    bool inCheck = false;
    bool parentCaptured = false;
    Square parentToSquare = NoSquare;
    int parentReduction = 0;  // how much the parent reduced this node's depth

    int corr = 0;  // the evaluation correction, in 1/131072 units
    Key key = 0;
    bool found = false;
    TTSlotData slot{};
    TTSlotRef slotRef{};
    Move hashMove = NoMove;
    Value hashValue = NoValue;
    bool hashCapture = false;

    Value raw = NoValue;  // the network's evaluation, before the correction
    Value w = NoValue;    // working value: the hash value where its bound allows, else the evaluation
    bool improving = false;
    bool opponentDeclining = false;  // this side's evaluation beats the parent's from its side

    // Both can be set by a tablebase probe in a PV node: a proven win gives bestValue a floor, a
    // proven loss gives maxValue a ceiling that exit_node applies at the end.
    Value bestValue = -InfiniteValue, maxValue = InfiniteValue;

    // Move-loop constants: the singular extension margins and the correction
    // terms that shrink them (corrA) and the reduction (corrB).
    int corrA = 0, corrB = 0, doubleBase = 0, tripleBase = 0;
};

// One move of the move loop, as its steps see it.
struct Searcher::MoveContext {
    Move m;
    int n;  // move number, from 1
    bool capture, givesCheck;
    Piece movedPiece;
    Square to;
    Piece capturedPiece;
    int r;             // reduction, in 1/1024 plies
    Depth childDepth;  // depth of the child before reductions
    int e = 0;         // extension
};

// Node entry: draws by an upcoming cycle, the stop flag, draws, the ply limit
// and mate distance; then the per-ply records are reset for the children.
template <Searcher::NodeType nt>
[[gnu::always_inline]] inline std::optional<Value> Searcher::enter_node(Position& pos, PlyState* ss, NodeContext& node) {
    constexpr bool PvNode = nt != NonPV;
    constexpr bool rootNode = nt == Root;

    // The steps that can return before the move loop (this one, the cut-off search on
    // good captures, the small cut-off) and the singular search look at every legal
    // move, so they stay away from the root, whose moves may be restricted by
    // "searchmoves" and by the lines already reported in this iteration.
    if (!rootNode && node.alpha < 0 && pos.has_upcoming_cycle(ss->ply)) {
        // A side that can steer into a repetition has roughly a draw in hand, so a negative alpha
        // rises to the draw score. The node is settled at once if that already reaches beta.
        node.alpha = draw_value(nodes);
        if (node.alpha >= node.beta)
            return node.alpha;
    }

    node.us = pos.side_to_move();
    node.inCheck = pos.checkers();
    ss->sideInCheck = node.inCheck;
    node.parentCaptured = pos.captured_piece() != NoPiece;
    ss->movesTried = 0;
    // Stays true along the path that repeats the previous iteration's line move by move. prevPv is
    // indexed from the root, so the move that led to ply p is entry p - 1.
    if (rootNode)
        ss->onPrevPv = true;
    else
        ss->onPrevPv = (ss - 1)->onPrevPv && ss->ply - 1 < prevPvLen && prevPv[ss->ply - 1] == (ss - 1)->move;

    // The main thread alone counts down to the next look at the limits. Setting callsLeft to 0, as
    // probe_tablebases does, forces that look at the next node.
    if (is_main() && --manager->callsLeft <= 0)
        manager->poll_limits(limits, shared.threads);

    // Plies are numbered from 0 and the reached depth from 1. Null-window nodes do not count, so
    // the figure reports the depth of the PV search only.
    if (PvNode && ss->ply >= maxPlyReached)
        maxPlyReached = ss->ply + 1;

    // The ply limit keeps accesses to later stack records inside the array. At that limit the
    // static evaluation is returned, except in check, where no evaluation is made and a draw score
    // stands in.
    if (stopped() || pos.is_draw(ss->ply) || ss->ply > MaxPly - 1)
        return ss->ply > MaxPly - 1 && !node.inCheck ? evaluate(pos) : draw_value(nodes);

    // Mate-distance pruning
    node.alpha = std::max(mated_score_in(ss->ply), node.alpha);
    // No result here can beat mating on the next ply, nor be worse than being mated now. If a mate
    // at ply 5 has already been found, a node at ply 6 could at best mate at ply 7, so its window
    // is empty and it returns.
    node.beta = std::min(mate_score_in(ss->ply + 1), node.beta);
    if (node.alpha >= node.beta)
        return node.alpha;

    node.parentToSquare = (ss - 1)->move.is_ok() ? (ss - 1)->move.to_sq() : NoSquare;
    // The reduction is taken over and cleared at once in the parent's record. The verification and
    // singular searches enter this same ply again and would otherwise adjust their depth a second
    // time for it.
    node.parentReduction = (ss - 1)->reducedBy;
    (ss - 1)->reducedBy = 0;
    // The cut-off counter is reset two plies ahead, so it is the grandparent that clears it. What
    // a node reads as its children's cut-offs therefore also includes those from below its earlier
    // siblings.
    ss->moveStat = 0;
    (ss + 1)->nullCutoffs = 0;
    (ss + 2)->cutoffs = 0;
    return std::nullopt;
}

// Table probe and static evaluation, then the depth adjustments that look back
// at the parent's reduction.
template <Searcher::NodeType nt>
[[gnu::always_inline]] inline void Searcher::probe_and_evaluate(Position& pos, PlyState* ss, NodeContext& node) {
    constexpr bool PvNode = nt != NonPV;
    constexpr bool rootNode = nt == Root;

    node.corr = eval_correction_sum(pos, ss);

    node.key = pos.key();
    TranspositionTable& tt = shared.tt;
    std::tie(node.found, node.slot, node.slotRef) = tt.probe(node.key);
    ss->hashHit = node.found;
    // At the root the table move is ignored in favour of the first move of the current line,
    // because the table may hold a move that this line is not allowed to search.
    node.hashMove = rootNode ? rootMoves[lineIndex].pv[0] : node.found ? node.slot.move : NoMove;
    node.hashValue = node.found ? score_from_storage(node.slot.value, ss->ply, pos.rule50()) : NoValue;
    // A singular search shares the record of the node that started it and must leave that node's
    // PV flag as it is.
    if (!ss->skipMove)
        ss->wasPv = PvNode || (node.found && node.slot.isPv);
    node.hashCapture = node.hashMove && is_tactical(pos, node.hashMove);

    // Static evaluation
    if (node.inCheck) {
        node.raw = NoValue;
        // No static evaluation is made in check, so the one from two plies back is carried
        // forward. Being equal, it makes improving false in this node.
        ss->eval = (ss - 2)->eval;
        node.w = ss->eval;
    } else if (ss->skipMove) {
        // The outer node has just set this evaluation for the same position, so the singular
        // search reuses it.
        node.raw = ss->eval;
        node.w = ss->eval;
    } else {
        // The table holds the evaluation before correction, so the correction learned up to now is
        // applied on each visit. A sum of 262144 adds 262144 / 131072 = 2. The clamp keeps the
        // result out of the tablebase range.
        node.raw = node.found && node.slot.eval != NoValue ? node.slot.eval : evaluate(pos);
        ss->eval = std::clamp(node.raw + node.corr / 131072, -(TablebaseWinInMaxPly - 1), TablebaseWinInMaxPly - 1);
        // The stored value replaces the evaluation only when its bound points the right way: a
        // value above the evaluation must be a lower bound, one at or below it an upper bound.
        node.w = node.found && node.hashValue != NoValue
                      && (node.slot.bound & (node.hashValue > ss->eval ? BoundLower : BoundUpper))
                   ? node.hashValue
                   : ss->eval;
        // On a miss the evaluation is stored right away with no bound and depth -2. Even if the
        // node is cut early, a later visit need not run the network again.
        if (!node.found)
            node.slotRef.store(node.key, NoValue, ss->wasPv, BoundNone, -2, NoMove, node.raw, tt.generation());
    }

    node.improving = (ss - 2)->eval < ss->eval;
    node.opponentDeclining = ss->eval > -(ss - 1)->eval;

    // Hindsight on a strong reduction: if this side's evaluation does not beat the parent's seen
    // from here, the reduced node gets a ply back.
    if (node.parentReduction >= 3 && !node.opponentDeclining)
        ++node.depth;
    // Both evaluations are from their own mover's view, so their sum is zero when nothing changed
    // and positive when the parent's move lost ground. With +50 at the parent and +30 here the sum
    // is 80. The test for depth 1 keeps the node from falling to depth zero.
    if (node.parentReduction >= 2 && node.depth != 1 && ss->eval + (ss - 1)->eval > Param::HindsightEvalSum)
        --node.depth;
}

// Hash cut-off: a deep enough record whose bound settles the node.
template <Searcher::NodeType nt>
[[gnu::always_inline]] inline std::optional<Value> Searcher::hash_cutoff(Position& pos, PlyState* ss, NodeContext& node) {
    constexpr bool PvNode = nt != NonPV;
    const Value hashValue = node.hashValue, beta = node.beta;
    const Depth depth = node.depth;
    const Move hashMove = node.hashMove;

    // A value above beta needs a record one ply deeper than a value at or below it. At depth 8, a
    // record of depth 8 serves for a value up to beta, while a value above beta needs depth 9.
    if (PvNode || ss->skipMove || hashValue == NoValue || node.slot.depth <= depth - (hashValue <= beta))
        return std::nullopt;

    // The bound must prove the side of beta on which the value lies. Up to depth 4 the outcome
    // must also agree with the expected node type: fail high in a cut node, fail low elsewhere.
    if ((node.slot.bound & (hashValue >= beta ? BoundLower : BoundUpper))
        && ((hashValue >= beta) == node.cutNode || depth > 4)) {
        // The cut skips the move loop and with it the usual statistics, so the hash move is
        // credited here and an early quiet parent move is penalised.
        if (hashValue >= beta && hashMove) {
            if (!node.hashCapture)
                reward_quiet(pos, ss, hashMove, Param::HashCutQuietBonus * depth);
            if (node.parentToSquare != NoSquare && (ss - 1)->movesTried <= 4 && !node.parentCaptured)
                update_follow_ups(ss - 1, pos.piece_on(node.parentToSquare), node.parentToSquare,
                                  -Param::HashCutParentMalus);
        }
        // With the fifty-move counter above 95 the cut is withheld and the node searched, because
        // a stored score may rest on a line that the approaching draw would end.
        if (pos.rule50() <= 95) {
            if (depth <= 6)
                return hashValue;
            // Up to depth 6, for decisive values, or without a legal hash move, there is no second
            // opinion to ask for and the value is taken as it is.
            if (!hashMove || is_decisive(hashValue) || !pos.is_legal_move(hashMove))
                return hashValue;
            // Deep records are trusted only when the record after the hash
            // move agrees about beta.
            pos.make_move(hashMove, node.st);
            const auto [childFound, childSlot, childRef] = shared.tt.probe(pos.key());
            pos.unmake_move(hashMove);
            (void)childFound;
            (void)childRef;
            // The child's value is from the opponent's view, hence the sign change. A child record
            // without a value raises no objection.
            if (childSlot.value == NoValue || (hashValue >= beta) == (-childSlot.value >= beta))
                return hashValue;
        }
    } else if (depth > 5) {
        // A record that was deep enough but whose bound does not settle the node loses one step of
        // stored depth per visit. The byte is unsigned, so the test for zero keeps it from
        // wrapping round to 255.
        std::uint8_t& depthByte = node.slotRef.bucket->slot[node.slotRef.index].depth8;
        if (depthByte > 0)
            --depthByte;
    }
    return std::nullopt;
}

// Tablebases: a probe that settles the node, or bounds it in a PV node.
template <Searcher::NodeType nt>
[[gnu::always_inline]] inline std::optional<Value> Searcher::probe_tablebases(Position& pos, PlyState* ss,
                                                                              NodeContext& node) {
    constexpr bool PvNode = nt != NonPV;
    constexpr bool rootNode = nt == Root;

    if (rootNode || ss->skipMove || !tablebases.pieceLimit)
        return std::nullopt;
    const int pieces = popcount(pos.pieces());
    // With a piece limit of 6 and a probe depth of 4, five-piece positions are probed at any depth
    // and six-piece ones from depth 4. Win/draw/loss tables know neither the fifty-move counter
    // nor castling, so the counter must be zero and no castling right may remain.
    if (!((pieces < tablebases.pieceLimit || (pieces == tablebases.pieceLimit && node.depth >= tablebases.probeDepth))
          && pos.rule50() == 0 && !pos.castling_rights()))
        return std::nullopt;

    Tablebases::ProbeStatus status = Tablebases::ProbeOk;
    const Tablebases::WdlScore wdl = Tablebases::probe_wdl(pos, &status);
    // Probes can be slow: look at the clock at the next node.
    if (is_main())
        manager->callsLeft = 0;
    if (status == Tablebases::ProbeFailed)
        return std::nullopt;

    tablebaseHits.store(tablebaseHits.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // Under the fifty-move rule a result of 1 or -1, a win or loss that the rule turns into a
    // draw, falls inside the band and scores 2 or -2. Without the rule the band is empty and the
    // same results count as decisive.
    const int drawBand = tablebases.use50MoveRule ? 1 : 0;
    // The ply is part of the score, so a win reached sooner ranks higher and a loss reached later
    // ranks better.
    const Value v = wdl < -drawBand ? ss->ply - TablebaseWinValue
                  : wdl > drawBand  ? TablebaseWinValue - ss->ply
                                    : 2 * wdl * drawBand;
    const Bound b = wdl < -drawBand ? BoundUpper : wdl > drawBand ? BoundLower : BoundExact;
    // A probe is worth more than a search of the same depth, so its record claims six extra plies,
    // capped below MaxPly.
    if (b == BoundExact || (b == BoundLower ? v >= node.beta : v <= node.alpha)) {
        node.slotRef.store(node.key, score_to_storage(v, ss->ply), ss->wasPv, b, std::min(node.depth + 6, MaxPly - 1),
                           NoMove, NoValue, shared.tt.generation());
        return v;
    }
    // In a PV node a probe that does not settle the window still limits the result from one side,
    // while the search goes on to find the moves.
    if (PvNode) {
        if (b == BoundLower) {
            node.bestValue = v;
            node.alpha = std::max(node.alpha, v);
        } else
            node.maxValue = v;
    }
    return std::nullopt;
}

// Eval-difference learning: the parent's quiet move is judged by how the
// evaluation changed across it.
inline void Searcher::learn_from_eval_difference(const Position& pos, PlyState* ss, const NodeContext& node) {
    // The sum of the two evaluations measures what the parent's move changed, the lower the better
    // for its mover. With 40 before the move and -60 here, its side now stands at 60, the sum is
    // -20 and the bonus is the offset plus 20, then clamped. Checks are left out because an
    // evaluation borrowed in check says nothing about the move.
    if (node.inCheck || !(ss - 1)->move.is_ok() || (ss - 1)->sideInCheck || node.parentCaptured)
        return;
    const int s = ss->eval + (ss - 1)->eval;
    const int b = std::clamp(Param::EvalDiffOffset - s, Param::EvalDiffMin, Param::EvalDiffMax);
    gravity_update<MoveHistoryLimit>(moveHistory[~node.us][(ss - 1)->move.raw()], Param::EvalDiffMoveWeight * b);
    const Piece prevPc = pos.piece_on(node.parentToSquare);
    // Pawn history learns only when the table had no record of this position.
    if (!ss->hashHit && type_of(prevPc) != Pawn && (ss - 1)->move.type_of() != PromotionMove)
        gravity_update<PawnHistoryLimit>(nodeHistories->pawn_history(pos.pawn_key())[prevPc][node.parentToSquare],
                                         Param::EvalDiffPawnWeight * b);
}

// Early cuts, out of check: razoring, reverse futility pruning and the null
// move; then the internal reduction of nodes without a hash move.
template <Searcher::NodeType nt>
[[gnu::always_inline]] inline std::optional<Value> Searcher::early_cuts(Position& pos, PlyState* ss, NodeContext& node) {
    constexpr bool PvNode = nt != NonPV;
    const Value alpha = node.alpha, beta = node.beta, w = node.w;
    Depth& depth = node.depth;

    // Set when razoring would apply in a lopsided line. The evaluation is then not trusted to end
    // the node, and reverse futility pruning and the null move are left out as well.
    bool skipEarlyCuts = false;
    // Razoring
    if (!PvNode && !node.cutNode && w < alpha - Param::RazorMargin * depth) {
        if (!lopsided)
            return quiesce<NonPV>(pos, ss, alpha, beta);
        skipEarlyCuts = true;
    }

    // Reverse futility pruning
    if (!skipEarlyCuts && !PvNode && !ss->wasPv) {
        // Reverse futility pruning: the evaluation is so far above beta that the node is assumed
        // to hold. A quiet hash move prevents the cut, while a tactical one does not.
        const int maxDepth = lopsided ? Param::RfpMaxDepthLopsided : Param::RfpMaxDepth;
        if (w >= beta && depth < maxDepth && (!node.hashMove || node.hashCapture) && w <= TablebaseWinInMaxPly - 1
            && beta >= -(TablebaseWinInMaxPly - 1)) {
            // The margin per ply grows with depth up to a cap and is smaller when the table had no
            // record of the node.
            const int m = std::min(Param::RfpDepthSlope * depth + Param::RfpBase, Param::RfpCap)
                        - Param::RfpNoHashHit * !ss->hashHit;
            // The two trends take off fractions of one ply's margin, and a large correction widens
            // it, since the evaluation is then less certain. With m = 100, depth 4 and an
            // improving weight of 512, the margin is 400 - 50 = 350.
            const int margin = m * depth
                             - (Param::RfpImproving * node.improving + Param::RfpOpponentDeclining * node.opponentDeclining)
                                   * m / 1024
                             + std::abs(node.corr) / Param::RfpCorrDivisor;
            // The result lies between the evaluation and beta. A blend of 512 with w = 300 and
            // beta = 100 returns 200.
            if (w - margin >= beta)
                return (Param::RfpReturnBlend * w + (1024 - Param::RfpReturnBlend) * beta) / 1024;
        }
    }

    if (!PvNode && node.cutNode) {
        // Null move
        if (!skipEarlyCuts
            && ss->eval + Param::NullCutoffBonus * ss->nullCutoffs
                   > beta - Param::NullDepthMargin * depth + Param::NullMargin - Param::NullImproving * node.improving
            && !ss->skipMove && maxPlyReached + 4 >= iterDepth && pos.non_pawn_material(node.us)
            && ss->ply >= nullMoveMinPly && beta >= -2000) {
            // The null move is tried only with pieces on the board besides pawns, because in pawn
            // endings having to move can be the very problem. nullMoveMinPly is 0 except during a
            // verification search, which bars null moves above that ply.
            const int R = null_move_reduction(depth, ss->eval, beta, threadIndex, lopsided);

            pos.make_null_move(node.st);
            ss->move = NullMove;
            // A null move has no piece or square, so deeper plies get the neutral NoPiece row and
            // can index it without a special case. The trail gets no entry, as no piece moves.
            ss->followUp = &(*followUpHistory)[0][0][NoPiece][SqA1];
            ss->followUpCorr = &followUpCorrection[NoPiece][SqA1];
            const Value v = -search<NonPV>(pos, ss + 1, -beta, -beta + 1, depth - R, false);
            pos.unmake_null_move();

            // A win score in the tablebase or mate range is not accepted, because it rests on a
            // pass that chess does not allow.
            if (v >= beta && v <= TablebaseWinInMaxPly - 1) {
                // Shallow cuts are taken as they are, and so are those inside a running
                // verification, which keeps verifications from nesting.
                if (nullMoveMinPly != 0 || depth <= Param::NullVerifyDepth) {
                    ++ss->nullCutoffs;
                    return v;
                }
                // Verification at high depth, with null moves off for a while.
                nullMoveMinPly = ss->ply + 3 * (depth - R) / 4;
                const Value verified = search<NonPV>(pos, ss, beta - 1, beta, depth - R, false);
                nullMoveMinPly = 0;
                if (verified >= beta) {
                    ++ss->nullCutoffs;
                    return v;
                }
            }
        }
        // From here on an evaluation at or above beta counts as improving too. The margins above
        // must use the stricter meaning, so this line has to stay after them.
        node.improving = node.improving || ss->eval >= beta;
        // Without a hash move the ordering is poor, so a deep node off the previous line gives up
        // a ply and leaves a move in the table for the next visit.
        if (!ss->onPrevPv && depth > 5 && !node.hashMove)
            --depth;
    } else {
        node.improving = node.improving || ss->eval >= beta;
        if (PvNode && !ss->onPrevPv && depth > 5 && !node.hashMove)
            --depth;
    }
    return std::nullopt;
}

// ProbCut: a cut-off search on the captures that win enough material.
template <Searcher::NodeType nt>
[[gnu::always_inline]] inline std::optional<Value> Searcher::probcut(Position& pos, PlyState* ss, NodeContext& node) {
    constexpr bool PvNode = nt != NonPV;
    constexpr bool rootNode = nt == Root;
    const Value beta = node.beta, hashValue = node.hashValue;
    const Depth depth = node.depth;

    // The raised beta that a capture has to reach. A table value below it already speaks against
    // success, so the step is then skipped.
    const Value pcBeta = beta + Param::ProbCutMargin - Param::ProbCutImproving * node.improving;
    if (rootNode || is_decisive(beta) || depth <= 2 || !(hashValue == NoValue || hashValue >= pcBeta))
        return std::nullopt;

    // The threshold is what an exchange must gain to lift the evaluation to the raised beta.
    MoveOrderer mp(pos, node.hashMove, pcBeta - ss->eval, &captureStats);
    const Depth pcDepth = node.improving ? depth - 5 : depth - 3;
    Move m;
    while ((m = mp.next()) != NoMove) {
        if (m == ss->skipMove)
            continue;
        make_move(pos, ss, m, node.st, pos.move_gives_check(m), is_tactical(pos, m));
        // Quiescence comes first as a cheap filter, and only moves that pass it get the reduced
        // search. At depth 3 in an improving node pcDepth is -2, so the quiescence result stands
        // alone.
        Value v = -quiesce<NonPV>(pos, ss + 1, -pcBeta, -pcBeta + 1);
        if (v >= pcBeta && pcDepth > 0)
            v = -search<NonPV>(pos, ss + 1, -pcBeta, -pcBeta + 1, pcDepth, PvNode ? false : !node.cutNode);
        unmake_move(pos, m);
        if (v >= pcBeta) {
            node.slotRef.store(node.key, score_to_storage(v, ss->ply), ss->wasPv, BoundLower, pcDepth + 1, m, node.raw,
                               shared.tt.generation());
            // The margin is taken off again so that the result refers to beta. With beta 100, a
            // raised beta of 300 and v = 340, the node returns 140. A decisive value is stored but
            // does not end the node.
            if (!is_decisive(v))
                return v - (pcBeta - beta);
        }
    }
    return std::nullopt;
}

// The move loop's pruning of one move: move-count pruning, futility and
// exchange tests for captures and checks, continuation-history, futility and
// exchange tests for quiet moves. True when the move is skipped.
template <Searcher::NodeType nt>
[[gnu::always_inline]] inline bool Searcher::prune_move(const Position& pos, PlyState* ss, NodeContext& node,
                                                        const MoveContext& mv, MoveOrderer& mp,
                                                        const FollowUpRows& followUps, const PieceToStats& pawnHistory) {
    constexpr bool rootNode = nt == Root;
    const Value alpha = node.alpha;
    const Depth depth = node.depth;
    const Piece movedPiece = mv.movedPiece, capturedPiece = mv.capturedPiece;
    const Square to = mv.to;

    // Never at the root: a pruned root move would keep a stale score and
    // the shortest mate could be missed at any depth.
    if (rootNode || node.bestValue <= -TablebaseWinInMaxPly || !pos.non_pawn_material(node.us))
        return false;

    // From this move number on, the orderer gives out no more quiet moves. At depth 4 the limit is
    // 19 when improving and 19 / 2 = 9 otherwise. The current move still goes through the tests
    // below.
    if (mv.n >= (depth * depth + 3) / (node.improving ? 1 : 2))
        mp.drop_quiets();

    int reducedDepth = mv.childDepth - mv.r / 1024;
    if (mv.capture || mv.givesCheck) {
        const int h = captureStats[movedPiece][to][type_of(capturedPiece)];
        // Capture futility: evaluation, captured piece, remaining depth and capture history
        // together do not reach alpha. Checks are exempt because their effect does not show in
        // material.
        if (reducedDepth <= Param::CaptureFutilityMaxDepth && !mv.givesCheck
            && ss->eval + Param::CaptureFutilityBase + Param::CaptureFutilityDepth * reducedDepth
                       + PieceValues[capturedPiece] + Param::CaptureFutilityHistory * h / 1024
                   <= alpha)
            return true;
        // With a negative alpha, giving up the last piece is not pruned, because it may lead to
        // stalemate, which would be better than alpha. Otherwise the loss allowed in an exchange
        // grows with depth and with the capture's history.
        if (!(alpha < 0 && PieceValues[movedPiece] == pos.non_pawn_material(node.us))
            && !pos.see_at_least(mv.m, -(h * Param::CaptureSeeHistory / 1024 + Param::CaptureSeeDepth * depth)))
            return true;
        return false;
    }

    // Quiet moves are first judged by their follow-up and pawn history alone; move history is
    // added only after this test.
    int h = (*followUps[0])[movedPiece][to] + (*followUps[1])[movedPiece][to] + pawnHistory[movedPiece][to];
    if (h < -Param::ContinuationPruneDepth * depth)
        return true;
    h += moveHistory[node.us][mv.m.raw()] * Param::QuietHistoryWeight / 32;
    // The divisor is smallest at depth 8, where d8 is 0 and history shifts the depth most. It
    // grows towards both ends, and depths above 16 count as 16.
    const int d8 = std::min(depth, 16) - 8;
    reducedDepth += h / (Param::HistoryDepthSlope * d8 * d8 + Param::HistoryDepthBase);
    const Value futilityScore = ss->eval + Param::FutilityBase + Param::FutilityDepth * reducedDepth
                              + (ss->eval > alpha ? Param::FutilityAboveAlpha : 0);
    if (!node.inCheck && reducedDepth < Param::FutilityMaxDepth && futilityScore <= alpha) {
        // The skipped move might have scored about this much, so the fail-soft result is raised to
        // it and does not claim the node is worse than that.
        if (futilityScore >= node.bestValue && futilityScore <= TablebaseWinInMaxPly - 1)
            node.bestValue = futilityScore;
        return true;
    }
    // Without this floor, a negative depth would be squared into a large tolerance. With a
    // parameter of 25 and a reduced depth of 3, a loss of up to 225 is allowed.
    const int rd = std::max(reducedDepth, 0);
    return !pos.see_at_least(mv.m, -Param::QuietSeeDepth * rd * rd);
}

// Extensions: the singular search of the hash move, which extends it by up to
// three plies, reduces it when another move also holds, or cuts the node
// (multi-cut) when the node fails high without it. Sets mv.e; a value is the
// node's result.
template <Searcher::NodeType nt>
[[gnu::always_inline]] inline std::optional<Value> Searcher::extend_move(Position& pos, PlyState* ss, NodeContext& node,
                                                                         MoveContext& mv) {
    constexpr bool PvNode = nt != NonPV;
    constexpr bool rootNode = nt == Root;
    const Value hashValue = node.hashValue;
    Depth& depth = node.depth;
    const Move m = mv.m;

    // The test needs a record that is a lower bound, at most three plies shallower than the node.
    // A set skipMove means this already is a singular search, which must not start another.
    if (rootNode || m != node.hashMove || ss->skipMove || depth <= (ss->wasPv ? 6 : 5) || is_decisive(hashValue)
        || !(node.slot.bound & BoundLower) || node.slot.depth < depth - 3 || lopsided)
        return std::nullopt;

    // Not for a piece shuffling back and forth in a long quiet phase.
    const Move back2 = (ss - 2)->move, back4 = (ss - 4)->move;
    // The move starts where this side's previous move ended, and that move started where the one
    // before it ended, so a single piece has been wandering. Extending it would only lengthen the
    // shuffle.
    const bool shuffle = !mv.capture && pos.rule50() > 9 && pos.state()->pliesSinceNull > 5 && ss->ply >= 20
                      && m.from_sq() == back2.to_sq() && back2.from_sq() == back4.to_sq();
    if (shuffle)
        return std::nullopt;

    // The score the other moves must stay below for the hash move to count as singular. The gap
    // grows with depth: with SingularBeta at 63 and depth 10 it is 10 points. In non-PV nodes,
    // positions once on a PV get a wider gap.
    const Value sBeta = PvNode ? hashValue - Param::SingularBeta * depth / 63
                               : hashValue - (Param::SingularBetaWasPv * ss->wasPv + Param::SingularBeta) * depth / 63;
    const Depth sDepth = mv.childDepth / 2;
    // The search runs on this same ply and position with the hash move left out, so it must come
    // before make_move. skipMove has to be cleared straight after it, or the rest of the node
    // would skip the move as well.
    ss->skipMove = m;
    const Value v = search<NonPV>(pos, ss, sBeta - 1, sBeta, sDepth, PvNode ? false : node.cutNode);
    ss->skipMove = NoMove;

    if (v < sBeta) {
        // dbl and triple: how far below sBeta the singular search must fail
        // for a double and a triple extension.
        int dbl = node.doubleBase - hashMoveStat * Param::SingularHashStat / 114178;
        int triple = node.tripleBase + Param::SingularTripleWasPv * ss->wasPv - node.corrA;
        if (ss->ply > iterDepth) {
            dbl -= Param::SingularDeepDouble;
            triple -= Param::SingularDeepTriple;
        }
        // With sBeta = 100, dbl = 10 and triple = 60, a result of 95 extends by one ply, 85 by two
        // and 30 by three.
        mv.e = 1 + (v < sBeta - dbl) + (v < sBeta - triple);
        // This raises the depth of the whole node and so of the moves still to come. The current
        // move's childDepth was fixed earlier and grows by mv.e only.
        ++depth;
    } else if (v >= node.beta && !is_decisive(v)) {
        // Multi-cut: more than one move fails high without the hash move.
        gravity_update<HashMoveStatLimit>(hashMoveStat,
                                          std::max(-8192, -Param::MultiCutStatDepth * depth - Param::MultiCutStatBase));
        // The shortened search has shown that the position is worth more than its evaluation,
        // which the correction tables learn before the node is left.
        if (!node.inCheck && ss->eval < v)
            update_correction(pos, ss, std::min(256, (v - ss->eval) * Param::MultiCutCorrection / 1024));
        return v;
    } else if (hashValue >= node.beta || (!PvNode && node.cutNode))
        mv.e = -3;
    return std::nullopt;
}

// Reductions: the per-move adjustments of the late-move reduction, once the
// move is made (the child's cut-off count is read).
template <Searcher::NodeType nt>
[[gnu::always_inline]] inline void Searcher::adjust_reduction(PlyState* ss, const NodeContext& node, MoveContext& mv,
                                                              const FollowUpRows& followUps) {
    constexpr bool PvNode = nt != NonPV;
    const Value alpha = node.alpha, hashValue = node.hashValue;
    const Depth depth = node.depth;
    const bool cutNode = node.cutNode;
    const Piece movedPiece = mv.movedPiece, capturedPiece = mv.capturedPiece;
    const Square to = mv.to;
    int& r = mv.r;

    // Positions that are or were on a PV are reduced less. A table value above alpha and a record
    // at least as deep as the node change the amount.
    if (ss->wasPv) {
        if (PvNode)
            r -= (hashValue > alpha ? Param::LmrPvHashAbove : Param::LmrPvHashBelow)
               + (node.slot.depth >= depth ? Param::LmrWasPvDeepSlot : 0);
        else
            r -= (hashValue > alpha ? Param::LmrWasPvHashAbove : Param::LmrWasPvHashBelow)
               + (node.slot.depth >= depth ? Param::LmrWasPvDeepSlot + Param::LmrWasPvDeepSlotCut * cutNode : 0);
    }
    r = r - Param::LmrMoveCount * mv.n + Param::LmrOffset - node.corrB;
    if (cutNode)
        r += Param::LmrCutNode + Param::LmrCutNodeNoHash * !node.hashMove;
    if (node.hashCapture)
        r += Param::LmrHashCapture;
    // Children that often fail high suggest that the moves here are being refuted, so the rest are
    // reduced more. The counter was last reset by the parent of this node.
    if ((ss + 1)->cutoffs > 1)
        r += ((ss + 1)->cutoffs == 2 ? Param::LmrChildCutoffs2 : Param::LmrChildCutoffsMany)
           + Param::LmrChildCutoffsAllNode * (!PvNode && !cutNode);
    else if (mv.m == node.hashMove)
        r -= Param::LmrHashMove;

    // moveStat serves twice: it adjusts this reduction, and the child reads it through ss - 1 when
    // it rewards or penalises the move that led there.
    if (mv.capture)
        ss->moveStat = captureStats[movedPiece][to][type_of(capturedPiece)]
                     + PieceValues[capturedPiece] * Param::LmrStatCaptureValue / 128;
    else
        ss->moveStat = (Param::LmrStatQuietHistory * moveHistory[node.us][mv.m.raw()]
                        + Param::LmrStatFollowUp1 * (*followUps[0])[movedPiece][to]
                        + Param::LmrStatFollowUp2 * (*followUps[1])[movedPiece][to])
                     / 1024;
    // Good statistics lower the reduction. A moveStat of 8192 with a weight of 500 takes off 1000,
    // or nearly one ply.
    r -= ss->moveStat * Param::LmrStatWeight / 4096;
    if (!mv.capture && !is_decisive(alpha))
        r += Param::LmrAlphaGapWeight * std::clamp(alpha - node.w, Param::LmrAlphaGapMin, Param::LmrAlphaGapMax);
    // In nodes expected to fail low the reduction is scaled up in proportion, by a share that
    // shrinks as depth grows.
    if (!PvNode && !cutNode)
        r += r * Param::LmrAllNodeFactor / (256 * depth + Param::LmrAllNodeOffset);
    // In lopsided lines checks keep three quarters of their reduction and other moves get five
    // quarters. A value of 2048 becomes 1536 or 2560.
    if (lopsided && r > 0)
        r = mv.givesCheck ? r - r / 4 : r + r / 4;
}

// The node's exit: the result without legal moves, the history updates, the
// table record and the correction learning.
template <Searcher::NodeType nt>
[[gnu::always_inline]] inline Value Searcher::exit_node(Position& pos, PlyState* ss, NodeContext& node, Move bestMove,
                                                        int moveCount, const Move* quietsTried, int quietCount,
                                                        const Move* capturesTried, int captureCount,
                                                        PieceToStats& pawnHistory) {
    constexpr bool PvNode = nt != NonPV;
    const Value alpha = node.alpha, beta = node.beta;
    const Depth depth = node.depth;
    const Square parentToSquare = node.parentToSquare;
    Value& bestValue = node.bestValue;

    const int n = moveCount;
    ss->movesTried = moveCount;
    // Pruned moves were counted as well, so zero means that there was no move to try. In a
    // singular search the skipped move was then the only one, and alpha reports that nothing else
    // holds; otherwise it is mate or stalemate.
    if (!n)
        bestValue = ss->skipMove ? alpha : node.inCheck ? mated_score_in(ss->ply) : DrawValue;

    if (PvNode)
        bestValue = std::min(bestValue, node.maxValue);

    if (bestMove) {
        update_after_node(pos, ss, bestMove, parentToSquare, quietsTried, quietCount, capturesTried, captureCount,
                          depth, node.hashMove, PvNode);
        gravity_update<HashMoveStatLimit>(hashMoveStat,
                                          bestMove == node.hashMove ? Param::HashStatBest : -Param::HashStatOther);
    } else if (parentToSquare != NoSquare) {
        // No move beat alpha: the parent's move refuted this node, and earns a bonus.
        const Piece prevPc = pos.piece_on(parentToSquare);
        if (node.parentCaptured) {
            gravity_update<CaptureStatsLimit>(captureStats[prevPc][parentToSquare][type_of(pos.captured_piece())],
                                              Param::PriorCaptureBonus);
        } else {
            // The bonus for the quiet move that held this node down. It grows with depth and with
            // signs of surprise: poor earlier statistics, a late place in the parent's order, or a
            // result well below either side's evaluation.
            int scale = -(ss - 1)->moveStat / Param::PriorQuietStat
                      + std::min(Param::PriorQuietDepth * depth, Param::PriorQuietDepthMax) - Param::PriorQuietOffset
                      + ((ss - 1)->movesTried > 9 ? Param::PriorQuietLateMove : 0)
                      + (!node.inCheck && bestValue < ss->eval - Param::PriorQuietEvalGap ? Param::PriorQuietBelowEval
                                                                                           : 0)
                      + (!(ss - 1)->sideInCheck && bestValue <= -Param::PriorQuietParentGap - (ss - 1)->eval
                             ? Param::PriorQuietParentEval
                             : 0);
            // The terms can add up to less than zero, and a move that has just succeeded must not
            // be penalised for it.
            scale = std::max(0, scale);
            const int b = scale
                        * std::min(Param::PriorQuietBonusDepth * depth - Param::PriorQuietBonusOffset,
                                   Param::PriorQuietBonusMax);
            update_follow_ups(ss - 1, prevPc, parentToSquare, b * Param::PriorQuietFollowUp / 16384);
            gravity_update<MoveHistoryLimit>(moveHistory[~node.us][(ss - 1)->move.raw()],
                                             std::min(b * Param::PriorQuietHistory / 32768, MoveHistoryLimit));
            if (type_of(prevPc) != Pawn && (ss - 1)->move.type_of() != PromotionMove)
                gravity_update<PawnHistoryLimit>(pawnHistory[prevPc][parentToSquare], b * Param::PriorQuietPawn / 8192);
        }
    }

    // When nothing beat alpha, the node inherits the parent's PV flag, so that refutations next to
    // the main line are also reduced less next time.
    if (bestValue <= alpha)
        ss->wasPv = ss->wasPv || (ss - 1)->wasPv;

    // A singular search judged the position without its hash move, so its result must not be
    // stored under the position's key.
    if (!ss->skipMove) {
        const Bound bound = bestValue >= beta ? BoundLower : PvNode && bestMove ? BoundExact : BoundUpper;
        // A result without legal moves holds at any depth, so its record claims six more plies.
        // For other nodes the depth stored is the current one, after all extensions and cuts made
        // in the node.
        node.slotRef.store(node.key, score_to_storage(bestValue, ss->ply), ss->wasPv, bound,
                           n ? depth : std::min(depth + 6, MaxPly - 1), bestMove, node.raw, shared.tt.generation());
    }

    // Correction learning
    if (!node.inCheck) {
        // The tables learn only when the score contradicts the evaluation in the direction the
        // bound can prove: above it with a quiet best move, or at or below it when no move beat
        // alpha. A best capture is left out, since it speaks of tactics more than of the static
        // judgement.
        if (bestMove && !pos.capture(bestMove) && bestValue > ss->eval)
            update_correction(pos, ss,
                              std::clamp((bestValue - ss->eval) * depth * Param::CorrLearnBest / 128, -256, 256)
                                  * Param::CorrLearnScale / 1024);
        else if (!bestMove && bestValue <= ss->eval)
            update_correction(pos, ss,
                              std::clamp((bestValue - ss->eval) * depth * Param::CorrLearnFailLow / 128, -256, 256)
                                  * Param::CorrLearnScale / 1024);
    }

    return bestValue;
}

template <Searcher::NodeType nt>
Value Searcher::search(Position& pos, PlyState* ss, Value alpha, Value beta, Depth depth, bool cutNode) {
    constexpr bool PvNode = nt != NonPV;
    constexpr bool rootNode = nt == Root;
    constexpr NodeType QNt = PvNode ? PV : NonPV;

    if (depth <= 0)
        return quiesce<QNt>(pos, ss, alpha, beta);

    // This buffer holds the line of whichever child is searched with a full window. It belongs to
    // this call, and the child writes to it through (ss + 1)->line.
    Move pvLine[MaxPly + 1];
    StateInfo st;
    Move quietsTried[MaxTried], capturesTried[MaxTried];
    int quietCount = 0, captureCount = 0;
    NodeContext node{alpha, beta, std::min(depth, MaxPly - 1), cutNode, st};

    if (const auto v = enter_node<nt>(pos, ss, node))
        return *v;
    probe_and_evaluate<nt>(pos, ss, node);
    if (const auto v = hash_cutoff<nt>(pos, ss, node))
        return *v;
    if (const auto v = probe_tablebases<nt>(pos, ss, node))
        return *v;
    learn_from_eval_difference(pos, ss, node);

    if (!node.inCheck) {
        if (const auto v = early_cuts<nt>(pos, ss, node))
            return *v;
        if (const auto v = probcut<nt>(pos, ss, node))
            return *v;
    }

    // Small cut-off on a deep enough fail-high record
    if (!rootNode && (node.slot.bound & BoundLower) && node.slot.depth >= node.depth - 4 && node.hashValue != NoValue
        && !is_decisive(node.hashValue) && node.hashValue >= node.beta + Param::SmallCutMargin
        && !is_decisive(node.beta) && !lopsided)
        return node.beta + Param::SmallCutMargin;

    // ---- move loop ----
    const int ttCapPenalty1 = Param::SingularCapturePenalty1 * !node.hashCapture;
    const int ttCapPenalty2 = Param::SingularCapturePenalty2 * !node.hashCapture;
    const int c = std::abs(node.corr);
    // Both terms grow with the size of the correction, which signals an uncertain evaluation. They
    // make triple extensions easier and reductions smaller.
    node.corrA = c / Param::SingularCorrDivisor;
    node.corrB = c / Param::LmrCorrDivisor;
    node.doubleBase = PvNode ? Param::SingularDoublePv - ttCapPenalty1 - node.corrA
                             : Param::SingularDouble - node.corrA - ttCapPenalty1;
    node.tripleBase =
        PvNode ? Param::SingularTriplePv - ttCapPenalty2 : Param::SingularTriple - ttCapPenalty2 - node.corrA;

    const FollowUpRows followUps = {(ss - 1)->followUp, (ss - 2)->followUp, (ss - 3)->followUp,
                                    (ss - 4)->followUp, (ss - 5)->followUp, (ss - 6)->followUp};
    // Taken before any move is made, because the row belongs to this position's pawn structure.
    PieceToStats& pawnHistory = nodeHistories->pawn_history(pos.pawn_key());
    MoveOrderer mp(pos, node.hashMove, node.depth, &moveHistory, &earlyPlyHistory, &captureStats, followUps,
                   nodeHistories, ss->ply);

    Move bestMove = NoMove;
    int moveCount = 0;
    ss->movesTried = 0;
    Move m;
    while ((m = mp.next()) != NoMove) {
        if (m == ss->skipMove)
            continue;
        // Only moves from the current line to the end of its tablebase rank group are searched.
        // Moves already given to earlier lines lie before lineIndex and are passed over.
        if (rootNode
            && std::find(rootMoves.begin() + std::ptrdiff_t(lineIndex), rootMoves.begin() + std::ptrdiff_t(lineGroupEnd), m)
                   == rootMoves.begin() + std::ptrdiff_t(lineGroupEnd))
            continue;

        // A local count: the singular and verification searches reuse this
        // node's record and overwrite its count.
        const int n = ss->movesTried = ++moveCount;
        const std::uint64_t nodesBefore = nodes.load(std::memory_order_relaxed);

        if (rootNode && is_main() && nodesBefore > ReportNodes && manager->updates.onIter)
            manager->updates.onIter({node.depth, format_move(m, pos.is_chess960()), std::uint64_t(n) + lineIndex});

        MoveContext mv{m,
                       n,
                       is_tactical(pos, m),
                       pos.move_gives_check(m),
                       pos.moved_piece(m),
                       m.to_sq(),
                       captured_piece_of(pos, m),
                       base_reduction(node.depth, n, node.improving, PvNode, ss->wasPv, rootNode),
                       node.depth - 1};

        // A pruned move keeps its move number but never enters the lists of tried moves, so it
        // gets no penalty for a search it did not have.
        if (prune_move<nt>(pos, ss, node, mv, mp, followUps, pawnHistory))
            continue;
        if (const auto v = extend_move<nt>(pos, ss, node, mv))
            return *v;
        mv.childDepth += mv.e;

        make_move(pos, ss, m, st, mv.givesCheck, mv.capture);
        adjust_reduction<nt>(ss, node, mv, followUps);

        // Search. The child's line starts empty for every move: the tie-break below
        // can make a move best without a PV search of its own, and that move must not
        // take over the line an earlier move's child left in the buffer.
        const Value a = node.alpha;
        Depth& childDepth = mv.childDepth;
        Value v = -InfiniteValue;
        if (PvNode)
            pvLine[0] = NoMove;
        if (n > 1 && node.depth > 1) {
            // Late-move reduced null-window search, re-searched at full depth
            // (one ply deeper or shallower by its result) when it beats alpha.
            Depth d = std::max(1, std::min(childDepth - mv.r / 1024, childDepth + (ss->ply < 2 * iterDepth ? 2 : 0)));
            // d may exceed childDepth by up to two plies when the reduction is negative, except
            // very far from the root. With childDepth 8, r = 3072 gives 5 and r = -1024 gives 9.
            // The root then adds one more ply.
            if (rootNode)
                d += 1;
            // Passed to the child, which uses it in probe_and_evaluate to correct its own depth.
            // It goes back to zero so that the re-searches below are not treated as reduced.
            ss->reducedBy = childDepth - d;
            v = -search<NonPV>(pos, ss + 1, -(a + 1), -a, d, true);
            ss->reducedBy = 0;
            if (v > a) {
                // A clear success earns the re-search an extra ply, provided the move really was
                // reduced. One that barely beats the best value so far loses a ply.
                childDepth += (d < childDepth && v > node.bestValue + Param::LmrDeeperMargin)
                            - (v <= node.bestValue + Param::LmrShallowerMargin);
                // If the first search was already this deep, its result stands and no re-search is
                // made.
                if (childDepth > d)
                    v = -search<NonPV>(pos, ss + 1, -(a + 1), -a, childDepth, PvNode ? false : !cutNode);
                update_follow_ups(ss, mv.movedPiece, mv.to, Param::LmrResearchFollowUp);
            }
        } else if (!PvNode || n > 1) {
            // Full-depth null-window search, shallower for a large reduction.
            if (!node.hashMove)
                mv.r += Param::LmrNoHashMove;
            v = -search<NonPV>(pos, ss + 1, -(a + 1), -a,
                               childDepth - (mv.r > Param::LmrFullDepthCut1)
                                   - (childDepth > 2 && mv.r > Param::LmrFullDepthCut2),
                               PvNode ? true : !cutNode);
        }

        // In a PV node the first move comes straight here, and later ones only after a null-window
        // search has beaten alpha. This call alone gives the child a line buffer to fill.
        if (PvNode && (n == 1 || v > a)) {
            (ss + 1)->line = pvLine;
            // Keeps the hash move of a PV node from dropping into quiescence when a real search
            // stands behind its record.
            if (m == node.hashMove
                && (node.slot.depth > 1
                    || (is_decisive(node.hashValue) && node.hashValue != NoValue && node.slot.depth > 0)))
                childDepth = std::max(childDepth, 1);
            v = -search<PV>(pos, ss + 1, -node.beta, -a, childDepth, false);
        }

        unmake_move(pos, m);

        // The move is already unmade, so the position is intact, and returning here keeps the
        // meaningless value out of the root moves and the table.
        if (stopped())
            return 0;

        if (rootNode)
            update_root_move(m, v, a, node.beta, n, nodes.load(std::memory_order_relaxed) - nodesBefore, pvLine);

        // One-in-eight preference among equal moves near the leaves.
        if (v == node.bestValue && ss->ply + 2 >= iterDepth && (nodes.load(std::memory_order_relaxed) & 14) == 0
            && std::abs(v) <= TablebaseWinInMaxPly - 2)
            v += 1;

        if (v > node.bestValue) {
            node.bestValue = v;
            if (v > node.alpha) {
                bestMove = m;
                // The root keeps its lines in the RootMove entries instead, through
                // update_root_move.
                if (PvNode && !rootNode)
                    update_pv(ss->line, m, (ss + 1)->line);
                if (v >= node.beta) {
                    // A cut reached only through a double or triple extension is not counted as a
                    // sign of easy cut-offs.
                    if (mv.e <= 1)
                        ++ss->cutoffs;
                    if (!is_decisive(v) && !is_decisive(node.alpha))
                        node.bestValue = fail_high_value(v, node.beta, node.depth);
                    break;
                }
                // Once a move has raised alpha, the others mostly need to be refuted, so they get
                // three plies less: depth 8 becomes 5. exit_node then works with the lowered depth
                // too.
                if (node.depth >= 4 && node.depth <= 11 && !is_decisive(v))
                    node.depth -= 3;
                node.alpha = v;
            }
        }

        // Moves that did not become best are kept for the penalties in update_after_node. A move
        // that was best for a while and then overtaken is not among them.
        if (m != bestMove && n <= MaxTried) {
            if (mv.capture && captureCount < MaxTried)
                capturesTried[captureCount++] = m;
            else if (!mv.capture && quietCount < MaxTried)
                quietsTried[quietCount++] = m;
        }
    }

    return exit_node<nt>(pos, ss, node, bestMove, moveCount, quietsTried, quietCount, capturesTried, captureCount,
                         pawnHistory);
}

// ---- quiescence search -------------------------------------------------------------

template <Searcher::NodeType nt>
Value Searcher::quiesce(Position& pos, PlyState* ss, Value alpha, Value beta) {
    constexpr bool PvNode = nt == PV;

    // The parent reads this node's line, whichever way the node returns; the
    // buffer is shared by all the parent's moves, so it is emptied first.
    if (PvNode)
        ss->line[0] = NoMove;

    if (alpha < 0 && pos.has_upcoming_cycle(ss->ply)) {
        alpha = draw_value(nodes);
        if (alpha >= beta)
            return alpha;
    }

    Move pvLine[MaxPly + 1];
    StateInfo st;
    if (PvNode) {
        (ss + 1)->line = pvLine;
        if (ss->ply >= maxPlyReached)
            maxPlyReached = ss->ply + 1;
    }

    const Color us = pos.side_to_move();
    const bool inCheck = pos.checkers();
    ss->sideInCheck = inCheck;
    if (pos.is_draw(ss->ply))
        return DrawValue;
    if (ss->ply > MaxPly - 1)
        return !inCheck ? evaluate(pos) : DrawValue;

    const Key key = pos.key();
    TranspositionTable& tt = shared.tt;
    auto [found, slot, slotRef] = tt.probe(key);
    const Move hashMove = found ? slot.move : NoMove;
    const Value hashValue = found ? score_from_storage(slot.value, ss->ply, pos.rule50()) : NoValue;
    const bool pvHit = found && slot.isPv;

    // Records of negative depth hold only an evaluation, so they cannot end the node. Any real
    // search result is deep enough for quiescence.
    if (!PvNode && found && slot.depth >= 0 && hashValue != NoValue
        && (slot.bound & (hashValue >= beta ? BoundLower : BoundUpper)))
        return hashValue;

    Value bestValue, futilityBase, raw;
    if (inCheck) {
        // In check there is no standing pat. The lowest bestValue also switches off all pruning
        // below until a move is found that does not lose outright.
        bestValue = futilityBase = -InfiniteValue;
        raw = NoValue;
    } else {
        const int corr = eval_correction_sum(pos, ss);
        if (found) {
            raw = slot.eval != NoValue ? slot.eval : evaluate(pos);
            ss->eval = bestValue =
                std::clamp(raw + corr / 131072, -(TablebaseWinInMaxPly - 1), TablebaseWinInMaxPly - 1);
            // A stored value may replace the evaluation as the standing score when its bound
            // points the right way. ss->eval keeps the corrected evaluation for the margins.
            if (!is_decisive(hashValue) && (slot.bound & (hashValue > bestValue ? BoundLower : BoundUpper)))
                bestValue = hashValue;
        } else {
            raw = evaluate(pos);
            ss->eval = bestValue =
                std::clamp(raw + corr / 131072, -(TablebaseWinInMaxPly - 1), TablebaseWinInMaxPly - 1);
        }

        // Stand pat, pulled toward beta.
        if (bestValue >= beta) {
            bestValue = stand_pat_value(bestValue, beta);
            // Stored only on a miss, so that a bare evaluation does not replace a record with a
            // searched result.
            if (!found)
                slotRef.store(key, NoValue, false, BoundLower, -2, NoMove, raw, tt.generation());
            return bestValue;
        }
        alpha = std::max(alpha, bestValue);
        // Built on the evaluation rather than on bestValue, which the table may have changed.
        futilityBase = ss->eval + Param::QsFutilityMargin;
    }

    const Square parentToSquare = (ss - 1)->move.is_ok() ? (ss - 1)->move.to_sq() : NoSquare;
    const std::array<const PieceToStats*, 6> followUps = {(ss - 1)->followUp, (ss - 2)->followUp,
                                                         (ss - 3)->followUp, (ss - 4)->followUp,
                                                         (ss - 5)->followUp, (ss - 6)->followUp};
    // Depth 0 tells the orderer that it serves quiescence.
    MoveOrderer mp(pos, hashMove, 0, &moveHistory, &earlyPlyHistory, &captureStats, followUps, nodeHistories,
                   ss->ply);

    Move bestMove = NoMove;
    int n = 0;
    Move m;
    while ((m = mp.next()) != NoMove) {
        ++n;
        const bool givesCheck = pos.move_gives_check(m);
        const bool capture = is_tactical(pos, m);

        if (bestValue > -TablebaseWinInMaxPly) {
            // Recaptures on the square just moved to, checks and promotions are exempt from the
            // material tests, because their worth is not covered by the piece they take.
            if (m.to_sq() != parentToSquare && !givesCheck && m.type_of() != PromotionMove
                && futilityBase >= -(TablebaseWinInMaxPly - 1)) {
                if (n > Param::QsMoveCount)
                    continue;
                // If even winning the piece for nothing leaves the score at or below alpha, the
                // move is skipped, and bestValue still rises to what it could have reached.
                const Value futilityScore = futilityBase + PieceValues[captured_piece_of(pos, m)];
                if (futilityScore <= alpha) {
                    bestValue = std::max(bestValue, futilityScore);
                    continue;
                }
                // The exchange has to make up the distance to alpha. With alpha at 200 and a
                // futility base of 50 it must win at least 150.
                if (!pos.see_at_least(m, alpha - futilityBase)) {
                    bestValue = std::max(bestValue, std::min(alpha, futilityBase));
                    continue;
                }
            }
            // Once something better than a loss is known, quiet moves are no longer searched; in
            // check this ends the hunt for further quiet evasions.
            if (!capture)
                continue;
            if (!pos.see_at_least(m, -Param::QsSeeMargin))
                continue;
        }

        make_move(pos, ss, m, st, givesCheck, capture);
        const Value v = -quiesce<nt>(pos, ss + 1, -beta, -alpha);
        unmake_move(pos, m);

        if (v > bestValue) {
            bestValue = v;
            if (v > alpha) {
                bestMove = m;
                if (PvNode)
                    update_pv(ss->line, m, (ss + 1)->line);
                if (v < beta)
                    alpha = v;
                else
                    break;
            }
        }
    }

    if (n == 0) {
        // In check the moves given out are the evasions, and the count includes those skipped, so
        // none at all means mate.
        if (inCheck)
            return mated_score_in(ss->ply);
        // A lone king or pawns that cannot move after a piece was just taken:
        // look for a stalemate.
        const Bitboard pushes = pawn_push(us) == North ? pos.pieces(us, Pawn) << 8 : pos.pieces(us, Pawn) >> 8;
        const Piece captured = pos.captured_piece();
        if (!pos.non_pawn_material(us) && !(pushes & ~pos.pieces()) && captured != NoPiece
            && type_of(captured) != Pawn && MoveList(pos).empty())
            bestValue = DrawValue;
    }

    // Pulls a score above beta part of the way back. With a blend of 512, a score of 300 over a
    // beta of 100 becomes 200.
    if (!is_decisive(bestValue) && bestValue > beta)
        bestValue = (Param::QsFailHighBlend * bestValue + (1024 - Param::QsFailHighBlend) * beta) / 1024;

    // Never stored as exact, since only part of the moves was looked at. The PV flag of the old
    // record is kept.
    slotRef.store(key, score_to_storage(bestValue, ss->ply), pvHit, bestValue >= beta ? BoundLower : BoundUpper, 0,
                  bestMove, raw, tt.generation());
    return bestValue;
}

// ---- root ------------------------------------------------------------------------------

void Searcher::update_root_move(Move m, Value v, Value alpha, Value beta, int n, std::uint64_t spent,
                                const Move* childLine) {
    // The move passed the range filter in search, so it is always found between these bounds.
    RootMove& rm = *std::find(rootMoves.begin() + std::ptrdiff_t(lineIndex),
                              rootMoves.begin() + std::ptrdiff_t(lineGroupEnd), m);

    const std::uint64_t old = rm.nodesSpent;
    rm.nodesSpent += spent;
    // The weight of the new result in 32nds, larger the more of the move's effort was spent just
    // now. With 1000 nodes on top of 1000 it is 64000 / 5000 = 12; on top of 100 it is 27, clamped
    // to 24 and 16.
    const std::int64_t weight = std::int64_t(spent * 64 / (2 * spent + 3 * std::max<std::uint64_t>(old, 1)));
    const std::int64_t w1 = std::clamp<std::int64_t>(weight, 12, 24), w2 = std::clamp<std::int64_t>(weight, 12, 16);
    const std::int64_t square = std::int64_t(v) * std::abs(v);

    // A running average that starts with the first real score. With weight 12, an average of 100
    // and a new score of 132 it becomes (20 * 100 + 12 * 132) >> 5 = 112. search_line centres its
    // window on it.
    rm.avgValue = rm.avgValue == -InfiniteValue ? v : std::int32_t(((32 - w1) * rm.avgValue + w1 * v) >> 5);
    rm.avgSquare = rm.avgSquare == -InfiniteValue * InfiniteValue
                     ? std::int32_t(square)
                     : std::int32_t(((32 - w2) * rm.avgSquare + w2 * square) >> 5);

    if (n == 1 || v > alpha) {
        rm.value = rm.shownValue = v;
        rm.maxPly = maxPlyReached;
        rm.isLowerBound = rm.isUpperBound = false;
        // A score outside the window is only a bound, so the edge of the window is shown and
        // flagged while rm.value keeps the raw score.
        if (v >= beta) {
            rm.isLowerBound = true;
            rm.shownValue = beta;
        } else if (v <= alpha) {
            rm.isUpperBound = true;
            rm.shownValue = alpha;
        }
        rm.pv.resize(1);
        for (const Move* p = childLine; *p != NoMove; ++p)
            rm.pv.push_back(*p);
        // Counts changes of the best move on the first line; the first move of a search does not
        // count as a change.
        if (n > 1 && lineIndex == 0)
            pvChanges.store(pvChanges.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    } else
        rm.value = -InfiniteValue;
}

// Puts an earlier best move back in front with its score and line. The rotation keeps the order of
// the other moves. lastBestPv must not be empty, which the callers check, and a move no longer in
// the list leaves everything as it is.
void Searcher::restore_last_best(const std::vector<Move>& lastBestPv, Value lastBestScore) {
    auto it = std::find(rootMoves.begin(), rootMoves.end(), lastBestPv[0]);
    if (it == rootMoves.end())
        return;
    std::rotate(rootMoves.begin(), it, it + 1);
    RootMove& rm = rootMoves[0];
    rm.value = rm.shownValue = lastBestScore;
    rm.pv = lastBestPv;
    rm.isLowerBound = rm.isUpperBound = false;
}

// cur is the line that the stop interrupted and prev the one ranked just above it. A half-finished
// search must not lift cur above a lost line, nor show a loss it has not proven. Its last complete
// result is used if it fits below prev; otherwise the score is capped or marked as a bound.
void repair_stopped_line(RootMove& cur, const RootMove& prev) {
    auto restore = [&] {
        cur.value = cur.shownValue = cur.prevValue;
        cur.prevValue = -InfiniteValue;
        cur.pv = cur.previousLine;
        cur.isLowerBound = cur.isUpperBound = false;
    };
    auto capAtPrevious = [&] {
        cur.value = cur.shownValue = prev.value;
        cur.prevValue = -InfiniteValue;
        // The rest of the line does not support the borrowed score, so only the first move is
        // kept.
        cur.pv.resize(1);
        cur.isUpperBound = true;
        cur.isLowerBound = false;
    };
    // The earlier result must exist, come from a line that was actually shown, and not rank above
    // prev, or the lines would be out of order.
    const bool canRestore = cur.prevValue != -InfiniteValue && cur.inLines && cur.prevValue <= prev.value;
    const bool prevLost = prev.value < -(TablebaseWinInMaxPly - 1);

    if (prevLost && std::pair(prev.value, prev.prevValue) < std::pair(cur.value, cur.prevValue)) {
        if (canRestore)
            restore();
        else
            capAtPrevious();
    } else if (cur.value != -InfiniteValue && cur.value < -(TablebaseWinInMaxPly - 1) && !cur.isLowerBound
               && !cur.isUpperBound) {
        if (canRestore)
            restore();
        else if (prevLost)
            capAtPrevious();
        else {
            cur.isUpperBound = false;
            cur.isLowerBound = true;
        }
    }
}

// A rating of 1320 gives e = 0 and a level clamped to 0; 3190 gives e = 1 and about 18.4. The cap
// of 19 keeps a limited search below 20, the level the rest of the code treats as full strength. A
// rating of 0 falls back to the plain skill level.
double skill_level(bool limitStrength, int elo, int skillLevel) {
    if (limitStrength && elo != 0) {
        const double e = double(elo - 1320) / 1870;
        const double level = ((37.2473 * e - 40.8525) * e + 22.2943) * e - 0.311438;
        return std::clamp(level, 0.0, 19.0);
    }
    return double(skillLevel);
}

Move pick_skill_move(const RootMoves& rootMoves, std::size_t multiPV, double level) {
    // Seeded from the clock once per process and then carried on from call to call by an xorshift
    // generator, so repeated choices differ.
    static std::uint64_t s = std::uint64_t(now_ms());
    if (s == 0)
        s = 1;  // a zero state would stay zero

    const std::size_t count = std::min(multiPV, rootMoves.size());
    Value top = -InfiniteValue, low = InfiniteValue;
    for (std::size_t i = 0; i < count; ++i) {
        top = std::max(top, Value(rootMoves[i].value));
        low = std::min(low, Value(rootMoves[i].value));
    }
    // Runs from 120 at level 0 down to 82 at level 19, so the modulus below is never zero for a
    // limited search.
    const double weakness = 120 - 2 * level;
    const int delta = std::min(top - low, 208);
    const int weak = int(weakness);

    Value best = -InfiniteValue;
    Move picked = NoMove;
    for (std::size_t i = 0; i < count; ++i) {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        const std::uint32_t r = std::uint32_t(s * 2685821657736338717ULL);
        // Adds a random share of the score spread and a fixed share of the gap to the best move.
        // At level 10 with scores 50 and 0, weakness is 100 and delta 50; a draw of 80 gives the
        // second move (4000 + 5000) / 128 = 70, which beats a first move that drew 0.
        const int push =
            int(double(r % std::uint32_t(weak)) * delta + double(top - rootMoves[i].value) * weakness) / 128;
        if (rootMoves[i].value + push >= best) {
            best = rootMoves[i].value + push;
            picked = rootMoves[i].pv[0];
        }
    }
    return picked;
}

// What iterative deepening carries from one iteration and one line to the next.
struct Searcher::IterationState {
    // The number of lines searched. It can exceed config.multiPV, which decides how many are
    // reported, because a limited search wants several candidates.
    std::size_t multiPV = 1;
    double level = 20;          // skill level; 20 is full strength
    Move skillMove = NoMove;    // the strength-limited choice, once made
    std::vector<Move> lastBestPv;
    Value lastBestScore = -InfiniteValue;
    Depth bestMoveSinceDepth = 0;  // the iteration at which the best move last changed
    int searchAgain = 0;  // iterations begun while the time manager asked not to go deeper
    int carry = 0;        // plies the lines stay shallower after the first line failed high
    int depthCut = 0;     // plies every line of this iteration stays shallower (from searchAgain)
    Value bigScore = 0;   // a line whose last score reaches this is lopsided
    bool result = false;  // whether the lines last reported are final
    Color us = White;
};

// The search frame: sentinel records below the root, plies numbered above it.
PlyState* Searcher::prepare_stack(Move* rootLine) {
    std::memset(static_cast<void*>(stack), 0, sizeof(stack));
    // A node at the root looks up to six plies back, so these records need valid rows although no
    // move was ever made in them. StackOffset must not be smaller than the furthest look back.
    for (int i = 0; i < StackOffset; ++i) {
        stack[i].eval = NoValue;
        stack[i].followUp = &(*followUpHistory)[0][0][NoPiece][SqA1];
        stack[i].followUpCorr = &followUpCorrection[NoPiece][SqA1];
    }
    for (int i = StackOffset; i < 256; ++i)
        stack[i].ply = i - StackOffset;
    PlyState* ss = stack + StackOffset;
    ss->line = rootLine;
    return ss;
}

// At the start of a search: a fresh early-ply history, a faded move history.
void Searcher::age_histories() {
    // This history is indexed by distance from the root, so it means nothing for a new root. Move
    // history stays useful and only fades: with a factor of 768, an entry of 1000 becomes 750.
    std::fill(&earlyPlyHistory[0][0], &earlyPlyHistory[0][0] + sizeof(earlyPlyHistory) / sizeof(std::int16_t),
              std::int16_t(Param::EarlyPlyReset));
    for (auto& side : moveHistory)
        for (auto& entry : side)
            entry = std::int16_t(entry * Param::MoveHistoryKeep / 1024);
}

// One line of the iteration: aspiration windows around the line's average
// score, widened after each fail until the score falls inside.
void Searcher::search_line(PlyState* ss, IterationState& it) {
    const RootMove& line = rootMoves[lineIndex];
    // Keeps the last iteration's line for the onPrevPv test, limited to the size of the buffer.
    prevPvLen = int(std::min<std::size_t>(line.previousLine.size(), MaxPly));
    std::copy_n(line.previousLine.begin(), prevPvLen, prevPv);
    maxPlyReached = 0;

    const Value a = line.avgValue;
    // The window opens further on the side towards which the score already leans. An average of
    // -500 with a divisor of 50 adds 10 below and nothing above.
    int down = Param::AspirationDelta + (a < 0 ? -a / Param::AspirationScoreDivisor : 0),
        up = Param::AspirationDelta + (a > 0 ? a / Param::AspirationScoreDivisor : 0);
    Value alpha = std::max(a - down, -InfiniteValue), beta = std::min(a + up, InfiniteValue);
    lopsided = line.prevValue != -InfiniteValue && std::abs(line.prevValue) >= it.bigScore;
    // Grows with the expected score but levels off at OptimismScale. With a scale of 150 and an
    // offset of 100, an average of 100 gives 75. The opponent gets the opposite value.
    optimism[it.us] = a * Param::OptimismScale / (std::abs(a) + Param::OptimismOffset);
    optimism[~it.us] = -optimism[it.us];

    if (lineIndex == 0)
        it.carry = std::max(0, it.carry - 2);
    int failedHigh = 0;

    while (true) {
        // Each fail high lowers the next try by a ply, since a move that is already too good needs
        // less depth to confirm. The clamp keeps at least one ply.
        const Depth depth = std::clamp(iterDepth - failedHigh - it.carry - it.depthCut, 1, MaxPly - 1);
        const Value v = search<Root>(rootPosition, ss, alpha, beta, depth, false);
        // Sorted even after a stop, so that whatever was completed is in order before the line is
        // repaired.
        sort_root_moves(rootMoves.begin() + std::ptrdiff_t(lineIndex), rootMoves.begin() + std::ptrdiff_t(lineGroupEnd));
        if (stopped())
            break;
        if (is_main() && it.multiPV == 1) {
            if (alpha < v && v < beta)
                break;
            if (nodes > ReportNodes)
                report_lines(iterDepth);
        }
        if (v <= alpha) {
            // After a fail low the old alpha becomes the upper edge and the search returns to full
            // depth. The main thread also withdraws a planned stop, as the position has become
            // worse than expected.
            beta = alpha;
            alpha = std::max(v - down, -InfiniteValue);
            failedHigh = 0;
            if (is_main())
                manager->stopAfterPonder = false;
        } else if (v >= beta) {
            // With a window of 80 to 120, steps of 20 and a result of 130, the next window runs
            // from 100 to 150.
            alpha = std::max(beta - down, alpha);
            beta = std::min(v + up, InfiniteValue);
            ++failedHigh;
        } else
            break;
        down += (down * Param::AspirationGrowth) >> 7;
        up += (up * Param::AspirationGrowth) >> 7;
    }

    // Three fails high leave a carry of 4 for the other lines of this iteration. The first line of
    // the next one takes off 2 before using it.
    if (failedHigh && lineIndex == 0)
        it.carry = (failedHigh + 1) / 2 + 2;
}

// After one line: a line cut short by "stop" is repaired, the lines so far
// are sorted, and the main thread reports them.
void Searcher::finish_line(IterationState& it, std::size_t groupStart) {
    if (stopped() && lineIndex > 0) {
        repair_stopped_line(rootMoves[lineIndex], rootMoves[lineIndex - 1]);
        // These lines were not reached in this iteration, so an exact loss from the one before is
        // shown as a bound only.
        for (std::size_t j = lineIndex + 1; j < it.multiPV; ++j) {
            RootMove& later = rootMoves[j];
            if (later.value < -(TablebaseWinInMaxPly - 1) && later.value != -InfiniteValue && !later.isLowerBound
                && !later.isUpperBound)
                later.isLowerBound = true;
        }
    }

    // A later line may overtake an earlier one, but only inside its own tablebase rank group.
    sort_root_moves(rootMoves.begin() + std::ptrdiff_t(groupStart), rootMoves.begin() + std::ptrdiff_t(lineIndex + 1));

    if (is_main() && !stopped() && (lineIndex + 1 == it.multiPV || nodes > ReportNodes)) {
        report_lines(iterDepth);
        it.result = lineIndex + 1 == it.multiPV;
    }
}

// Last-best bookkeeping: a mate found earlier is not given up for a weaker or
// unproven score.
void Searcher::keep_last_best(IterationState& it) {
    RootMove& r0 = rootMoves[0];
    const bool r0Bound = r0.isLowerBound || r0.isUpperBound;
    // Scores beyond TablebaseWinValue are mates. One found before is kept if the new score is
    // weaker in size or only a bound.
    const bool keepMate = it.lastBestScore != -InfiniteValue && std::abs(it.lastBestScore) > TablebaseWinValue
                       && (std::abs(r0.value) < std::abs(it.lastBestScore) || r0Bound);
    auto restore = [&] {
        restore_last_best(it.lastBestPv, it.lastBestScore);
        if (is_main())
            it.result = false;
    };
    if (!stopped()) {
        // Records the iteration in which the best move changed, which end_iteration hands to the
        // time manager as a measure of stability.
        if (it.lastBestPv.empty() || it.lastBestPv[0] != r0.pv[0])
            it.bestMoveSinceDepth = iterDepth;
        if (keepMate && r0.value != -InfiniteValue && !it.lastBestPv.empty())
            restore();
        else {
            it.lastBestPv = r0.pv;
            it.lastBestScore = r0.value;
        }
    } else if (lineIndex == 0 && r0.value < -(TablebaseWinInMaxPly - 1) && r0.value != -InfiniteValue && !r0Bound) {
        if (!it.lastBestPv.empty())
            restore();
        else
            r0.isLowerBound = true;
    } else if (keepMate && r0.value != -InfiniteValue && !it.lastBestPv.empty())
        restore();
}

// The main thread after each iteration: the mate limit, the strength-limited
// choice, and the time manager's decision to go on.
void Searcher::end_iteration(IterationState& it) {
    ThreadPool& threads = shared.threads;
    manager->stop_on_mate_limit(limits, rootMoves[0].value, threads);
    // The choice is made after the iteration that matches the strength: level 5.7 picks at depth
    // 6. Deeper iterations no longer change it.
    if (it.level < 20 && iterDepth == int(it.level) + 1)
        it.skillMove = pick_skill_move(rootMoves, it.multiPV, it.level);
    if (limits.use_time_management() && !stopped() && !manager->stopAfterPonder) {
        IterationData data;
        data.bestValue = rootMoves[0].value;
        data.completedDepth = iterDepth;
        data.lastBestMoveDepth = it.bestMoveSinceDepth;
        data.bestMoveEffort = rootMoves[0].nodesSpent;
        data.nodes = nodes;
        data.rootMoveCount = rootMoves.size();
        data.firstRootValue = rootMoves[0].value;
        data.lastLineValue = rootMoves[it.multiPV - 1].value;
        manager->end_of_iteration(limits, data, threads);
    }
}

// A strength-limited search plays its chosen move instead of the best.
void Searcher::apply_skill(IterationState& it) {
    // The search may have ended before reaching the iteration at which end_iteration picks.
    if (!it.skillMove)
        it.skillMove = pick_skill_move(rootMoves, it.multiPV, it.level);
    if (it.skillMove != rootMoves[0].pv[0]) {
        auto found = std::find(rootMoves.begin(), rootMoves.end(), it.skillMove);
        std::iter_swap(rootMoves.begin(), found);
        // The best move now differs from the one last reported, so start_search must report the
        // lines again.
        it.result = false;
    }
}

bool Searcher::iterate() {
    IterationState it;
    it.lastBestPv.reserve(MaxPly);
    Move rootLine[MaxPly + 1];
    rootLine[0] = NoMove;
    PlyState* ss = prepare_stack(rootLine);

    ThreadPool& threads = shared.threads;
    if (is_main())
        manager->start_iterations();

    it.level = skill_level(config.limitStrength, config.elo, config.skillLevel);
    it.multiPV = config.multiPV;
    // A limited search needs at least four candidates to choose a weaker move from, as far as the
    // position has that many.
    if (it.level < 20)
        it.multiPV = std::max<std::size_t>(it.multiPV, 4);
    it.multiPV = std::min(it.multiPV, rootMoves.size());

    age_histories();
    it.us = rootPosition.side_to_move();

    // Only the main thread obeys the depth limit. Helpers keep deepening until the stop flag is
    // raised, which start_search does once the main thread is finished.
    while (iterDepth < MaxPly - 1 && !stopped() && !(is_main() && limits.depth && iterDepth >= limits.depth)) {
        ++iterDepth;
        // The threshold falls as the iterations deepen. With LopsidedDepth at 10000 it stands 100
        // above the base at iteration 10 and 25 above it at iteration 20.
        it.bigScore = Param::LopsidedDepth / (iterDepth * iterDepth) + Param::LopsidedBase;
        if (is_main())
            it.result = false;

        // Takes a snapshot of the last iteration before any score is overwritten; the repair of
        // stopped lines and the report of lines not yet searched depend on it.
        for (std::size_t i = 0; i < rootMoves.size(); ++i) {
            rootMoves[i].prevValue = rootMoves[i].value;
            rootMoves[i].previousLine = rootMoves[i].pv;
            rootMoves[i].inLines = i < it.multiPV;
        }

        lineGroupEnd = 0;
        std::size_t groupStart = 0;
        if (!threads.advanceDepth)
            ++it.searchAgain;
        // Rises by about three plies for every four such iterations: counts of 0, 1, 2, 3 and 4
        // give cuts of 0, 1, 2, 3 and 3.
        it.depthCut = 3 * (it.searchAgain + 1) / 4;

        // The lines, best first; each searches the root moves of its
        // tablebase rank group.
        for (lineIndex = 0; lineIndex < it.multiPV; ++lineIndex) {
            // Starts a new group once the previous one is used up. Root moves of equal rank must
            // stand next to each other for this to find whole groups.
            if (lineIndex == lineGroupEnd) {
                groupStart = lineIndex;
                for (lineGroupEnd = lineIndex + 1;
                     lineGroupEnd < rootMoves.size()
                     && rootMoves[lineGroupEnd].tablebaseRank == rootMoves[lineIndex].tablebaseRank;
                     ++lineGroupEnd) {
                }
            }
            search_line(ss, it);
            finish_line(it, groupStart);
            if (stopped())
                break;
        }

        keep_last_best(it);
        if (is_main())
            end_iteration(it);
    }

    if (is_main() && it.level < 20)
        apply_skill(it);
    return it.result;
}

// ---- search start and reports ----------------------------------------------------------

void Searcher::start_search() {
    // Each searcher prepares its own trail and the network copy of its node before iterating.
    // Helpers stop here; everything below is the main thread's work.
    trail.reset();
    network = &(*shared.networks)[replicaNode];
    if (!is_main()) {
        iterate();
        return;
    }

    ThreadPool& threads = shared.threads;
    const Color us = rootPosition.side_to_move();
    manager->init_for_search(limits, us, rootPosition.game_ply(), config.time);
    shared.tt.begin_search();
    if (manager->updates.onSearchStart)
        manager->updates.onSearchStart();

    // Without legal moves the helpers are never started; the position is reported as mate or
    // stalemate at depth 0.
    if (rootMoves.empty()) {
        if (manager->updates.onUpdateNoMoves)
            manager->updates.onUpdateNoMoves(
                {0, make_score(rootPosition.checkers() ? -MateValue : DrawValue, wdl_material(rootPosition))});
        if (manager->updates.onBestMove)
            manager->updates.onBestMove("(none)", "");
        return;
    }

    threads.start_searching();
    const bool linesFinal = iterate();

    // A pondering or infinite search is not over before "stop" or "ponderhit".
    while (!threads.stop && (manager->pondering || limits.infinite))
        std::this_thread::yield();

    threads.stop = true;
    // The other threads' root moves are read and even changed below, so they must have come to
    // rest first.
    threads.wait_until_idle();

    manager->finish_search(limits, us, threads.total_nodes());

    const double level = skill_level(config.limitStrength, config.elo, config.skillLevel);
    Searcher* best = this;
    // Another thread's result is considered only at full strength and without a depth limit,
    // because a limited search must play the move that this thread chose.
    if (!limits.depth && level >= 20)
        best = threads.pick_best_thread()->worker;

    manager->previousBestScore = best->rootMoves[0].value;
    manager->previousAverageScore = best->rootMoves[0].avgValue;

    RootMove& rm = best->rootMoves[0];
    // The lines must be shown again when the last report was not final, when another thread's line
    // is used, or when a reply has just been added.
    bool reportAgain = !linesFinal || best != this;
    if (rm.pv.size() == 1) {
        add_ponder_move(rm);
        if (rm.pv.size() > 1)
            reportAgain = true;
    }
    if (reportAgain)
        best->report_lines(best->iterDepth);

    if (manager->updates.onBestMove) {
        const bool chess960 = rootPosition.is_chess960();
        manager->updates.onBestMove(format_move(rm.pv[0], chess960),
                                    rm.pv.size() > 1 ? format_move(rm.pv[1], chess960) : std::string());
    }
}

// A one-move line gains the table's move of the position after it.
void Searcher::add_ponder_move(RootMove& rm) {
    // Plays the move on the root position without touching the trail and takes it back at the end.
    // The table move is checked for legality, because its record may stem from another position.
    StateInfo st;
    rootPosition.make_move(rm.pv[0], st);
    if (!rootPosition.is_draw(1)) {
        const auto [found, slot, ref] = shared.tt.probe(rootPosition.key());
        (void)ref;
        if (found && slot.move && rootPosition.is_legal_move(slot.move))
            rm.pv.push_back(slot.move);
    }
    rootPosition.unmake_move(rm.pv[0]);
}

void Searcher::report_lines(Depth d) {
    ThreadPool& threads = shared.threads;
    // The reporting thread may be a helper, so the callbacks and the start time are taken from the
    // pool's manager.
    SearchManager* mainManager = threads.manager();
    if (!mainManager->updates.onUpdateFull)
        return;

    const std::uint64_t nodesSearched = threads.total_nodes();
    // When the root itself was ranked from the tables, each root move counts as one more hit.
    const std::uint64_t tbHits =
        threads.total_tb_hits() + (tablebases.rootInTablebases ? rootMoves.size() : 0);
    const std::size_t count = std::min(config.multiPV, rootMoves.size());
    // At least one millisecond, as the node rate below divides by it.
    const std::int64_t time = std::max<std::int64_t>(1, now_ms() - mainManager->startTime);
    const bool showWdl = config.showWdl;
    const int material = wdl_material(rootPosition);
    const bool chess960 = rootPosition.is_chess960();

    for (std::size_t i = 0; i < count; ++i) {
        RootMove& rm = rootMoves[i];
        const bool updated = rm.value != -InfiniteValue;
        if (d == 1 && i != 0 && !updated)
            continue;

        // A line not yet finished in this iteration shows its previous score, moves and depth.
        const Depth lineDepth = updated ? d : std::max(1, d - 1);
        Value v = updated ? rm.shownValue : rm.prevValue;
        bool tablebaseLine = false;
        // With a tablebase root, the table's own score replaces any search score except a mate,
        // which lies beyond TablebaseWinValue.
        if (tablebases.rootInTablebases) {
            if (v == -InfiniteValue || std::abs(v) <= TablebaseWinValue) {
                v = rm.tablebaseScore;
                tablebaseLine = true;
            }
        } else if (v == -InfiniteValue)
            v = 0;
        if (std::abs(v) > TablebaseWinInMaxPly - 1 && std::abs(v) <= TablebaseWinValue && updated
            && (tablebaseLine || (!rm.isLowerBound && !rm.isUpperBound)))
            syzygy_extend_pv(config, limits, rootPosition, rm, v, count);

        InfoFull info;
        info.depth = lineDepth;
        info.sel_depth = rm.maxPly;
        info.multi_pv = i + 1;
        info.score = make_score(shown_value(v), material);
        if (showWdl)
            info.wdl = wdl_text(shown_value(v), material);
        if (updated && !tablebaseLine)
            info.bound = rm.isLowerBound ? "lowerbound" : rm.isUpperBound ? "upperbound" : "";
        info.time_ms = std::uint64_t(time);
        info.nodes = nodesSearched;
        info.nps = nodesSearched * 1000 / std::uint64_t(time);
        info.tb_hits = tbHits;
        info.hashfull = shared.tt.hashfull(0);
        // Before the first iteration ends there is no previous line; the
        // move itself is shown rather than an empty line.
        const std::vector<Move>& line = updated || rm.previousLine.empty() ? rm.pv : rm.previousLine;
        for (std::size_t k = 0; k < line.size(); ++k) {
            if (k)
                info.pv += ' ';
            info.pv += format_move(line[k], chess960);
        }
        mainManager->updates.onUpdateFull(info);
    }
}

void syzygy_extend_pv(const SearchConfig& config, const LimitsType& limits, Position& pos, RootMove& rootMove,
                      Value& v, std::size_t lineCount) {
    // Plays the line forward on pos and takes every move back before the end, so pos returns
    // unchanged. rootMove.pv must hold at least one move, and both it and v may be changed.
    const auto start = std::chrono::steady_clock::now();
    const double moveOverhead = double(config.time.moveOverhead);
    const bool use50MoveRule = config.tablebases.use50MoveRule;
    // Under a clock the extension may use only part of the move overhead.
    const std::function<bool()> abortCheck = [&] {
        const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // With an overhead of 100 ms and two lines, each line gives up after 25 ms, as 2 * 2 * 25
        // = 100. Searches without a clock are never cut short.
        return limits.node_rate == 0 && limits.use_time_management()
            && 2.0 * double(lineCount) * elapsed >= moveOverhead;
    };
    if (abortCheck())
        return;

    // The position keeps pointers to its state records, and a deque does not move existing
    // elements when it grows at the end, as a vector would.
    std::deque<StateInfo> states;
    std::vector<Move>& pv = rootMove.pv;
    pos.make_move(pv[0], states.emplace_back());

    // Keep the part of the line that stays within the best tablebase rank.
    std::size_t kept = 1;
    for (std::size_t i = 1; i < pv.size(); ++i) {
        std::vector<Tablebases::RankedMove> legal;
        for (const Move m : MoveList(pos))
            legal.push_back({m});
        const TablebaseConfig ranking =
            Tablebases::tablebase_rank_root_moves(config.tablebases, pos, legal, false, abortCheck);
        const auto it = std::find_if(legal.begin(), legal.end(), [&](const auto& r) { return r.move == pv[i]; });
        // The line is cut at the first move that falls short of the best rank, since from there on
        // it no longer supports the score.
        if (it == legal.end() || it->tablebaseRank != legal[0].tablebaseRank)
            break;
        pos.make_move(pv[i], states.emplace_back());
        kept = i + 1;
        if (ranking.rootInTablebases) {
            const int r = pos.state()->repetition;
            // A move that draws or repeats inside the line is taken back and dropped, so the
            // extension can look for another way forward.
            if ((use50MoveRule && pos.is_draw(int(i) + 1)) || (r != 0 && r < int(i) + 1)) {
                pos.unmake_move(pv[i]);
                kept = i;
                break;
            }
            if (abortCheck())
                break;
        }
    }
    pv.resize(kept);

    // Extend it with the best-ranked moves, preferring moves that leave the
    // opponent few replies and no captures. A line never grows past the
    // search's own ply limit.
    while (!(use50MoveRule && pos.is_draw(0)) && !abortCheck() && pv.size() < std::size_t(MaxPly)) {
        std::vector<Tablebases::RankedMove> legal;
        StateInfo st;
        for (const Move m : MoveList(pos)) {
            Tablebases::RankedMove& rm = legal.emplace_back(Tablebases::RankedMove{m});
            pos.make_move(m, st);
            // The rank field first serves as a sort key. A move that leaves 20 replies, 2 of them
            // captures, gets -18 - 200 = -218, so quiet, restricting moves come first.
            for (const Move reply : MoveList(pos))
                rm.tablebaseRank -= pos.capture(reply) ? 100 : 1;
            pos.unmake_move(m);
        }
        if (legal.empty())
            break;
        std::stable_sort(legal.begin(), legal.end(),
                         [](const auto& a, const auto& b) { return a.tablebaseRank > b.tablebaseRank; });
        const TablebaseConfig ranking =
            Tablebases::tablebase_rank_root_moves(config.tablebases, pos, legal, true, abortCheck);
        // Without a complete ranking from the tables the next move would be a guess, so the line
        // ends here.
        if (!ranking.rootInTablebases || ranking.pieceLimit > 0)
            break;
        pv.push_back(legal[0].move);
        pos.make_move(pv.back(), states.emplace_back());
    }

    // A line that ends in a draw (a 50-move counter the tables could not
    // account for) shows a draw.
    if (pos.is_draw(0))
        v = 0;
    // Moves must be taken back in reverse order, down to the first move of the line.
    for (auto it = pv.rbegin(); it != pv.rend(); ++it)
        pos.unmake_move(*it);

    if (abortCheck())
        print_message("info string Syzygy based PV extension requires more time, increase Move Overhead as needed.");
}

// Makes the compiler emit the root version here, where the template's body is visible; the other
// node types are instantiated through its calls.
template Value Searcher::search<Searcher::Root>(Position&, PlyState*, Value, Value, Depth, bool);

}  // namespace Brennvik::Search
