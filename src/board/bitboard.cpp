/*
 * Finds bishop and rook attacks for any occupancy by subtracting on whole lines, with a table
 * lookup for the rank, and derives the square-pair tables from those attacks. With AVX2 the file
 * and both diagonals are handled in one pass; otherwise slider_attacks forwards to the scalar
 * routine. The attack routines read only compile-time tables, so init_bitboards can call them,
 * while the pair tables hold zeros until it has run.
 */
#include "board/bitboard.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace Brennvik {

Bitboard LineThrough[64][64];
Bitboard PathTo[64][64];
Bitboard RayBeyond[64][64];
Bitboard DiagonalThrough[64];
Bitboard AntiDiagonalThrough[64];

namespace {

// A rank needs a table because reversing bytes leaves the bits inside a byte in order. Only the
// six inner squares form the index, as a piece on the a or h file has nothing behind it to hide.
Bitboard rank_part(const SliderLine& rec, Bitboard occupied) {
    const unsigned inner = unsigned(occupied >> (rec.rankShift + 1)) & 63;
    return Bitboard(rec.rankTable[inner]) << rec.rankShift;
}

constexpr Bitboard byte_reverse(Bitboard b) { return __builtin_bswap64(b); }

}  // namespace

SliderAttacks slider_attacks_scalar(Square s, Bitboard occupied) {
    const SliderLine& rec = SliderLines[s];
    Bitboard lane[3];
    for (int i = 0; i < 3; ++i) {
        const Bitboard m = occupied & rec.masks[i];
        const Bitboard f = m - rec.forward;
        // Each subtraction borrows up to the first blocker, here on reversed bytes towards a1. The
        // subtracted bit only has to fall between the neighbours on the line: d4 (27) maps to 35,
        // its file neighbours to 27 and 43, and rec.reverse is bit 37. With one blocker on d6, f
        // yields d5 and r yields d1, d2, d3 and d6.
        const Bitboard r = byte_reverse(byte_reverse(m) - rec.reverse);
        lane[i] = (f ^ r) & rec.masks[i];
    }
    return {lane[1] | lane[2], lane[0] + rank_part(rec, occupied)};
}

#if defined(__AVX2__)
SliderAttacks slider_attacks(Square s, Bitboard occupied) {
    // Reverses the 16 bytes of each 128-bit half: lanes 0/1 and 2/3 swap and are
    // byte-reversed; applying it twice gives every lane back its own value.
    const __m256i reverseBytes = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                                  15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const SliderLine& rec = SliderLines[s];
    const __m256i masks = _mm256_load_si256(reinterpret_cast<const __m256i*>(rec.masks));
    const __m256i m = _mm256_and_si256(_mm256_set1_epi64x(std::int64_t(occupied)), masks);
    const __m256i f = _mm256_sub_epi64(m, _mm256_set1_epi64x(std::int64_t(rec.forward)));
    __m256i r = _mm256_shuffle_epi8(m, reverseBytes);
    // The swapped lanes do no harm here, because the same value is subtracted from all of them.
    r = _mm256_sub_epi64(r, _mm256_set1_epi64x(std::int64_t(rec.reverse)));
    r = _mm256_shuffle_epi8(r, reverseBytes);
    const __m256i a = _mm256_and_si256(_mm256_xor_si256(f, r), masks);
    const Bitboard file = Bitboard(_mm256_extract_epi64(a, 0));
    const Bitboard diag = Bitboard(_mm256_extract_epi64(a, 1));
    const Bitboard anti = Bitboard(_mm256_extract_epi64(a, 2));
    return {diag | anti, file + rank_part(rec, occupied)};
}
#else
SliderAttacks slider_attacks(Square s, Bitboard occupied) { return slider_attacks_scalar(s, occupied); }
#endif

void init_bitboards() {
    for (int a = 0; a < 64; ++a)
        for (int b = 0; b < 64; ++b) LineThrough[a][b] = PathTo[a][b] = RayBeyond[a][b] = 0;

    for (int i1 = 0; i1 < 64; ++i1) {
        const Square s1 = Square(i1);
        for (PieceType pt : {Bishop, Rook}) {
            for (int i2 = 0; i2 < 64; ++i2) {
                const Square s2 = Square(i2);
                if (EmptyBoardAttacks[pt][s1] & square_bb(s2)) {
                    LineThrough[s1][s2] =
                        (EmptyBoardAttacks[pt][s1] & EmptyBoardAttacks[pt][s2]) | square_bb(s1) | square_bb(s2);
                    PathTo[s1][s2] = attacks_bb(pt, s1, square_bb(s2)) & attacks_bb(pt, s2, square_bb(s1));
                    // The ray from s1 through s2 to the edge, without s1: RayBeyond[c1][a1] is b1
                    // to h1.
                    RayBeyond[s2][s1] =
                        EmptyBoardAttacks[pt][s1] & (attacks_bb(pt, s2, square_bb(s1)) | square_bb(s2));
                }
                // Also runs for unaligned pairs and for s1 == s2, so PathTo is never empty:
                // PathTo[a1][d4] is b2, c3 and d4, while a knight's jump gives just its target.
                PathTo[s1][s2] |= square_bb(s2);
            }
        }
    }

    for (int i = 0; i < 64; ++i) {
        auto walk = [i](int step) {
            Bitboard b = 0;
            int cur = i;
            while (true) {
                const int next = cur + step;
                if (next < 0 || next > 63) break;
                const int df = (next & 7) - (cur & 7);
                // A diagonal step changes the file by one; a bigger change means it wrapped, as
                // from h1 (7) to a3 (16).
                if (df > 2 || df < -2) break;
                b |= square_bb(Square(next));
                cur = next;
            }
            return b;
        };
        DiagonalThrough[i] = square_bb(Square(i)) | walk(9) | walk(-9);
        AntiDiagonalThrough[i] = square_bb(Square(i)) | walk(7) | walk(-7);
    }
}

std::string pretty(Bitboard b) {
    std::string s = "+---+---+---+---+---+---+---+---+\n";
    for (int r = Rank8; r >= Rank1; --r) {
        for (int f = FileA; f <= FileH; ++f)
            s += (b & square_bb(make_square(File(f), Rank(r)))) ? "| X " : "|   ";
        s += "| " + std::to_string(1 + r) + "\n+---+---+---+---+---+---+---+---+\n";
    }
    s += "  a   b   c   d   e   f   g   h\n";
    return s;
}

}  // namespace Brennvik
