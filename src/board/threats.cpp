// Recording of threat changes: which (attacker, threatened) pairs arise or end
// when a piece is placed, removed or moved. The network's threat features are
// updated from these entries, so the recording must be exact.
#include "board/position.h"

namespace Brennvik {

namespace {

// Squares of pieces that pc on s threatens, given the slider attacks from s.
inline Bitboard threat_targets(const Position& pos, Piece pc, Square s, const SliderAttacks& sa) {
    const Bitboard minorsRooksPawns = pos.pieces(Pawn, Knight) | pos.pieces(Bishop, Rook);
    switch (type_of(pc)) {
    case Pawn: return pawn_attacks_from(color_of(pc), s) & pos.pieces(Knight, Rook);
    case Knight: return EmptyBoardAttacks[Knight][s] & (pos.pieces() ^ pos.pieces(King));
    case Bishop: return sa.bishop & minorsRooksPawns;
    case Rook: return sa.rook & minorsRooksPawns;
    case Queen: return (sa.bishop | sa.rook) & (pos.pieces() ^ pos.pieces(King));
    default: return 0;
    }
}

// Pawns that attack s, of either colour.
inline Bitboard pawn_attackers(const Position& pos, Square s) {
    return (pawn_attacks_from(Black, s) & pos.pieces(White, Pawn)) |
           (pawn_attacks_from(White, s) & pos.pieces(Black, Pawn));
}

}  // namespace

void Position::record_threats(Piece pc, bool arises, Square s, BoardDelta& delta, Bitboard mask,
                              Square unseen) const {
    const PieceType pt = type_of(pc);
    const Bitboard occupied = pieces();
    const SliderAttacks sa = slider_attacks(s, occupied);
    const Bitboard lines = sa.bishop | sa.rook;
    const Bitboard nonKings = occupied ^ pieces(King);
    const Bitboard sliders = (sa.bishop & pieces(Bishop, Queen)) | (sa.rook & pieces(Rook, Queen));

    if (pt != King)
        for (Bitboard b = threat_targets(*this, pc, s, sa); b;) {
            const Square target = pop_lsb(b);
            delta.push(ThreatChange::make(s, pc, target, board[target], arises));
        }

    for (Bitboard b = sliders; b;) {
        const Square x = pop_lsb(b);
        const Piece slider = board[x];
        const bool sliderIsQueen = type_of(slider) == Queen;

        // The piece on s hides (or, when removed, reveals) the slider's threat on the
        // first piece behind it. A piece moving along that very ray changes nothing.
        const Bitboard ray = RayBeyond[s][x];
        const Bitboard behind = lines & ray & nonKings;
        if (behind && (mask & ~ray)) {
            const Square y = lsb(behind);
            if ((type_of(board[y]) != Queen || sliderIsQueen) && y != unseen && x != unseen)
                delta.push(ThreatChange::make(x, slider, y, board[y], !arises));
        }
        if (pt != King && (pt != Queen || sliderIsQueen)) delta.push(ThreatChange::make(x, slider, s, pc, arises));
    }

    if (pt == King) return;

    Bitboard others = EmptyBoardAttacks[Knight][s] & pieces(Knight);
    if (pt == Knight || pt == Rook) others |= pawn_attackers(*this, s);
    for (Bitboard b = others; b;) {
        const Square a = pop_lsb(b);
        delta.push(ThreatChange::make(a, board[a], s, pc, arises));
    }
}

// Threats by and on pc standing on s, without the x-ray part: used for the square
// of a capture, which stays occupied so that no line through it changes.
// Attackers and targets on `unseen` are left out.
void Position::record_on_piece(Piece pc, bool arises, Square s, BoardDelta& delta, Bitboard unseen) const {
    const PieceType pt = type_of(pc);
    if (pt == King) return;

    const SliderAttacks sa = slider_attacks(s, pieces());
    for (Bitboard b = threat_targets(*this, pc, s, sa) & ~unseen; b;) {
        const Square target = pop_lsb(b);
        delta.push(ThreatChange::make(s, pc, target, board[target], arises));
    }

    Bitboard attackers = pt == Queen ? (sa.bishop | sa.rook) & pieces(Queen)
                                     : (sa.bishop & pieces(Bishop, Queen)) | (sa.rook & pieces(Rook, Queen));
    attackers |= EmptyBoardAttacks[Knight][s] & pieces(Knight);
    if (pt == Knight || pt == Rook) attackers |= pawn_attackers(*this, s);
    for (Bitboard b = attackers & ~unseen; b;) {
        const Square a = pop_lsb(b);
        delta.push(ThreatChange::make(a, board[a], s, pc, arises));
    }
}

// Threats along the line through `from` and `to` would be recorded twice over:
// a slider behind `from` gains its threat on the victim when the mover leaves
// and loses it when the victim goes, and a sliding victim gains and loses its
// threat on the first piece behind `from` the same way. The two of each pair
// cancel, so neither is recorded. Nothing stands between `from` and `to`
// (sliders move over empty squares, pawns and kings capture next to them,
// knights never along a line), so the pieces concerned are exactly those on
// the ray from `to` through `from`.
void Position::capture_on(Square from, Square to, Piece arriving, BoardDelta& delta) {
    record_threats(board[from], false, from, delta, ~Bitboard(0), to);
    lift_piece(from);

    const Piece victim = board[to];
    lift_piece(to);
    record_on_piece(victim, false, to, delta, RayBeyond[from][to]);

    place_piece(arriving, to);
    record_on_piece(arriving, true, to, delta);
}

}  // namespace Brennvik
