// Square sets, attack tables and the vectorised slider routine.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <utility>

#include "board/types.h"

namespace Brennvik {

inline constexpr Bitboard FileABB = 0x0101010101010101ULL;
inline constexpr Bitboard FileBBB = FileABB << 1;
inline constexpr Bitboard FileGBB = FileABB << 6;
inline constexpr Bitboard FileHBB = FileABB << 7;
inline constexpr Bitboard Rank1BB = 0xFFULL;
inline constexpr Bitboard Rank2BB = Rank1BB << 8;
inline constexpr Bitboard Rank3BB = Rank1BB << 16;
inline constexpr Bitboard Rank4BB = Rank1BB << 24;
inline constexpr Bitboard Rank5BB = Rank1BB << 32;
inline constexpr Bitboard Rank6BB = Rank1BB << 40;
inline constexpr Bitboard Rank7BB = Rank1BB << 48;
inline constexpr Bitboard Rank8BB = Rank1BB << 56;

constexpr Bitboard square_bb(Square s) { return Bitboard(1) << s; }
constexpr Bitboard file_bb(File f) { return FileABB << f; }
constexpr Bitboard file_bb(Square s) { return file_bb(file_of(s)); }
constexpr Bitboard rank_bb(Rank r) { return Rank1BB << (8 * r); }
constexpr Bitboard rank_bb(Square s) { return rank_bb(rank_of(s)); }

constexpr int popcount(Bitboard b) { return std::popcount(b); }
// Both need a non-empty set (the compiler may rely on it).
constexpr Square lsb(Bitboard b) { return Square(__builtin_ctzll(b)); }
constexpr Square msb(Bitboard b) { return Square(63 ^ __builtin_clzll(b)); }
constexpr Square pop_lsb(Bitboard& b) {
    const Square s = lsb(b);
    b &= b - 1;
    return s;
}
constexpr bool more_than_one(Bitboard b) { return (b & (b - 1)) != 0; }
constexpr bool is_single(Bitboard b) { return b != 0 && !more_than_one(b); }

// Shift a whole set by a direction, dropping squares that would wrap around a board edge.
template <Direction D>
constexpr Bitboard shift(Bitboard b) {
    if constexpr (D == North) return b << 8;
    else if constexpr (D == South) return b >> 8;
    else if constexpr (D == 2 * North) return b << 16;
    else if constexpr (D == 2 * South) return b >> 16;
    else if constexpr (D == East) return (b & ~FileHBB) << 1;
    else if constexpr (D == West) return (b & ~FileABB) >> 1;
    else if constexpr (D == NorthEast) return (b & ~FileHBB) << 9;
    else if constexpr (D == NorthWest) return (b & ~FileABB) << 7;
    else if constexpr (D == SouthEast) return (b & ~FileHBB) >> 7;
    else if constexpr (D == SouthWest) return (b & ~FileABB) >> 9;
    else return 0;
}

// Squares attacked by a whole set of pawns of one colour.
template <Color C>
constexpr Bitboard pawn_attacks_bb(Bitboard b) {
    return C == White ? shift<NorthEast>(b) | shift<NorthWest>(b)
                      : shift<SouthEast>(b) | shift<SouthWest>(b);
}
constexpr Bitboard pawn_attacks_bb(Color c, Bitboard b) {
    return c == White ? pawn_attacks_bb<White>(b) : pawn_attacks_bb<Black>(b);
}

namespace Detail {

constexpr Bitboard step_bb(Square s, int df, int dr) {
    const int f = file_of(s) + df, r = rank_of(s) + dr;
    return (f >= 0 && f < 8 && r >= 0 && r < 8) ? square_bb(make_square(File(f), Rank(r))) : 0;
}

// Ray walk used to build the constant tables (and by the tests as the reference).
constexpr Bitboard ray_walk(Square s, Bitboard occupied, const int (*dirs)[2], int count) {
    Bitboard attacks = 0;
    for (int i = 0; i < count; ++i) {
        int f = file_of(s), r = rank_of(s);
        while (true) {
            f += dirs[i][0];
            r += dirs[i][1];
            if (f < 0 || f > 7 || r < 0 || r > 7) break;
            const Bitboard b = square_bb(make_square(File(f), Rank(r)));
            attacks |= b;
            if (occupied & b) break;
        }
    }
    return attacks;
}

inline constexpr int BishopDirs[4][2] = {{1, 1}, {-1, 1}, {1, -1}, {-1, -1}};
inline constexpr int RookDirs[4][2] = {{0, 1}, {0, -1}, {1, 0}, {-1, 0}};

constexpr std::array<std::array<Bitboard, 64>, 8> make_empty_board_attacks() {
    std::array<std::array<Bitboard, 64>, 8> t{};
    constexpr int knight[8][2] = {{1, 2}, {2, 1}, {2, -1}, {1, -2}, {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}};
    constexpr int king[8][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
    for (int i = 0; i < 64; ++i) {
        const Square s = Square(i);
        t[0][i] = step_bb(s, -1, 1) | step_bb(s, 1, 1);
        t[1][i] = step_bb(s, -1, -1) | step_bb(s, 1, -1);
        for (auto& d : knight) t[Knight][i] |= step_bb(s, d[0], d[1]);
        for (auto& d : king) t[King][i] |= step_bb(s, d[0], d[1]);
        t[Bishop][i] = ray_walk(s, 0, BishopDirs, 4);
        t[Rook][i] = ray_walk(s, 0, RookDirs, 4);
        t[Queen][i] = t[Bishop][i] | t[Rook][i];
    }
    return t;
}

constexpr std::array<std::array<std::uint8_t, 64>, 8> make_rank_attacks() {
    std::array<std::array<std::uint8_t, 64>, 8> t{};
    for (int f = 0; f < 8; ++f)
        for (int inner = 0; inner < 64; ++inner) {
            const int occ = inner << 1;
            int attacks = 0;
            for (int x = f + 1; x < 8; ++x) {
                attacks |= 1 << x;
                if (occ & (1 << x)) break;
            }
            for (int x = f - 1; x >= 0; --x) {
                attacks |= 1 << x;
                if (occ & (1 << x)) break;
            }
            t[f][inner] = std::uint8_t(attacks);
        }
    return t;
}

}  // namespace Detail

// Row c (0, 1) holds pawn attacks of colour c; rows 2..6 are indexed by piece type.
inline constexpr auto EmptyBoardAttacks = Detail::make_empty_board_attacks();
inline constexpr auto RankAttacks = Detail::make_rank_attacks();

// One cache line per square: the three slider lines used by the vector routine and
// what the rank lookup needs.
struct alignas(64) SliderLine {
    Bitboard masks[4];  // file, a1-h8 diagonal, a8-h1 anti-diagonal, unused; the square excluded
    Bitboard forward;   // 2 * bit(s), 0 for h8
    Bitboard reverse;   // bit(64 - s), 0 for a1
    const std::uint8_t* rankTable;
    std::uint32_t rankShift;
    std::uint32_t padding;
};
static_assert(sizeof(SliderLine) == 64);

namespace Detail {
constexpr std::array<SliderLine, 64> make_slider_lines() {
    std::array<SliderLine, 64> t{};
    for (int i = 0; i < 64; ++i) {
        const Square s = Square(i);
        constexpr int diag[2][2] = {{1, 1}, {-1, -1}};
        constexpr int anti[2][2] = {{-1, 1}, {1, -1}};
        t[i].masks[0] = file_bb(s) & ~square_bb(s);
        t[i].masks[1] = ray_walk(s, 0, diag, 2);
        t[i].masks[2] = ray_walk(s, 0, anti, 2);
        t[i].masks[3] = 0;
        t[i].forward = i == 63 ? 0 : square_bb(s) << 1;
        t[i].reverse = i == 0 ? 0 : Bitboard(1) << (64 - i);
        t[i].rankTable = RankAttacks[file_of(s)].data();
        t[i].rankShift = std::uint32_t(8 * rank_of(s));
        t[i].padding = 0;
    }
    return t;
}
}  // namespace Detail

alignas(64) inline constexpr std::array<SliderLine, 64> SliderLines = Detail::make_slider_lines();

// Square-pair tables, filled by init_bitboards().
extern Bitboard LineThrough[64][64];
extern Bitboard PathTo[64][64];
extern Bitboard RayBeyond[64][64];  // indexed [s2][s1]
extern Bitboard DiagonalThrough[64];
extern Bitboard AntiDiagonalThrough[64];

void init_bitboards();

struct SliderAttacks {
    Bitboard bishop;
    Bitboard rook;
};

// Bishop and rook attacks from s for the given occupancy (s itself may be in it or not).
SliderAttacks slider_attacks(Square s, Bitboard occupied);

// Plain hyperbola-quintessence version of the same routine, without vector instructions.
SliderAttacks slider_attacks_scalar(Square s, Bitboard occupied);

template <PieceType Pt>
inline Bitboard attacks_bb(Square s, Bitboard occupied) {
    static_assert(Pt != Pawn);
    if constexpr (Pt == Bishop) return slider_attacks(s, occupied).bishop;
    else if constexpr (Pt == Rook) return slider_attacks(s, occupied).rook;
    else if constexpr (Pt == Queen) {
        const SliderAttacks a = slider_attacks(s, occupied);
        return a.bishop | a.rook;
    } else return EmptyBoardAttacks[Pt][s];
}

inline Bitboard attacks_bb(PieceType pt, Square s, Bitboard occupied) {
    switch (pt) {
    case Bishop: return attacks_bb<Bishop>(s, occupied);
    case Rook: return attacks_bb<Rook>(s, occupied);
    case Queen: return attacks_bb<Queen>(s, occupied);
    default: return EmptyBoardAttacks[pt][s];
    }
}

constexpr Bitboard pawn_attacks_from(Color c, Square s) { return EmptyBoardAttacks[c][s]; }

inline bool aligned(Square a, Square b, Square c) { return LineThrough[a][b] & square_bb(c); }

// Picture of a set as an 8x8 grid, rank 8 first (for debugging).
std::string pretty(Bitboard b);

}  // namespace Brennvik
