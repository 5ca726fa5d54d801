// The board: piece placement, per-ply state records, hashing, setting from FEN,
// making and unmaking moves with threat recording, and the move tests the search
// asks without making a move.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "board/bitboard.h"
#include "board/types.h"

namespace Brennvik {

namespace Search {
class Searcher;
}

inline constexpr std::string_view StartFEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// ---- hash keys --------------------------------------------------------------

extern Key pieceSquareKeys[PieceCount][SquareCount];
extern Key enPassantKeys[8];
extern Key castlingKeys[CastlingRightCount];
extern Key sideKey;
extern Key noPawnsKey;

// Fills the Zobrist keys from the fixed generator; run after init_bitboards().
void init_zobrist();

// ---- threat changes ---------------------------------------------------------

// One change of the threat relation: bits 0-7 attacker square, 8-15 threatened
// square, 16-19 threatened piece, 20-23 attacking piece, 31 set when the threat arises.
struct ThreatChange {
    std::uint32_t data;

    static constexpr ThreatChange make(Square attackerSq, Piece attacker, Square targetSq, Piece target,
                                       bool arises) {
        return {std::uint32_t(attackerSq) | std::uint32_t(targetSq) << 8 | std::uint32_t(target) << 16 |
                std::uint32_t(attacker) << 20 | std::uint32_t(arises) << 31};
    }
    [[nodiscard]] constexpr Square attacker_square() const { return Square(data & 0xFF); }
    [[nodiscard]] constexpr Square target_square() const { return Square((data >> 8) & 0xFF); }
    [[nodiscard]] constexpr Piece target_piece() const { return Piece((data >> 16) & 0xF); }
    [[nodiscard]] constexpr Piece attacker_piece() const { return Piece((data >> 20) & 0xF); }
    [[nodiscard]] constexpr bool arises() const { return data >> 31; }
    constexpr bool operator==(const ThreatChange&) const = default;
};
static_assert(sizeof(ThreatChange) == 4);

// Room for the threat changes of one move. The largest possible count is 86 (a
// capture: 34 entries for the mover leaving its square, 26 for the captured piece,
// 26 for the arriving piece, since every square has at most eight sliders, eight
// knights and two pawns looking at it), so the list cannot overflow and the
// recording carries no run-time guard.
inline constexpr int MaxThreatChanges = 96;

// What one move changed on the board, read by the network update.
struct BoardDelta {
    Piece piece;          // the moving piece (the king when castling, the pawn when promoting)
    Square from;
    Square to;            // the king's destination when castling, NoSquare when promoting
    Square removeSquare;  // captured piece's square, or the castling rook's origin
    Square addSquare;     // promotion square, or the castling rook's destination
    Piece removedPiece;
    Piece addedPiece;
    std::uint8_t alignment;
    ThreatChange threatChanges[MaxThreatChanges];
    std::uint64_t threatCount;
    Bitboard pawnsBefore[ColorCount];
    Bitboard pawnsAfter[ColorCount];

    void push(ThreatChange c) { threatChanges[threatCount++] = c; }
};

// ---- state records ----------------------------------------------------------

struct StateInfo {
    // Copied from the previous state when a move is made.
    Key materialKey;
    Key pawnKey;
    Key minorPieceKey;
    Key nonPawnKey[ColorCount];
    Value nonPawnMaterial[ColorCount];
    int castlingRights;
    int rule50;
    int pliesSinceNull;
    Square enPassantSquare;

    // Recomputed for every move.
    Key key;
    Bitboard checkers;
    StateInfo* previous;
    Bitboard kingBlockers[ColorCount];
    Bitboard pinners[ColorCount];
    Bitboard checkingSquares[PieceTypeCount];
    Bitboard enemyAttacks[PieceTypeCount];
    Piece capturedPiece;
    int repetition;
};

class PositionSetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- position ---------------------------------------------------------------

class Position {
public:
    Position() = default;

    // Setting up. Neither throws; a rejected text returns the reason.
    std::optional<PositionSetError> set(std::string_view fen, bool isChess960, StateInfo* si);
    // Material code such as "KRPvKR": the strong side plays colour c.
    std::optional<PositionSetError> set(std::string_view code, Color c, StateInfo* si);

    // Text forms.
    [[nodiscard]] std::string fen() const;
    std::optional<PositionSetError> flip();
    // The board picture with the FEN, the key and the checkers (the "d"
    // command adds the tablebase results).
    [[nodiscard]] std::string display() const;

    // Board access.
    [[nodiscard]] Piece piece_on(Square s) const { return board[s]; }
    [[nodiscard]] bool empty(Square s) const { return board[s] == NoPiece; }
    [[nodiscard]] Piece moved_piece(Move m) const { return board[m.from_sq()]; }
    [[nodiscard]] Bitboard pieces() const { return piecesByType[AllPieces]; }
    [[nodiscard]] Bitboard pieces(PieceType pt) const { return piecesByType[pt]; }
    [[nodiscard]] Bitboard pieces(PieceType a, PieceType b) const { return piecesByType[a] | piecesByType[b]; }
    [[nodiscard]] Bitboard pieces(Color c) const { return piecesByColor[c]; }
    [[nodiscard]] Bitboard pieces(Color c, PieceType pt) const { return piecesByColor[c] & piecesByType[pt]; }
    [[nodiscard]] Bitboard pieces(Color c, PieceType a, PieceType b) const {
        return piecesByColor[c] & (piecesByType[a] | piecesByType[b]);
    }
    [[nodiscard]] int count(Piece p) const { return pieceCount[p]; }
    [[nodiscard]] int count(Color c, PieceType pt) const { return pieceCount[make_piece(c, pt)]; }
    [[nodiscard]] int count_all(Color c) const { return pieceCount[c * 8]; }
    [[nodiscard]] Square king_square(Color c) const { return lsb(pieces(c, King)); }

    [[nodiscard]] Color side_to_move() const { return sideToMove; }
    [[nodiscard]] Square ep_square() const { return st->enPassantSquare; }
    [[nodiscard]] int castling_rights() const { return st->castlingRights; }
    [[nodiscard]] bool can_castle(CastlingRights cr) const { return st->castlingRights & cr; }
    [[nodiscard]] Square castling_rook(CastlingRights cr) const { return castlingRook[cr]; }
    [[nodiscard]] Bitboard castling_path(CastlingRights cr) const { return castlingPath[cr]; }
    [[nodiscard]] bool castling_impeded(CastlingRights cr) const { return castlingPath[cr] & pieces(); }

    [[nodiscard]] Bitboard checkers() const { return st->checkers; }
    [[nodiscard]] Bitboard king_blockers(Color c) const { return st->kingBlockers[c]; }
    [[nodiscard]] Bitboard pinners(Color c) const { return st->pinners[c]; }
    [[nodiscard]] Bitboard checking_squares(PieceType pt) const { return st->checkingSquares[pt]; }
    // The attack map of the side not to move, computed on first use in this state.
    const Bitboard* enemy_attacks() const;

    [[nodiscard]] int rule50() const { return st->rule50; }
    [[nodiscard]] int game_ply() const { return gamePly; }
    [[nodiscard]] bool is_chess960() const { return chess960; }
    [[nodiscard]] Key key() const;
    [[nodiscard]] Key raw_key() const { return st->key; }
    [[nodiscard]] Key material_key() const { return st->materialKey; }
    [[nodiscard]] Key pawn_key() const { return st->pawnKey; }
    [[nodiscard]] Key minor_piece_key() const { return st->minorPieceKey; }
    [[nodiscard]] Key non_pawn_key(Color c) const { return st->nonPawnKey[c]; }
    [[nodiscard]] Value non_pawn_material(Color c) const { return st->nonPawnMaterial[c]; }
    [[nodiscard]] Value non_pawn_material() const { return st->nonPawnMaterial[White] + st->nonPawnMaterial[Black]; }
    [[nodiscard]] Piece captured_piece() const { return st->capturedPiece; }
    [[nodiscard]] StateInfo* state() const { return st; }
    [[nodiscard]] BoardDelta& board_delta() { return boardDelta; }
    [[nodiscard]] bool capture(Move m) const {
        return (!empty(m.to_sq()) && m.type_of() != CastlingMove) || m.type_of() == EnPassantMove;
    }

    // All pieces of both colours attacking s when the squares of `occupied` are occupied.
    [[nodiscard]] Bitboard square_attackers(Square s, Bitboard occupied) const;
    [[nodiscard]] Bitboard square_attackers(Square s) const { return square_attackers(s, pieces()); }

    // Board changes; with a delta they record the threat changes they cause.
    void place_piece(Piece pc, Square s, BoardDelta* delta = nullptr);
    void lift_piece(Square s, BoardDelta* delta = nullptr);
    // `unseen` (a capture's destination) leaves out the threats that a piece
    // there gains or loses, as slider or as target, through s.
    void record_threats(Piece pc, bool arises, Square s, BoardDelta& delta, Bitboard mask,
                        Square unseen = NoSquare) const;

    // Making moves. The gives-check flag must equal move_gives_check(m).
    void make_move(Move m, StateInfo& newSt, bool givesCheck, BoardDelta& delta,
                   const Search::Searcher* context = nullptr);
    void make_move(Move m, StateInfo& newSt);
    void unmake_move(Move m);
    void make_null_move(StateInfo& newSt);
    void unmake_null_move();

    // Questions about a move or the current state.
    [[nodiscard]] bool is_legal_move(Move m) const;
    [[nodiscard]] bool move_gives_check(Move m) const;
    [[nodiscard]] bool see_at_least(Move m, Value threshold) const;
    [[nodiscard]] bool is_draw(int ply) const;
    [[nodiscard]] bool has_upcoming_cycle(int ply) const;

    void refresh_check_info() const;

private:
    void clear();
    void grant_castling(Color c, Square kingSq, Square rookSq);
    void compute_state();
    bool en_passant_possible(Square ep) const;
    void move_piece(Square from, Square to);
    void capture_on(Square from, Square to, Piece arriving, BoardDelta& delta);
    void record_on_piece(Piece pc, bool arises, Square s, BoardDelta& delta, Bitboard unseen = 0) const;

    Piece board[SquareCount];
    Bitboard piecesByType[PieceTypeCount];
    Bitboard piecesByColor[ColorCount];
    int pieceCount[PieceCount];
    int castlingMaskBySquare[SquareCount];
    Square castlingRook[CastlingRightCount];
    Bitboard castlingPath[CastlingRightCount];
    StateInfo* st;
    int gamePly;
    Color sideToMove;
    bool chess960;
    BoardDelta boardDelta;
};

// Threat relation: which piece types a piece type threatens.
namespace Detail {
inline constexpr Bitboard type_mask(std::initializer_list<PieceType> types) {
    Bitboard b = 0;
    for (PieceType t : types) b |= Bitboard(1) << t;
    return b;
}
}  // namespace Detail

inline constexpr Bitboard ThreatenedTypes[PieceTypeCount] = {
    0,
    Detail::type_mask({Knight, Rook}),
    Detail::type_mask({Pawn, Knight, Bishop, Rook, Queen}),
    Detail::type_mask({Pawn, Knight, Bishop, Rook}),
    Detail::type_mask({Pawn, Knight, Bishop, Rook}),
    Detail::type_mask({Pawn, Knight, Bishop, Rook, Queen}),
    0,
    0};

constexpr bool threatens(PieceType attacker, PieceType target) { return ThreatenedTypes[attacker] >> target & 1; }

// ---- repetition tables --------------------------------------------------------

extern Key CuckooKeys[8192];
extern Move CuckooMoves[8192];

constexpr int cuckoo_h1(Key k) { return int(k & 0x1FFF); }
constexpr int cuckoo_h2(Key k) { return int((k >> 16) & 0x1FFF); }

// Fills the cuckoo tables; run after init_zobrist().
void init_cuckoo();

}  // namespace Brennvik
