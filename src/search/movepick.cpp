/*
 * Hands out one node's moves in stages, so quiet moves are not generated if the caller stops
 * during the good captures. A usable hash move comes first; then a first batch is generated,
 * scored and fully sorted, and control jumps to the stage stored in kind. All stages share one
 * array: cur reads forward while endBad compacts postponed moves into slots already read. In the
 * main search this leaves bad captures, then bad quiets, at the front for a final pass. Once
 * exhausted, further calls keep returning NoMove.
 */
#include "search/movepick.h"

#include <algorithm>

#include "board/movegen.h"
#include "search/params.h"

namespace Brennvik {

namespace {

// Sorts the whole range by descending score, keeping equal scores in order.
void insertion_sort(ScoredMove* begin, ScoredMove* end) {
    for (ScoredMove* p = begin + 1; p < end; ++p) {
        const ScoredMove tmp = *p;
        ScoredMove* q = p;
        for (; q != begin && (q - 1)->score < tmp.score; --q)
            *q = *(q - 1);
        *q = tmp;
    }
}

// Copies generated moves into the scored list; returns its new end.
ScoredMove* fill(ScoredMove* out, const Move* first, const Move* last) {
    for (; first != last; ++first, ++out)
        *out = {*first, 0};
    return out;
}

// Enemy piece types worth less than a piece of type pt, as a bit per type.
constexpr Bitboard lower_valued(PieceType pt) {
    // Bit n stands for piece type n, so score_quiets can use each set bit to index the attack
    // table. Pawns and kings get an empty set and hence no threat term.
    return pt == Knight || pt == Bishop ? 1u << Pawn
         : pt == Rook                   ? (1u << Pawn) | (1u << Knight) | (1u << Bishop)
         : pt == Queen                  ? (1u << Pawn) | (1u << Knight) | (1u << Bishop) | (1u << Rook)
                                        : 0;
}

}  // namespace

void partial_insertion_sort(ScoredMove* begin, ScoredMove* end, int limit) {
    ScoredMove* sortedEnd = begin;
    for (ScoredMove* p = begin; p < end; ++p) {
        if (p->score < limit)
            continue;
        const ScoredMove tmp = *p;
        // Opens a gap at sortedEnd by shifting the skipped moves one slot right over p, which
        // keeps their order. With limit 0, scores 5, -3, 9 become 9, 5, -3.
        std::move_backward(sortedEnd, p, p + 1);
        ScoredMove* q = sortedEnd;
        for (; q != begin && (q - 1)->score < tmp.score; --q)
            *q = *(q - 1);
        *q = tmp;
        ++sortedEnd;
    }
}

MoveOrderer::MoveOrderer(const Position& p, Move hm, Depth d, const MoveHistory* mh, const EarlyPlyHistory* eph,
                         const CaptureStats* cs, const std::array<const PieceToStats*, 6>& fu,
                         NodeSharedHistories* sh, int pl)
    : pos(p),
      moveHistory(mh),
      earlyPlyHistory(eph),
      captureStats(cs),
      followUp(fu),
      shared(sh),
      hashMove(hm),
      cur(moves),
      endMoves(moves),
      endBadCaptures(moves),
      endBad(moves),
      depth(d),
      ply(pl) {
    // Being in check overrides depth, so evasions are used in the quiescence search too.
    kind = pos.checkers() ? Evasions : d <= 0 ? QuiescenceCaptures : GoodCaptures;
    // The hash move is returned before anything is generated, so its legality has to be tested
    // here.
    stage = !hm || !pos.is_legal_move(hm) ? Generate : HashStage;
}

MoveOrderer::MoveOrderer(const Position& p, Move hm, int th, const CaptureStats* cs)
    : pos(p),
      captureStats(cs),
      hashMove(hm),
      cur(moves),
      endMoves(moves),
      endBadCaptures(moves),
      endBad(moves),
      kind(CutoffCaptures),
      threshold(th) {
    // Only generated captures are held to the threshold; the hash move needs just to be tactical
    // and legal.
    stage = hm && is_tactical(pos, hm) && pos.is_legal_move(hm) ? HashStage : Generate;
}

void MoveOrderer::score_captures() {
    for (ScoredMove* m = cur; m < endMoves; ++m) {
        const Piece moved = pos.moved_piece(m->move);
        const Square to = m->move.to_sq();
        const PieceType captured = captured_type(pos, m->move);
        m->score = Search::Param::OrderCaptureValue * PieceValues[pos.piece_on(to)] * (m->move.type_of() != CastlingMove)
                 + (*captureStats)[moved][to][captured];
    }
}

void MoveOrderer::score_quiets() {
    const Color us = pos.side_to_move();
    const Bitboard* threats = pos.enemy_attacks();
    const PieceToStats& pawnHistory = shared->pawn_history(pos.pawn_key());

    for (ScoredMove* m = cur; m < endMoves; ++m) {
        const Move mv = m->move;
        const Piece pc = pos.moved_piece(mv);
        const PieceType pt = type_of(pc);
        const Square from = mv.from_sq(), to = mv.to_sq();

        int score = 2 * ((*moveHistory)[us][mv.raw()] + pawnHistory[pc][to]);
        // Entry 4 is not read here; the other five pointers must be valid.
        score += (*followUp[0])[pc][to] + (*followUp[1])[pc][to] + (*followUp[2])[pc][to]
               + (*followUp[3])[pc][to] + (*followUp[5])[pc][to];

        if ((pos.checking_squares(pt) & square_bb(to)) && pos.see_at_least(mv, -Search::Param::OrderCheckSee))
            score += Search::Param::OrderCheckBonus;

        Bitboard lowerAttacks = 0;
        for (Bitboard types = lower_valued(pt); types; types &= types - 1)
            lowerAttacks |= threats[lsb(types)];
        const int fromAttacked = (lowerAttacks & square_bb(from)) != 0;
        const int toAttacked = (lowerAttacks & square_bb(to)) != 0;
        // The difference is +1 when the move leaves such an attack, -1 when it enters one, and 0
        // when both squares or neither are attacked.
        score += Search::Param::OrderThreatEscape * PieceValues[pc] * (fromAttacked - toAttacked);

        // The table has rows only for the first EarlyPlyCount plies. At the default weight of 8,
        // an entry of 100 adds 800 at ply 0 and 160 at ply 4.
        if (ply < EarlyPlyCount)
            score += Search::Param::OrderEarlyPly * (*earlyPlyHistory)[ply][mv.raw()] / (ply + 1);
        m->score = score;
    }
}

void MoveOrderer::score_evasions() {
    const Color us = pos.side_to_move();
    for (ScoredMove* m = cur; m < endMoves; ++m) {
        const Piece pc = pos.moved_piece(m->move);
        const Square to = m->move.to_sq();
        if (is_tactical(pos, m->move))
            m->score = PieceValues[pos.piece_on(to)] + (1 << 28);
        else
            m->score = (*moveHistory)[us][m->move.raw()] + (*followUp[0])[pc][to];
    }
}

Move MoveOrderer::next() {
    while (true) {
        switch (stage) {
        case HashStage:
            stage = Generate;
            return hashMove;

        case Generate: {
            MoveBuffer generated;
            const Move* last = kind == Evasions ? generate_evasions(pos, generated.moves)
                                                : generate_captures(pos, generated.moves);
            cur = endBad = moves;
            endMoves = fill(moves, generated.moves, last);
            if (kind == Evasions)
                score_evasions();
            else
                score_captures();
            insertion_sort(cur, endMoves);
            stage = kind;
            break;
        }

        case GoodCaptures:
            while (cur < endMoves) {
                const ScoredMove sm = *cur++;
                if (sm.move == hashMove)
                    continue;
                // The tolerated loss grows with the score: at the default divisor of 16, a score
                // of 6400 allows losing 400, while -1600 demands a gain of 100.
                if (pos.see_at_least(sm.move, -sm.score / Search::Param::OrderGoodCaptureSee))
                    return sm.move;
                *endBad++ = sm;
            }
            endBadCaptures = endBad;
            if (skipQuiets) {
                cur = moves;
                stage = BadMoves;
                break;
            }
            {
                MoveBuffer generated;
                const Move* last = generate_quiets(pos, generated.moves);
                // Quiets overwrite captures already returned, starting right behind the bad ones,
                // which must survive for BadMoves.
                cur = endBad;
                endMoves = fill(cur, generated.moves, last);
                score_quiets();
                // The limit loosens with depth: by default -3357 at depth 1 and -6714 at depth 2.
                partial_insertion_sort(cur, endMoves, -Search::Param::OrderQuietSortDepth * depth);
            }
            stage = Quiets;
            break;

        case Quiets:
            while (cur < endMoves) {
                const ScoredMove sm = *cur++;
                if (sm.move == hashMove)
                    continue;
                // The scan cannot stop at the first low score, because the tail behind the sorted
                // part is in no score order.
                if (sm.score >= -Search::Param::OrderQuietBad)
                    return sm.move;
                *endBad++ = sm;
            }
            cur = moves;
            stage = BadMoves;
            break;

        case BadMoves:
            while (cur < endBad) {
                const Move m = (cur++)->move;
                if (m != hashMove)
                    return m;
            }
            return NoMove;

        case QuiescenceCaptures:
        case Evasions:
            while (cur < endMoves) {
                const Move m = (cur++)->move;
                if (m != hashMove)
                    return m;
            }
            return NoMove;

        case CutoffCaptures:
            while (cur < endMoves) {
                // The exchange is evaluated only when a move is reached, so an early cut-off saves
                // the remaining tests.
                const Move m = (cur++)->move;
                if (m != hashMove && pos.see_at_least(m, threshold))
                    return m;
            }
            return NoMove;

        default:
            return NoMove;
        }
    }
}

void MoveOrderer::drop_quiets() {
    skipQuiets = true;
    // Before Quiets the flag alone is enough, as GoodCaptures then skips generation. Later, both
    // ends are pulled back to the last bad capture, so the Quiets loop ends at once and BadMoves
    // returns only captures.
    if (stage == Quiets || stage == BadMoves)
        endBad = endMoves = endBadCaptures;
}

}  // namespace Brennvik
