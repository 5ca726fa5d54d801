// Core value types of the board: colours, pieces, squares, castling rights,
// the 16-bit move, the score scale and the bound kinds of stored results.
// The numeric values are fixed: tables, hash keys, network features and the
// transposition table are all indexed by them.
#pragma once

#include <cstdint>
#include <string>

namespace Brennvik {

using Bitboard = std::uint64_t;
using Key = std::uint64_t;

// White is 0 and Black is 1, so arithmetic can pick a side: c * 8, 7 * c and 56 * c all vanish for
// White.
enum Color : std::uint8_t { White = 0, Black = 1, ColorCount = 2 };

constexpr Color operator~(Color c) { return Color(c ^ 1); }

// The six real types fit in the low three bits of a piece code. NoPieceType and AllPieces share
// the value 0, so the context decides which is meant.
enum PieceType : int {
    NoPieceType = 0,
    AllPieces = 0,
    Pawn = 1,
    Knight = 2,
    Bishop = 3,
    Rook = 4,
    Queen = 5,
    King = 6,
    PieceTypeCount = 8
};

// Bit 3 holds the colour and bits 0-2 the type, hence BlackPawn = 1 * 8 + 1 = 9. Codes 7, 8, 14
// and 15 are unassigned, but arrays indexed by piece still need all 16 slots.
enum Piece : std::uint8_t {
    NoPiece = 0,
    WhitePawn = 1, WhiteKnight, WhiteBishop, WhiteRook, WhiteQueen, WhiteKing,
    BlackPawn = 9, BlackKnight, BlackBishop, BlackRook, BlackQueen, BlackKing,
    PieceCount = 16
};

// Character of each piece code; FEN parsing, FEN output and the board display use it.
inline constexpr const char PieceChars[] = " PNBRQK  pnbrqk";

// Squares run rank by rank from a1: bits 0-2 are the file, bits 3-5 the rank. NoSquare equals
// SquareCount, so it must never index an array of 64 entries.
enum Square : std::uint8_t {
    SqA1, SqB1, SqC1, SqD1, SqE1, SqF1, SqG1, SqH1,
    SqA2, SqB2, SqC2, SqD2, SqE2, SqF2, SqG2, SqH2,
    SqA3, SqB3, SqC3, SqD3, SqE3, SqF3, SqG3, SqH3,
    SqA4, SqB4, SqC4, SqD4, SqE4, SqF4, SqG4, SqH4,
    SqA5, SqB5, SqC5, SqD5, SqE5, SqF5, SqG5, SqH5,
    SqA6, SqB6, SqC6, SqD6, SqE6, SqF6, SqG6, SqH6,
    SqA7, SqB7, SqC7, SqD7, SqE7, SqF7, SqG7, SqH7,
    SqA8, SqB8, SqC8, SqD8, SqE8, SqF8, SqG8, SqH8,
    NoSquare = 64,
    SquareCount = 64
};

enum File : int { FileA, FileB, FileC, FileD, FileE, FileF, FileG, FileH };
enum Rank : int { Rank1, Rank2, Rank3, Rank4, Rank5, Rank6, Rank7, Rank8 };

// Steps to add to a square index. The board edge is not checked: SqH1 + East gives SqA2.
enum Direction : int {
    North = 8,
    South = -8,
    East = 1,
    West = -1,
    NorthEast = 9,
    NorthWest = 7,
    SouthEast = -7,
    SouthWest = -9
};

// One bit per right, so sets combine with | and a full set fits in 0-15. KingSide is 1 + 4, the
// king-side right of both colours.
enum CastlingRights : int {
    NoCastling = 0,
    WhiteKingSide = 1,
    WhiteQueenSide = 2,
    BlackKingSide = 4,
    BlackQueenSide = 8,
    WhiteCastling = 3,
    BlackCastling = 12,
    KingSide = 5,
    QueenSide = 10,
    AnyCastling = 15,
    CastlingRightCount = 16
};

// The values already sit in bits 14-15, so Move::make adds them without a shift.
enum MoveType : int {
    NormalMove = 0,
    PromotionMove = 1 << 14,
    EnPassantMove = 2 << 14,
    CastlingMove = 3 << 14
};

// BoundExact is BoundUpper | BoundLower, so one bit test accepts an exact result as either bound.
enum Bound : int { BoundNone = 0, BoundUpper = 1, BoundLower = 2, BoundExact = 3 };

using Value = int;
using Depth = int;

inline constexpr Value DrawValue = 0;
inline constexpr Value MateValue = 32000;
inline constexpr Value InfiniteValue = 32001;
// Lies outside the range of +-InfiniteValue. It also passes is_win, so test is_valid_value before
// classifying a score.
inline constexpr Value NoValue = 32002;
inline constexpr int MaxPly = 246;
// Works out to 31754. A mate at any ply up to MaxPly scores at least this much.
inline constexpr Value MateInMaxPly = MateValue - MaxPly;
inline constexpr Value MatedInMaxPly = -MateInMaxPly;
// Tablebase wins start right below the mate band, at 31753, and reach down to 31507, so the two
// bands never overlap.
inline constexpr Value TablebaseWinValue = MateInMaxPly - 1;
inline constexpr Value TablebaseWinInMaxPly = TablebaseWinValue - MaxPly;
inline constexpr Value TablebaseLossInMaxPly = -TablebaseWinInMaxPly;

inline constexpr Value PawnValue = 208;
inline constexpr Value KnightValue = 781;
inline constexpr Value BishopValue = 825;
inline constexpr Value RookValue = 1276;
inline constexpr Value QueenValue = 2538;

// Indexed by piece code; kings and unassigned codes are worth nothing.
inline constexpr Value PieceValues[PieceCount] = {
    0, PawnValue, KnightValue, BishopValue, RookValue, QueenValue, 0, 0,
    0, PawnValue, KnightValue, BishopValue, RookValue, QueenValue, 0, 0};

inline constexpr int MoveListCapacity = 256;

// ---- pieces ---------------------------------------------------------------

constexpr Piece make_piece(Color c, PieceType pt) { return Piece(c * 8 + pt); }
// NoPiece yields White, so an empty square has to be ruled out first.
constexpr Color color_of(Piece p) { return Color(p >> 3); }
constexpr PieceType type_of(Piece p) { return PieceType(p & 7); }

// ---- squares --------------------------------------------------------------

constexpr bool is_ok(Square s) { return s >= SqA1 && s <= SqH8; }
constexpr File file_of(Square s) { return File(s & 7); }
constexpr Rank rank_of(Square s) { return Rank(s >> 3); }
constexpr Square make_square(File f, Rank r) { return Square(r * 8 + f); }
// XOR with 7 mirrors the rank for Black: Rank2 (1) becomes Rank7 (6).
constexpr Rank relative_rank(Color c, Rank r) { return Rank(r ^ (7 * c)); }
constexpr Rank relative_rank(Color c, Square s) { return relative_rank(c, rank_of(s)); }
// XOR with 56 flips the three rank bits and keeps the file: for Black, e2 (12) becomes e7 (52).
constexpr Square relative_square(Color c, Square s) { return Square(s ^ (56 * c)); }
constexpr Square flip_rank(Square s) { return Square(s ^ SqA8); }
constexpr Square flip_file(Square s) { return Square(s ^ SqH1); }
constexpr Direction pawn_push(Color c) { return c == White ? North : South; }

// The result is narrowed to eight bits: SqA1 + South becomes 248, which is_ok rejects. A step that
// wraps from one file edge to the other still passes is_ok.
constexpr Square operator+(Square s, Direction d) { return Square(int(s) + int(d)); }
constexpr Square operator-(Square s, Direction d) { return Square(int(s) - int(d)); }
// Stepping past SqH8 gives NoSquare, which can end a loop over the board.
constexpr Square& operator++(Square& s) { return s = Square(int(s) + 1); }
constexpr Square& operator--(Square& s) { return s = Square(int(s) - 1); }
constexpr Direction operator+(Direction a, Direction b) { return Direction(int(a) + int(b)); }
constexpr Direction operator*(int k, Direction d) { return Direction(k * int(d)); }

inline std::string square_text(Square s) {
    return std::string{char('a' + file_of(s)), char('1' + rank_of(s))};
}

// ---- castling rights ------------------------------------------------------

constexpr CastlingRights operator|(CastlingRights a, CastlingRights b) {
    return CastlingRights(int(a) | int(b));
}
constexpr CastlingRights operator&(CastlingRights a, CastlingRights b) {
    return CastlingRights(int(a) & int(b));
}
// Keeps the rights of one colour: White & KingSide is 3 & 5 = 1, WhiteKingSide.
constexpr CastlingRights operator&(Color c, CastlingRights cr) {
    return CastlingRights((c == White ? WhiteCastling : BlackCastling) & cr);
}
// The mask keeps the complement within the four right bits, so it remains a valid index.
constexpr CastlingRights operator~(CastlingRights cr) { return CastlingRights(~int(cr) & 15); }
constexpr CastlingRights& operator|=(CastlingRights& a, CastlingRights b) { return a = a | b; }
constexpr CastlingRights& operator&=(CastlingRights& a, CastlingRights b) { return a = a & b; }

// ---- moves ----------------------------------------------------------------

// 16 bits: destination (0-5), origin (6-11), promotion piece type minus
// Knight (12-13), move type (14-15). Castling is encoded king-takes-own-rook.
class Move {
public:
    Move() = default;
    constexpr explicit Move(std::uint16_t d) : data(d) {}
    // Leaves the type and promotion bits zero, which is a NormalMove: e2e4 is 12 * 64 + 28 = 796.
    constexpr Move(Square from, Square to) : data(std::uint16_t((from << 6) + to)) {}

    // promo must be Knight to Queen to fit its two bits. The default contributes zero, so other
    // move types compare equal by their raw bits.
    static constexpr Move make(Square from, Square to, MoveType mt, PieceType promo = Knight) {
        return Move(std::uint16_t(mt + ((promo - Knight) << 12) + (from << 6) + to));
    }
    // For a7a8 with a queen: 16384 + (3 << 12) + (48 << 6) + 56 = 31800.
    static constexpr Move promotion(Square from, Square to, PieceType promo) {
        return make(from, to, PromotionMove, promo);
    }
    static constexpr Move en_passant(Square from, Square to) { return make(from, to, EnPassantMove); }
    // to_sq() of the result is the rook's square, not the square where the king lands.
    static constexpr Move castling(Square kingSq, Square rookSq) {
        return make(kingSq, rookSq, CastlingMove);
    }
    static constexpr Move none() { return Move(0); }
    // 65 is b1 to b1: non-zero, so it differs from NoMove and tests true as a bool, yet is_ok()
    // rejects it.
    static constexpr Move null() { return Move(65); }

    [[nodiscard]] constexpr Square from_sq() const { return Square((data >> 6) & 0x3F); }
    [[nodiscard]] constexpr Square to_sq() const { return Square(data & 0x3F); }
    // Ranges over 0-4095 and ignores the promotion piece, so all promotions on the same two
    // squares share one value.
    [[nodiscard]] constexpr int from_to() const { return data & 0xFFF; }
    [[nodiscard]] constexpr MoveType type_of() const { return MoveType(data & (3 << 14)); }
    // Meaningful for promotions alone; other moves made with the default read as Knight.
    [[nodiscard]] constexpr PieceType promotion_type() const {
        return PieceType(((data >> 12) & 3) + Knight);
    }
    [[nodiscard]] constexpr std::uint16_t raw() const { return data; }
    // False for NoMove and NullMove, whose origin equals their destination.
    [[nodiscard]] constexpr bool is_ok() const { return from_sq() != to_sq(); }

    constexpr bool operator==(const Move& m) const { return data == m.data; }
    constexpr bool operator!=(const Move& m) const { return data != m.data; }
    constexpr explicit operator bool() const { return data != 0; }

private:
    std::uint16_t data = 0;
};

inline constexpr Move NoMove = Move::none();
inline constexpr Move NullMove = Move::null();

// ---- scores ---------------------------------------------------------------

constexpr Value mate_score_in(int ply) { return MateValue - ply; }
// Later mates score higher for the losing side: ply 3 gives -31997, ply 5 gives -31995.
constexpr Value mated_score_in(int ply) { return ply - MateValue; }

constexpr bool is_valid_value(Value v) { return v != NoValue; }
// Covers tablebase wins as well as mates.
constexpr bool is_win(Value v) { return v >= TablebaseWinInMaxPly; }
constexpr bool is_loss(Value v) { return v <= TablebaseLossInMaxPly; }
constexpr bool is_decisive(Value v) { return is_win(v) || is_loss(v); }

}  // namespace Brennvik
