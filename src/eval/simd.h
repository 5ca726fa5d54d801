// The few 256-bit integer operations the network code is built from. Every
// routine that uses them has a plain scalar twin, which the tests hold it to.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace Brennvik::Eval::NNUE::Simd {

using Vec = __m256i;

inline constexpr int VecBytes = 32;

inline Vec zero() { return _mm256_setzero_si256(); }
inline Vec load(const void* p) { return _mm256_load_si256(static_cast<const Vec*>(p)); }
inline Vec loadu(const void* p) { return _mm256_loadu_si256(static_cast<const Vec*>(p)); }
inline void store(void* p, Vec v) { _mm256_store_si256(static_cast<Vec*>(p), v); }

inline Vec add_i16(Vec a, Vec b) { return _mm256_add_epi16(a, b); }
inline Vec sub_i16(Vec a, Vec b) { return _mm256_sub_epi16(a, b); }
inline Vec add_i32(Vec a, Vec b) { return _mm256_add_epi32(a, b); }

// 32 signed bytes widened to two vectors of 16 int16 each, per 128-bit lane:
// the first holds bytes 0-7 and 16-23, the second 8-15 and 24-31. Accumulators
// are stored in that order so that the unsigned-saturating pack, which
// interleaves lanes the same way, produces its bytes in natural order.
inline void widen_i8(Vec w, Vec& first, Vec& second) {
    const Vec sign = _mm256_cmpgt_epi8(zero(), w);
    first = _mm256_unpacklo_epi8(w, sign);
    second = _mm256_unpackhi_epi8(w, sign);
}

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

// One bit per 32-bit group of v that is positive as a signed integer.
inline unsigned positive_i32_mask(Vec v) {
    return unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(v, zero()))));
}

}  // namespace Brennvik::Eval::NNUE::Simd
