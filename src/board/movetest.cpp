// Questions about a move or the current state that the search asks without
// making the move: legality, checks, static exchange, draws and cycles.
#include <algorithm>
#include <cstring>
#include <utility>

#include "board/movegen.h"
#include "board/position.h"

namespace Brennvik {

Key CuckooKeys[8192];
Move CuckooMoves[8192];

// Fills a cuckoo hash table with the key change of each non-pawn move on an empty board; pawns are
// left out because they cannot move back. The key is the same in both directions, so s1 < s2
// stores a pair once, giving 3668 entries in 8192 slots.
void init_cuckoo() {
    std::memset(CuckooKeys, 0, sizeof(CuckooKeys));
    for (Move& m : CuckooMoves) m = NoMove;

    for (Piece pc : {WhiteKnight, WhiteBishop, WhiteRook, WhiteQueen, WhiteKing, BlackKnight, BlackBishop, BlackRook,
                     BlackQueen, BlackKing})
        for (int s1 = 0; s1 < 64; ++s1)
            for (int s2 = s1 + 1; s2 < 64; ++s2) {
                if (!(EmptyBoardAttacks[type_of(pc)][s1] & square_bb(Square(s2)))) continue;
                Move move{Square(s1), Square(s2)};
                Key key = pieceSquareKeys[pc][s1] ^ pieceSquareKeys[pc][s2] ^ sideKey;
                int i = cuckoo_h1(key);
                // Each pass drops the held entry into slot i and picks up the one found there,
                // which then goes to its other slot, until an empty slot turns up. Whether this
                // ends depends on the keys and both hash functions, so changing them needs a
                // check.
                while (true) {
                    std::swap(CuckooKeys[i], key);
                    std::swap(CuckooMoves[i], move);
                    if (move == NoMove) break;
                    i = i == cuckoo_h1(key) ? cuckoo_h2(key) : cuckoo_h1(key);
                }
            }
}

bool Position::is_legal_move(Move m) const {
    const Color us = sideToMove;
    const Square from = m.from_sq(), to = m.to_sq();

    if (m.type_of() != NormalMove) return MoveList(*this).contains(m);
    // A promotion piece on a move that does not promote is no move the generator makes.
    if (m.raw() & 0x3000) return false;

    const Piece pc = board[from];
    if (pc == NoPiece || color_of(pc) != us || (pieces(us) & square_bb(to))) return false;

    const Bitboard toBB = square_bb(to);
    if (type_of(pc) == Pawn) {
        if (toBB & (Rank1BB | Rank8BB)) return false;
        const Square ahead = from + pawn_push(us);
        const bool capture = pawn_attacks_from(us, from) & pieces(~us) & toBB;
        const bool push = ahead == to && empty(to);
        const bool doublePush = relative_rank(us, from) == Rank2 && to == ahead + pawn_push(us) && empty(ahead) &&
                                empty(to);
        if (!capture && !push && !doublePush) return false;
    } else {
        if (!(attacks_bb(type_of(pc), from, pieces()) & toBB)) return false;
        // The map is built with the king lifted off, so this also refuses a retreat along the line
        // of check, and the check test below is not needed.
        if (type_of(pc) == King) return !(enemy_attacks()[AllPieces] & toBB);
    }

    if (const Bitboard check = checkers()) {
        if (more_than_one(check)) return false;
        if (!(PathTo[king_square(us)][lsb(check)] & toBB)) return false;
    }
    // A pinned piece must stay on the line through its king. LineThrough is empty for a knight's
    // jump, so a pinned knight is refused.
    return !(king_blockers(us) & square_bb(from)) || (LineThrough[from][to] & pieces(us, King));
}

bool Position::move_gives_check(Move m) const {
    const Color us = sideToMove;
    const Square from = m.from_sq(), to = m.to_sq();
    const Square theirKing = king_square(~us);

    if (checking_squares(type_of(board[from])) & square_bb(to)) return true;

    if (king_blockers(~us) & square_bb(from))
        return !(LineThrough[from][to] & square_bb(theirKing)) || m.type_of() == CastlingMove;

    switch (m.type_of()) {
    case NormalMove: return false;
    case PromotionMove:
        // The origin is emptied so the new piece sees through it: after e7-e8=Q a king on e5 is in
        // check if e6 is empty.
        return attacks_bb(m.promotion_type(), to, pieces() ^ square_bb(from)) & square_bb(theirKing);
    case CastlingMove:
        return checking_squares(Rook) & square_bb(relative_square(us, from < to ? SqF1 : SqD1));
    default: {  // en passant
        // Two squares empty at once, e5 and d5 after e5xd6, and either may open a line, so sliders
        // are sought outwards from their king.
        const Square capturedSq = make_square(file_of(to), rank_of(from));
        const Bitboard occupied = (pieces() ^ square_bb(from) ^ square_bb(capturedSq)) | square_bb(to);
        const SliderAttacks sa = slider_attacks(theirKing, occupied);
        return (sa.rook & pieces(us, Queen, Rook)) | (sa.bishop & pieces(us, Queen, Bishop));
    }
    }
}

bool Position::see_at_least(Move m, Value threshold) const {
    if (m.type_of() != NormalMove) return threshold <= 0;

    const Square from = m.from_sq(), to = m.to_sq();
    // First the gain over threshold if nothing recaptures: when that falls short, nothing later
    // can help. Then the mover is counted as lost for nothing; if the threshold still holds, no
    // exchange needs playing out.
    int swap = PieceValues[board[to]] - threshold;
    if (swap < 0) return false;
    swap = PieceValues[board[from]] - swap;
    if (swap <= 0) return true;

    Bitboard occupied = pieces() ^ square_bb(from) ^ square_bb(to);
    Color stm = sideToMove;
    Bitboard attackers = square_attackers(to, occupied) & occupied;
    int res = 1;

    // The sides capture in turn, cheapest piece first. res is 1 while the threshold is met and
    // also serves as the bound: the opponent must come out at least 1 ahead, the moving side needs
    // only 0. For a knight taking a guarded pawn at threshold 0, the pawn's recapture leaves swap
    // = 2 * PawnValue - KnightValue, and a negative result ends the loop with res 0.
    while (true) {
        stm = ~stm;
        attackers &= occupied;
        Bitboard stmAttackers = attackers & pieces(stm);
        if (!stmAttackers) break;

        // Pinned pieces may not take part while their pinner is still on the board.
        if (pinners(~stm) & occupied) {
            stmAttackers &= ~king_blockers(stm);
            if (!stmAttackers) break;
        }
        res ^= 1;

        Bitboard b;
        if ((b = stmAttackers & pieces(Pawn))) {
            if ((swap = PawnValue - swap) < res) break;
            occupied ^= square_bb(lsb(b));
            attackers |= attacks_bb<Bishop>(to, occupied) & pieces(Bishop, Queen);
        } else if ((b = stmAttackers & pieces(Knight))) {
            // A knight stands on no line to the target, so its removal uncovers no slider, unlike
            // the other captures.
            if ((swap = KnightValue - swap) < res) break;
            occupied ^= square_bb(lsb(b));
        } else if ((b = stmAttackers & pieces(Bishop))) {
            if ((swap = BishopValue - swap) < res) break;
            occupied ^= square_bb(lsb(b));
            attackers |= attacks_bb<Bishop>(to, occupied) & pieces(Bishop, Queen);
        } else if ((b = stmAttackers & pieces(Rook))) {
            if ((swap = RookValue - swap) < res) break;
            occupied ^= square_bb(lsb(b));
            attackers |= attacks_bb<Rook>(to, occupied) & pieces(Rook, Queen);
        } else if ((b = stmAttackers & pieces(Queen))) {
            swap = QueenValue - swap;
            occupied ^= square_bb(lsb(b));
            const SliderAttacks sa = slider_attacks(to, occupied);
            attackers |= (sa.bishop & pieces(Bishop, Queen)) | (sa.rook & pieces(Rook, Queen));
        } else {
            // The king may capture last only if the other side has nothing left to recapture.
            return (attackers & ~pieces(stm)) ? res ^ 1 : res;
        }
    }
    return res;
}

bool Position::is_draw(int ply) const {
    // Checkmate takes precedence over the move-count draw, so a side in check must still have a
    // legal move.
    if (st->rule50 > 99 && (!checkers() || !MoveList(*this).empty())) return true;
    return st->repetition && st->repetition < ply;
}

// Asks whether one move by the side to move could restore an earlier position. That position has
// the other side to move, so only odd distances from 3 are tried, within the reach of both
// counters.
bool Position::has_upcoming_cycle(int ply) const {
    const int end = std::min(st->rule50, st->pliesSinceNull);
    if (end < 3) return false;

    const Key original = st->key;
    const StateInfo* p = st->previous;
    Key other = original ^ p->key ^ sideKey;

    for (int i = 3; i <= end; i += 2) {
        const StateInfo* q = p->previous;
        p = q->previous;
        // Gathers the key changes of the opponent's moves alone. At zero its pieces stand as they
        // did then, and the remaining difference comes from the side to move.
        other ^= q->key ^ p->key ^ sideKey;
        if (other) continue;

        const Key moveKey = original ^ p->key;
        int slot = cuckoo_h1(moveKey);
        if (CuckooKeys[slot] != moveKey) {
            slot = cuckoo_h2(moveKey);
            if (CuckooKeys[slot] != moveKey) continue;
        }
        const Move move = CuckooMoves[slot];
        const Square s1 = move.from_sq(), s2 = move.to_sq();
        // PathTo includes s2, where the moving piece may stand, so that bit is removed and only
        // the squares in between must be empty.
        if ((PathTo[s1][s2] ^ square_bb(s2)) & pieces()) continue;

        if (ply > i || p->repetition) return true;
    }
    return false;
}

}  // namespace Brennvik
