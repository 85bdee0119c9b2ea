// Dot product of 16-bit weights and 16-bit inputs, as the mixers of the
// models form it: a plain reference and an SSE2 form with identical results.
//
// Inputs are stretched probabilities (within -2048..2047) and weights are
// 16-bit, so each product lies within +-2^26 and 16-bit multiply-add is
// exact; sums of up to 16 terms stay below 2^31 and fit 32 bits.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace px {

inline int32_t dot_product_plain(const int16_t* w, const int16_t* x, uint32_t n) {
  int32_t s = 0;
  for (uint32_t i = 0; i < n; ++i) s += static_cast<int32_t>(w[i]) * x[i];
  return s;
}

#if defined(__SSE2__)
// The sum of the four 32-bit lanes of s.
inline int32_t sum_lanes(__m128i s) {
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

// Eight weights against eight inputs, both in registers.
inline int32_t dot_product_sse2(__m128i w, __m128i x) { return sum_lanes(_mm_madd_epi16(w, x)); }

// N (a multiple of 8) weights against N inputs, both 16-byte aligned.
template <uint32_t N>
inline int32_t dot_product_sse2(const int16_t* w, const int16_t* x) {
  static_assert(N % 8 == 0 && N > 0);
  const __m128i* wv = reinterpret_cast<const __m128i*>(w);
  const __m128i* xv = reinterpret_cast<const __m128i*>(x);
  __m128i s = _mm_madd_epi16(_mm_load_si128(wv), _mm_load_si128(xv));
  for (uint32_t i = 1; i < N / 8; ++i)
    s = _mm_add_epi32(s, _mm_madd_epi16(_mm_load_si128(wv + i), _mm_load_si128(xv + i)));
  return sum_lanes(s);
}
#endif

}  // namespace px
