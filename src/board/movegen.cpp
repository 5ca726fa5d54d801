/*
 * Writes legal moves directly, without making and testing them: pins, checks and attacked king
 * squares become masks before a move is written. Pawns are shifted as whole sets and other pieces
 * go one at a time; helpers take the end of the list and return the new end. Captures and quiets
 * share out the moves when not in check, and evasions covers check. King moves and castling read
 * an enemy attack map that is built on first use and kept in the position's state. The room left
 * in the caller's array is not checked.
 */
#include "board/movegen.h"

namespace Brennvik {

namespace {

// Rank3 and Rank7 are seen from Us, so for Black they are ranks 6 and 2.
template <Color Us>
struct PawnDirs {
    static constexpr Direction Up = Us == White ? North : South;
    static constexpr Direction Up9 = Us == White ? NorthEast : SouthWest;  // along the a1-h8 diagonal
    static constexpr Direction Up7 = Us == White ? NorthWest : SouthEast;  // along the a8-h1 diagonal
    static constexpr Bitboard Rank3 = Us == White ? Rank3BB : Rank6BB;
    static constexpr Bitboard Rank7 = Us == White ? Rank7BB : Rank2BB;
};

// The origin is recovered by subtraction, so D must be the whole shift that produced targets: for
// White's double push, e4 (28) - 16 = e2 (12).
template <Direction D>
inline Move* emit_pawn_moves(Bitboard targets, Move* list) {
    while (targets) {
        const Square to = pop_lsb(targets);
        *list++ = Move(to - D, to);
    }
    return list;
}

// Promotions from to - D onto each target: queen, rook, bishop, knight, or a part of them.
template <Direction D, bool Queens, bool UnderPromotions>
inline Move* emit_promotions(Bitboard targets, Move* list) {
    while (targets) {
        const Square to = pop_lsb(targets);
        const Square from = to - D;
        if constexpr (Queens) *list++ = Move::promotion(from, to, Queen);
        if constexpr (UnderPromotions) {
            *list++ = Move::promotion(from, to, Rook);
            *list++ = Move::promotion(from, to, Bishop);
            *list++ = Move::promotion(from, to, Knight);
        }
    }
    return list;
}

inline Move* emit_moves(Square from, Bitboard targets, Move* list) {
    while (targets) *list++ = Move(from, pop_lsb(targets));
    return list;
}

// Pawns of the side to move that may move in each way without leaving a pin line.
struct PawnRights {
    Bitboard push, capture9, capture7;
};

// A pinned pawn keeps only the kind of move that stays on the line to its king. With the king on
// e1, a pinned pawn on d2 keeps capture7 (to c3) and loses push and capture9.
template <Color Us>
inline PawnRights pawn_rights(const Position& pos) {
    const Square ksq = pos.king_square(Us);
    const Bitboard pawns = pos.pieces(Us, Pawn);
    const Bitboard free = ~pos.king_blockers(Us);
    return {pawns & (free | file_bb(ksq)), pawns & (free | DiagonalThrough[ksq]),
            pawns & (free | AntiDiagonalThrough[ksq])};
}

// Capturers are found by shifting pawns onto the ep square and stepping back from it, at most one
// from each side. The caller must rule out NoSquare first.
template <Color Us>
inline Move* emit_en_passant(const Position& pos, const PawnRights& rights, Move* list) {
    using D = PawnDirs<Us>;
    const Square ep = pos.ep_square();
    const Bitboard epBB = square_bb(ep);
    Bitboard from = ((shift<D::Up9>(rights.capture9) & epBB) ? square_bb(ep - D::Up9) : 0) |
                    ((shift<D::Up7>(rights.capture7) & epBB) ? square_bb(ep - D::Up7) : 0);
    from &= ~D::Rank7;
    while (from) *list++ = Move::en_passant(pop_lsb(from), ep);
    return list;
}

template <PieceType Pt>
inline Move* emit_piece_moves(const Position& pos, Color us, Bitboard target, Move* list) {
    const Bitboard blockers = pos.king_blockers(us);
    const Bitboard occupied = pos.pieces();
    for (Bitboard b = pos.pieces(us, Pt) & ~blockers; b;) {
        const Square from = pop_lsb(b);
        list = emit_moves(from, attacks_bb<Pt>(from, occupied) & target, list);
    }
    // A pinned knight cannot move, since no jump stays on the pin line, so only the other pieces
    // get a second loop, limited to the line through the king.
    if constexpr (Pt != Knight) {
        const Square ksq = pos.king_square(us);
        for (Bitboard b = pos.pieces(us, Pt) & blockers; b;) {
            const Square from = pop_lsb(b);
            list = emit_moves(from, attacks_bb<Pt>(from, occupied) & target & LineThrough[ksq][from], list);
        }
    }
    return list;
}

inline Move* emit_pieces(const Position& pos, Color us, Bitboard target, Move* list) {
    list = emit_piece_moves<Knight>(pos, us, target, list);
    list = emit_piece_moves<Bishop>(pos, us, target, list);
    list = emit_piece_moves<Rook>(pos, us, target, list);
    return emit_piece_moves<Queen>(pos, us, target, list);
}

// The enemy attack map is only computed when the king has a square to go to.
inline Move* emit_king_moves(const Position& pos, Color us, Bitboard target, Move* list) {
    const Square ksq = pos.king_square(us);
    Bitboard b = EmptyBoardAttacks[King][ksq] & target;
    // The map includes enemy pieces guarded by their own side, so this also stops the king from
    // taking a defended piece.
    if (b) b &= ~pos.enemy_attacks()[AllPieces];
    return emit_moves(ksq, b, list);
}

template <Color Us>
Move* captures(const Position& pos, Move* list) {
    using D = PawnDirs<Us>;
    const Bitboard targets = pos.pieces(~Us);
    const Bitboard emptySquares = ~pos.pieces();
    const PawnRights rights = pawn_rights<Us>(pos);

    if (const Bitboard promoting = pos.pieces(Us, Pawn) & D::Rank7) {
        list = emit_promotions<D::Up9, true, true>(shift<D::Up9>(promoting & rights.capture9) & targets, list);
        list = emit_promotions<D::Up7, true, true>(shift<D::Up7>(promoting & rights.capture7) & targets, list);
        // Among promotions by a push, only the queen belongs here; quiets writes the other three,
        // so the two lists together hold each promotion once.
        list = emit_promotions<D::Up, true, false>(shift<D::Up>(promoting & rights.push) & emptySquares, list);
    }
    const Bitboard others = ~D::Rank7;
    list = emit_pawn_moves<D::Up9>(shift<D::Up9>(rights.capture9 & others) & targets, list);
    list = emit_pawn_moves<D::Up7>(shift<D::Up7>(rights.capture7 & others) & targets, list);
    if (pos.ep_square() != NoSquare) list = emit_en_passant<Us>(pos, rights, list);

    list = emit_pieces(pos, Us, targets, list);
    return emit_king_moves(pos, Us, targets, list);
}

template <Color Us>
Move* quiets(const Position& pos, Move* list) {
    using D = PawnDirs<Us>;
    const Bitboard emptySquares = ~pos.pieces();
    const PawnRights rights = pawn_rights<Us>(pos);

    const Bitboard single = shift<D::Up>(rights.push & ~D::Rank7) & emptySquares;
    list = emit_pawn_moves<D::Up>(single, list);
    // Double pushes continue from single steps that reached the third rank, so both squares are
    // known to be empty.
    list = emit_pawn_moves<2 * D::Up>(shift<D::Up>(single & D::Rank3) & emptySquares, list);
    if (const Bitboard promoting = rights.push & D::Rank7)
        list = emit_promotions<D::Up, false, true>(shift<D::Up>(promoting) & emptySquares, list);

    list = emit_pieces(pos, Us, emptySquares, list);
    list = emit_king_moves(pos, Us, emptySquares, list);

    if (pos.can_castle(Us & AnyCastling)) {
        const Square ksq = pos.king_square(Us);
        for (const CastlingRights cr : {Us & KingSide, Us & QueenSide}) {
            if (!pos.can_castle(cr) || pos.castling_impeded(cr)) continue;
            const Square kingTo = relative_square(Us, cr & KingSide ? SqG1 : SqC1);
            const Square rook = pos.castling_rook(cr);
            // PathTo leaves out the king's own square but includes its goal, which is enough when
            // not in check. A rook that shields its king may not leave: with king c1, rook b1 and
            // an enemy rook on a1, castling would open the rank.
            if ((PathTo[ksq][kingTo] & pos.enemy_attacks()[AllPieces]) || (pos.king_blockers(Us) & square_bb(rook)))
                continue;
            *list++ = Move::castling(ksq, rook);
        }
    }
    return list;
}

template <Color Us>
Move* evasions(const Position& pos, Move* list) {
    using D = PawnDirs<Us>;
    const Bitboard checkers = pos.checkers();

    // Against two checkers no single capture or block helps, so only king moves are written.
    if (is_single(checkers)) {
        const Square ksq = pos.king_square(Us);
        const Square checker = lsb(checkers);
        // The squares that end the check: those between king and checker plus the checker's own.
        // For a knight or pawn only the last remains.
        const Bitboard target = PathTo[ksq][checker];
        const Bitboard emptySquares = ~pos.pieces();
        const PawnRights rights = pawn_rights<Us>(pos);

        // This set stays unfiltered because a double push may pass over a square that blocks
        // nothing: with king a4 and checker h4, d2-d3 does not help but d2-d4 does.
        const Bitboard single = shift<D::Up>(rights.push & ~D::Rank7) & emptySquares;
        list = emit_pawn_moves<D::Up>(single & target, list);
        list = emit_pawn_moves<2 * D::Up>(shift<D::Up>(single & D::Rank3) & emptySquares & target, list);

        const Bitboard checkerBB = square_bb(checker);
        if (const Bitboard promoting = pos.pieces(Us, Pawn) & D::Rank7) {
            list = emit_promotions<D::Up9, true, true>(shift<D::Up9>(promoting & rights.capture9) & checkerBB, list);
            list = emit_promotions<D::Up7, true, true>(shift<D::Up7>(promoting & rights.capture7) & checkerBB, list);
            list = emit_promotions<D::Up, true, true>(shift<D::Up>(promoting & rights.push) & emptySquares & target,
                                                      list);
        }
        list = emit_pawn_moves<D::Up9>(shift<D::Up9>(rights.capture9 & ~D::Rank7) & checkerBB, list);
        list = emit_pawn_moves<D::Up7>(shift<D::Up7>(rights.capture7 & ~D::Rank7) & checkerBB, list);

        // Capturing en passant cannot end a check discovered through the square the
        // pawn came from.
        if (pos.ep_square() != NoSquare && !(target & square_bb(pos.ep_square() + D::Up)))
            list = emit_en_passant<Us>(pos, rights, list);

        list = emit_pieces(pos, Us, target, list);
    }
    return emit_king_moves(pos, Us, ~pos.pieces(Us), list);
}

}  // namespace

// The colour is settled once here, so directions and ranks inside the generators are compile-time
// constants.
Move* generate_captures(const Position& pos, Move* list) {
    return pos.side_to_move() == White ? captures<White>(pos, list) : captures<Black>(pos, list);
}

Move* generate_quiets(const Position& pos, Move* list) {
    return pos.side_to_move() == White ? quiets<White>(pos, list) : quiets<Black>(pos, list);
}

Move* generate_evasions(const Position& pos, Move* list) {
    return pos.side_to_move() == White ? evasions<White>(pos, list) : evasions<Black>(pos, list);
}

Move* generate_legal(const Position& pos, Move* list) {
    if (pos.checkers()) return generate_evasions(pos, list);
    // Quiets continue where the captures ended; the two sets do not overlap.
    return generate_quiets(pos, generate_captures(pos, list));
}

void compute_enemy_attacks(const Position& pos) {
    const Color us = pos.side_to_move(), them = ~us;
    // The king is lifted off so that sliders see through it. With the king on e4 and an enemy rook
    // on e8, e3 then counts as attacked and the king cannot retreat along the line of check.
    const Bitboard occupied = pos.pieces() ^ pos.pieces(us, King);
    Bitboard* map = pos.state()->enemyAttacks;

    map[Pawn] = pawn_attacks_bb(them, pos.pieces(them, Pawn));
    map[Knight] = map[Bishop] = map[Rook] = map[Queen] = 0;
    for (Bitboard b = pos.pieces(them, Knight); b;) map[Knight] |= EmptyBoardAttacks[Knight][pop_lsb(b)];
    for (Bitboard b = pos.pieces(them, Bishop); b;) map[Bishop] |= attacks_bb<Bishop>(pop_lsb(b), occupied);
    for (Bitboard b = pos.pieces(them, Rook); b;) map[Rook] |= attacks_bb<Rook>(pop_lsb(b), occupied);
    for (Bitboard b = pos.pieces(them, Queen); b;) map[Queen] |= attacks_bb<Queen>(pop_lsb(b), occupied);
    map[King] = EmptyBoardAttacks[King][pos.king_square(them)];
    map[AllPieces] = map[Pawn] | map[Knight] | map[Bishop] | map[Rook] | map[Queen] | map[King];
}

const Bitboard* Position::enemy_attacks() const {
    // Zero marks a map not yet computed. A finished union is never zero, as even a cornered king
    // attacks three squares. A state for a new position must start with this entry at zero, or an
    // old map would be reused.
    if (!st->enemyAttacks[AllPieces]) compute_enemy_attacks(*this);
    return st->enemyAttacks;
}

}  // namespace Brennvik
