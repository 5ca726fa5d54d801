// The few integer vector operations the network code is built from, in three
// widths: 512-bit registers on builds for AVX-512 (F, BW and VL, with or
// without VNNI), 256-bit AVX2 registers on the x86-64-bmi2 build, and 128-bit
// registers on the rest (SSE2, with SSSE3's byte multiplies where present, on
// x86-64; NEON, with the Armv8.2 dot products where present, on AArch64). The
// routines above this layer are written once; every one has a plain scalar
// twin, which the tests hold it to.
//
// The maskz forms of some 512-bit operations (with every lane kept) stand in
// for the plain ones, whose headers trip GCC 12's uninitialised-value warning.
#pragma once

#include <cstdint>

#if defined(__aarch64__)
#include <arm_neon.h>
#else
#include <immintrin.h>
#endif

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__)
#define VALTREAN_AVX512 1
#else
#define VALTREAN_AVX512 0
#endif

// The 256-bit form widens and packs within 128-bit lanes, which fixes the
// accumulators' element order (bias_position); the others work in natural order.
#if !VALTREAN_AVX512 && defined(__AVX2__)
#define VALTREAN_AVX2_LANES 1
#else
#define VALTREAN_AVX2_LANES 0
#endif

#if !defined(__aarch64__) && !defined(__SSE2__)
#error "The network code needs SSE2 on x86-64 or NEON on AArch64"
#endif

namespace Brennvik::Eval::NNUE::Simd {

#if VALTREAN_AVX512

using Vec = __m512i;

inline constexpr int VecBytes = 64;
// Vector registers the instruction set has.
inline constexpr int Registers = 32;

inline Vec zero() { return _mm512_setzero_si512(); }
inline Vec load(const void* p) { return _mm512_load_si512(p); }
inline Vec loadu(const void* p) { return _mm512_loadu_si512(p); }
inline void store(void* p, Vec v) { _mm512_store_si512(p, v); }
inline void storeu(void* p, Vec v) { _mm512_storeu_si512(p, v); }
inline Vec set1_i16(std::int16_t x) { return _mm512_set1_epi16(x); }
inline Vec set1_i32(std::int32_t x) { return _mm512_set1_epi32(x); }

inline Vec add_i16(Vec a, Vec b) { return _mm512_add_epi16(a, b); }
inline Vec sub_i16(Vec a, Vec b) { return _mm512_sub_epi16(a, b); }
inline Vec add_i32(Vec a, Vec b) { return _mm512_add_epi32(a, b); }
inline Vec min_i16(Vec a, Vec b) { return _mm512_min_epi16(a, b); }
inline Vec max_i16(Vec a, Vec b) { return _mm512_max_epi16(a, b); }
inline Vec shl_i16(Vec a, int n) { return _mm512_slli_epi16(a, unsigned(n)); }
inline Vec mulhi_u16(Vec a, Vec b) { return _mm512_mulhi_epu16(a, b); }

// 64 signed bytes widened to two vectors of 32 int16 each, in natural order:
// the first holds bytes 0-31, the second 32-63.
inline void widen_i8(const std::int8_t* row, Vec& first, Vec& second) {
    first = _mm512_cvtepi8_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(row)));
    second = _mm512_cvtepi8_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(row + 32)));
}

// Bytes of two vectors of 32 int16 values in 0..255 (elements 0-31 and
// 32-63), in natural order.
inline Vec pack_u8(Vec first, Vec second) {
#if defined(__AVX512VBMI__)
    // The low byte of every element; no saturation is needed for 0..255.
    const Vec lowBytes = _mm512_set_epi8(126, 124, 122, 120, 118, 116, 114, 112, 110, 108, 106, 104, 102, 100, 98,
                                         96, 94, 92, 90, 88, 86, 84, 82, 80, 78, 76, 74, 72, 70, 68, 66, 64, 62,
                                         60, 58, 56, 54, 52, 50, 48, 46, 44, 42, 40, 38, 36, 34, 32, 30, 28, 26,
                                         24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    return _mm512_permutex2var_epi8(first, lowBytes, second);
#else
    // The pack interleaves 128-bit lanes: eight-byte runs 0 4 1 5 2 6 3 7.
    return _mm512_maskz_permutexvar_epi64(0xFF, _mm512_set_epi64(7, 5, 3, 1, 6, 4, 2, 0),
                                          _mm512_packus_epi16(first, second));
#endif
}

// acc[k] += sum over the four byte products u[4k + i] * w[4k + i], unsigned
// times signed, exact in 32 bits. Without VNNI: pairs of products summed in
// 16 bits, which is exact because the activations stay within 0..127
// (2 * 127 * 128 < 32768), then pairs of those in 32 bits.
inline Vec dot_u8i8_add(Vec acc, Vec u, Vec w) {
#if defined(__AVX512VNNI__)
    return _mm512_dpbusd_epi32(acc, u, w);
#else
    const Vec pairs = _mm512_maddubs_epi16(u, w);
    return _mm512_add_epi32(acc, _mm512_madd_epi16(pairs, _mm512_set1_epi16(1)));
#endif
}

inline std::int32_t horizontal_sum_i32(Vec v) {
    const __m256i s =
        _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xFF, v, 0), _mm512_maskz_extracti64x4_epi64(0xFF, v, 1));
    __m128i t = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4E));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xB1));
    return _mm_cvtsi128_si32(t);
}

// One bit per 32-bit group of v that is not zero.
inline std::uint32_t nonzero_i32_mask(Vec v) { return _mm512_test_epi32_mask(v, v); }

// The numbers of the set bits of the 256-bit mask, ascending; returns how many.
// out needs room for 16 values beyond the count.
inline int set_bit_indices(const std::uint64_t mask[4], std::uint16_t* out) {
    int n = 0;
    const __m512i step = _mm512_set1_epi32(16);
    __m512i base = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    for (int w = 0; w < 4; ++w)
        for (int part = 0; part < 4; ++part) {
            const __mmask16 bits = __mmask16(mask[w] >> (16 * part));
            const __m512i indices = _mm512_maskz_compress_epi32(bits, base);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), _mm512_maskz_cvtepi32_epi16(0xFFFF, indices));
            n += __builtin_popcount(bits);
            base = _mm512_add_epi32(base, step);
        }
    return n;
}

// The two activations of 32 int32 sums y, each first narrowed with saturation
// to int16: out[0..31] = min(127, (x * x) >> SquareShift) and out[32..63] =
// min(127, max(x, 0) >> ClipShift). SquareShift is at least 16.
template <int SquareShift, int ClipShift>
inline void activate(const std::int32_t* y, std::uint8_t* out) {
    const __m512i x = _mm512_packs_epi32(_mm512_loadu_si512(y), _mm512_loadu_si512(y + 16));
    const __m512i limit = _mm512_set1_epi16(127);
    const __m512i square = _mm512_min_epi16(_mm512_srli_epi16(_mm512_mulhi_epi16(x, x), SquareShift - 16), limit);
    const __m512i clipped = _mm512_min_epi16(_mm512_srai_epi16(_mm512_max_epi16(x, zero()), ClipShift), limit);
    // Per 128-bit lane i the pack holds the four-value runs 4i and 4 + 4i of
    // the squares and then of the clipped values.
    const __m512i order = _mm512_set_epi32(15, 11, 7, 3, 14, 10, 6, 2, 13, 9, 5, 1, 12, 8, 4, 0);
    _mm512_storeu_si512(out, _mm512_maskz_permutexvar_epi32(0xFFFF, order, _mm512_packus_epi16(square, clipped)));
}

#elif VALTREAN_AVX2_LANES

using Vec = __m256i;

inline constexpr int VecBytes = 32;
inline constexpr int Registers = 16;

inline Vec zero() { return _mm256_setzero_si256(); }
inline Vec load(const void* p) { return _mm256_load_si256(static_cast<const Vec*>(p)); }
inline Vec loadu(const void* p) { return _mm256_loadu_si256(static_cast<const Vec*>(p)); }
inline void store(void* p, Vec v) { _mm256_store_si256(static_cast<Vec*>(p), v); }
inline void storeu(void* p, Vec v) { _mm256_storeu_si256(static_cast<Vec*>(p), v); }
inline Vec set1_i16(std::int16_t x) { return _mm256_set1_epi16(x); }
inline Vec set1_i32(std::int32_t x) { return _mm256_set1_epi32(x); }

inline Vec add_i16(Vec a, Vec b) { return _mm256_add_epi16(a, b); }
inline Vec sub_i16(Vec a, Vec b) { return _mm256_sub_epi16(a, b); }
inline Vec add_i32(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
inline Vec min_i16(Vec a, Vec b) { return _mm256_min_epi16(a, b); }
inline Vec max_i16(Vec a, Vec b) { return _mm256_max_epi16(a, b); }
inline Vec shl_i16(Vec a, int n) { return _mm256_slli_epi16(a, n); }
inline Vec mulhi_u16(Vec a, Vec b) { return _mm256_mulhi_epu16(a, b); }

// 32 signed bytes widened to two vectors of 16 int16 each, per 128-bit lane:
// the first holds bytes 0-7 and 16-23, the second 8-15 and 24-31. Accumulators
// are stored in that order (see bias_position) so that the unsigned-saturating
// pack, which interleaves lanes the same way, produces its bytes in natural
// order.
inline void widen_i8(const std::int8_t* row, Vec& first, Vec& second) {
    const Vec w = load(row);
    const Vec sign = _mm256_cmpgt_epi8(zero(), w);
    first = _mm256_unpacklo_epi8(w, sign);
    second = _mm256_unpackhi_epi8(w, sign);
}

// Bytes of two vectors of 16 int16 values in 0..255 stored in the order
// widen_i8 produces, in natural order.
inline Vec pack_u8(Vec first, Vec second) { return _mm256_packus_epi16(first, second); }

// acc[k] += sum over the four byte products u[4k + i] * w[4k + i], unsigned
// times signed. Exact as long as no two neighbouring products sum beyond the
// int16 range, which holds for inputs up to 127.
inline Vec dot_u8i8_add(Vec acc, Vec u, Vec w) {
    const Vec pairs = _mm256_maddubs_epi16(u, w);
    return _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
}

inline std::int32_t horizontal_sum_i32(Vec v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}

// One bit per 32-bit group of v that is not zero.
inline std::uint32_t nonzero_i32_mask(Vec v) {
    const Vec isZero = _mm256_cmpeq_epi32(v, zero());
    return ~std::uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(isZero))) & 0xFF;
}

// The numbers of the set bits of the 256-bit mask, ascending; returns how many.
inline int set_bit_indices(const std::uint64_t mask[4], std::uint16_t* out) {
    int n = 0;
    for (int w = 0; w < 4; ++w)
        for (std::uint64_t bits = mask[w]; bits; bits &= bits - 1)
            out[n++] = std::uint16_t(64 * w + __builtin_ctzll(bits));
    return n;
}

// The two activations of 32 int32 sums y, each first narrowed with saturation
// to int16: out[0..31] = min(127, (x * x) >> SquareShift) and out[32..63] =
// min(127, max(x, 0) >> ClipShift). SquareShift is at least 16.
template <int SquareShift, int ClipShift>
inline void activate(const std::int32_t* y, std::uint8_t* out) {
    const Vec limit = _mm256_set1_epi16(127);
    Vec square[2], clipped[2];
    for (int h = 0; h < 2; ++h) {
        // Lane 0 holds sums 16h + 0..3 and 16h + 8..11, lane 1 16h + 4..7 and 16h + 12..15.
        const Vec x = _mm256_packs_epi32(loadu(y + 16 * h), loadu(y + 16 * h + 8));
        square[h] = _mm256_min_epi16(_mm256_srli_epi16(_mm256_mulhi_epi16(x, x), SquareShift - 16), limit);
        clipped[h] = _mm256_min_epi16(_mm256_srai_epi16(_mm256_max_epi16(x, zero()), ClipShift), limit);
    }
    // Four-value runs 0 2 4 6 in lane 0 and 1 3 5 7 in lane 1.
    const Vec order = _mm256_set_epi32(7, 3, 6, 2, 5, 1, 4, 0);
    storeu(out, _mm256_permutevar8x32_epi32(_mm256_packus_epi16(square[0], square[1]), order));
    storeu(out + 32, _mm256_permutevar8x32_epi32(_mm256_packus_epi16(clipped[0], clipped[1]), order));
}

#elif defined(__aarch64__)

// NEON. Vec holds 16 bytes; the operations reinterpret them as they need.
using Vec = int16x8_t;

inline constexpr int VecBytes = 16;
inline constexpr int Registers = 32;

inline Vec zero() { return vdupq_n_s16(0); }
// Loads and stores go through bytes, which may alias anything; NEON loads
// need no alignment.
inline Vec load(const void* p) { return vreinterpretq_s16_u8(vld1q_u8(static_cast<const std::uint8_t*>(p))); }
inline Vec loadu(const void* p) { return load(p); }
inline void store(void* p, Vec v) { vst1q_u8(static_cast<std::uint8_t*>(p), vreinterpretq_u8_s16(v)); }
inline void storeu(void* p, Vec v) { store(p, v); }
inline Vec set1_i16(std::int16_t x) { return vdupq_n_s16(x); }
inline Vec set1_i32(std::int32_t x) { return vreinterpretq_s16_s32(vdupq_n_s32(x)); }

inline Vec add_i16(Vec a, Vec b) { return vaddq_s16(a, b); }
inline Vec sub_i16(Vec a, Vec b) { return vsubq_s16(a, b); }
inline Vec add_i32(Vec a, Vec b) {
    return vreinterpretq_s16_s32(vaddq_s32(vreinterpretq_s32_s16(a), vreinterpretq_s32_s16(b)));
}
inline Vec min_i16(Vec a, Vec b) { return vminq_s16(a, b); }
inline Vec max_i16(Vec a, Vec b) { return vmaxq_s16(a, b); }
inline Vec shl_i16(Vec a, int n) { return vshlq_s16(a, vdupq_n_s16(std::int16_t(n))); }
inline Vec mulhi_u16(Vec a, Vec b) {
    const uint16x8_t ua = vreinterpretq_u16_s16(a), ub = vreinterpretq_u16_s16(b);
    const uint32x4_t low = vmull_u16(vget_low_u16(ua), vget_low_u16(ub));
    const uint32x4_t high = vmull_high_u16(ua, ub);
    // The upper halves of the 32-bit products are their odd 16-bit elements.
    return vreinterpretq_s16_u16(vuzp2q_u16(vreinterpretq_u16_u32(low), vreinterpretq_u16_u32(high)));
}

// 16 signed bytes widened to two vectors of 8 int16 each, in natural order.
inline void widen_i8(const std::int8_t* row, Vec& first, Vec& second) {
    const int8x16_t w = vld1q_s8(row);
    first = vmovl_s8(vget_low_s8(w));
    second = vmovl_high_s8(w);
}

// Bytes of two vectors of 8 int16 values in 0..255, in natural order.
inline Vec pack_u8(Vec first, Vec second) {
    return vreinterpretq_s16_u8(vqmovun_high_s16(vqmovun_s16(first), second));
}

// acc[k] += sum over the four byte products u[4k + i] * w[4k + i], unsigned
// times signed, exact in 32 bits for inputs up to 127. The Armv8.2 dot product
// multiplies signed by signed, which serves since such inputs are also signed
// bytes. Without it: byte products widened to 16 bits (at most 127 * 128 in
// size), neighbouring pairs summed in 16 bits, then pairs of those in 32 bits.
inline Vec dot_u8i8_add(Vec acc, Vec u, Vec w) {
    const int8x16_t a = vreinterpretq_s8_s16(u), b = vreinterpretq_s8_s16(w);
#if defined(__ARM_FEATURE_DOTPROD)
    return vreinterpretq_s16_s32(vdotq_s32(vreinterpretq_s32_s16(acc), a, b));
#else
    const int16x8_t low = vmull_s8(vget_low_s8(a), vget_low_s8(b));
    const int16x8_t high = vmull_high_s8(a, b);
    return vreinterpretq_s16_s32(vpadalq_s16(vreinterpretq_s32_s16(acc), vpaddq_s16(low, high)));
#endif
}

inline std::int32_t horizontal_sum_i32(Vec v) { return vaddvq_s32(vreinterpretq_s32_s16(v)); }

// One bit per 32-bit group of v that is not zero.
inline std::uint32_t nonzero_i32_mask(Vec v) {
    const uint32x4_t bits = {1, 2, 4, 8};
    const uint32x4_t v32 = vreinterpretq_u32_s16(v);
    return vaddvq_u32(vandq_u32(vtstq_u32(v32, v32), bits));
}

// The numbers of the set bits of the 256-bit mask, ascending; returns how many.
inline int set_bit_indices(const std::uint64_t mask[4], std::uint16_t* out) {
    int n = 0;
    for (int w = 0; w < 4; ++w)
        for (std::uint64_t bits = mask[w]; bits; bits &= bits - 1)
            out[n++] = std::uint16_t(64 * w + __builtin_ctzll(bits));
    return n;
}

// The two activations of 32 int32 sums y, each first narrowed with saturation
// to int16: out[0..31] = min(127, (x * x) >> SquareShift) and out[32..63] =
// min(127, max(x, 0) >> ClipShift). SquareShift is at least 16.
template <int SquareShift, int ClipShift>
inline void activate(const std::int32_t* y, std::uint8_t* out) {
    const uint16x8_t limit = vdupq_n_u16(127);
    uint8x8_t square[4], clipped[4];
    for (int q = 0; q < 4; ++q) {
        const int16x8_t x = vcombine_s16(vqmovn_s32(vld1q_s32(y + 8 * q)), vqmovn_s32(vld1q_s32(y + 8 * q + 4)));
        // x * x is exact in 32 bits and never negative.
        const uint32x4_t low = vreinterpretq_u32_s32(vmull_s16(vget_low_s16(x), vget_low_s16(x)));
        const uint32x4_t high = vreinterpretq_u32_s32(vmull_high_s16(x, x));
        const uint16x8_t s = vcombine_u16(vmovn_u32(vshrq_n_u32(low, SquareShift)),
                                          vmovn_u32(vshrq_n_u32(high, SquareShift)));
        square[q] = vmovn_u16(vminq_u16(s, limit));
        const int16x8_t c = vshrq_n_s16(vmaxq_s16(x, vdupq_n_s16(0)), ClipShift);
        clipped[q] = vmovn_u16(vminq_u16(vreinterpretq_u16_s16(c), limit));
    }
    for (int h = 0; h < 2; ++h) {
        vst1q_u8(out + 16 * h, vcombine_u8(square[2 * h], square[2 * h + 1]));
        vst1q_u8(out + 32 + 16 * h, vcombine_u8(clipped[2 * h], clipped[2 * h + 1]));
    }
}

#else

// SSE2, the x86-64 baseline; SSSE3's byte multiplies where the build has them.
using Vec = __m128i;

inline constexpr int VecBytes = 16;
inline constexpr int Registers = 16;

inline Vec zero() { return _mm_setzero_si128(); }
inline Vec load(const void* p) { return _mm_load_si128(static_cast<const Vec*>(p)); }
inline Vec loadu(const void* p) { return _mm_loadu_si128(static_cast<const Vec*>(p)); }
inline void store(void* p, Vec v) { _mm_store_si128(static_cast<Vec*>(p), v); }
inline void storeu(void* p, Vec v) { _mm_storeu_si128(static_cast<Vec*>(p), v); }
inline Vec set1_i16(std::int16_t x) { return _mm_set1_epi16(x); }
inline Vec set1_i32(std::int32_t x) { return _mm_set1_epi32(x); }

inline Vec add_i16(Vec a, Vec b) { return _mm_add_epi16(a, b); }
inline Vec sub_i16(Vec a, Vec b) { return _mm_sub_epi16(a, b); }
inline Vec add_i32(Vec a, Vec b) { return _mm_add_epi32(a, b); }
inline Vec min_i16(Vec a, Vec b) { return _mm_min_epi16(a, b); }
inline Vec max_i16(Vec a, Vec b) { return _mm_max_epi16(a, b); }
inline Vec shl_i16(Vec a, int n) { return _mm_slli_epi16(a, n); }
inline Vec mulhi_u16(Vec a, Vec b) { return _mm_mulhi_epu16(a, b); }

// 16 signed bytes widened to two vectors of 8 int16 each, in natural order.
inline void widen_i8(const std::int8_t* row, Vec& first, Vec& second) {
    const Vec w = load(row);
    const Vec sign = _mm_cmpgt_epi8(zero(), w);
    first = _mm_unpacklo_epi8(w, sign);
    second = _mm_unpackhi_epi8(w, sign);
}

// Bytes of two vectors of 8 int16 values in 0..255, in natural order.
inline Vec pack_u8(Vec first, Vec second) { return _mm_packus_epi16(first, second); }

// acc[k] += sum over the four byte products u[4k + i] * w[4k + i], unsigned
// times signed. With SSSE3 exact as long as no two neighbouring products sum
// beyond the int16 range, which holds for inputs up to 127. Plain SSE2 widens
// both to 16 bits, sums pairs in 32 bits and then adds the pairs of pairs.
inline Vec dot_u8i8_add(Vec acc, Vec u, Vec w) {
#if defined(__SSSE3__)
    const Vec pairs = _mm_maddubs_epi16(u, w);
    return _mm_add_epi32(acc, _mm_madd_epi16(pairs, _mm_set1_epi16(1)));
#else
    const Vec sign = _mm_cmpgt_epi8(zero(), w);
    const Vec low = _mm_madd_epi16(_mm_unpacklo_epi8(u, zero()), _mm_unpacklo_epi8(w, sign));
    const Vec high = _mm_madd_epi16(_mm_unpackhi_epi8(u, zero()), _mm_unpackhi_epi8(w, sign));
    const __m128 l = _mm_castsi128_ps(low), h = _mm_castsi128_ps(high);
    const Vec even = _mm_castps_si128(_mm_shuffle_ps(l, h, _MM_SHUFFLE(2, 0, 2, 0)));
    const Vec odd = _mm_castps_si128(_mm_shuffle_ps(l, h, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_add_epi32(acc, _mm_add_epi32(even, odd));
#endif
}

inline std::int32_t horizontal_sum_i32(Vec v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return _mm_cvtsi128_si32(v);
}

// One bit per 32-bit group of v that is not zero.
inline std::uint32_t nonzero_i32_mask(Vec v) {
    const Vec isZero = _mm_cmpeq_epi32(v, zero());
    return ~std::uint32_t(_mm_movemask_ps(_mm_castsi128_ps(isZero))) & 0xF;
}

// The numbers of the set bits of the 256-bit mask, ascending; returns how many.
inline int set_bit_indices(const std::uint64_t mask[4], std::uint16_t* out) {
    int n = 0;
    for (int w = 0; w < 4; ++w)
        for (std::uint64_t bits = mask[w]; bits; bits &= bits - 1)
            out[n++] = std::uint16_t(64 * w + __builtin_ctzll(bits));
    return n;
}

// The two activations of 32 int32 sums y, each first narrowed with saturation
// to int16: out[0..31] = min(127, (x * x) >> SquareShift) and out[32..63] =
// min(127, max(x, 0) >> ClipShift). SquareShift is at least 16.
template <int SquareShift, int ClipShift>
inline void activate(const std::int32_t* y, std::uint8_t* out) {
    const Vec limit = _mm_set1_epi16(127);
    Vec square[4], clipped[4];
    for (int q = 0; q < 4; ++q) {
        const Vec x = _mm_packs_epi32(loadu(y + 8 * q), loadu(y + 8 * q + 4));
        square[q] = _mm_min_epi16(_mm_srli_epi16(_mm_mulhi_epi16(x, x), SquareShift - 16), limit);
        clipped[q] = _mm_min_epi16(_mm_srai_epi16(_mm_max_epi16(x, zero()), ClipShift), limit);
    }
    for (int h = 0; h < 2; ++h) {
        storeu(out + 16 * h, _mm_packus_epi16(square[2 * h], square[2 * h + 1]));
        storeu(out + 32 + 16 * h, _mm_packus_epi16(clipped[2 * h], clipped[2 * h + 1]));
    }
}

#endif

// Accumulator elements one vector of row bytes widens to.
inline constexpr int VecElements = VecBytes;

}  // namespace Brennvik::Eval::NNUE::Simd
