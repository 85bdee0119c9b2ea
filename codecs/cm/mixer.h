// The 12-input linear mixer of the context-mixing model: dot product and
// training, as a plain reference and as an SSE2 path with identical results.
//
// Rows hold 16 weights (the last 4 stay 0, their inputs are always 0), so a
// row is two 128-bit vectors. Inputs lie within -2048..2047 and weights are
// 16-bit, so 16-bit multiply-add is exact and the 12-term sum fits in 32
// bits. Training adds d = ((x * err) >> 12 + 1) >> 1 with saturation; since
// 16x still fits in 16 bits, (16x * err) >> 16 (a high-half multiply) gives
// (x * err) >> 12 exactly.
#pragma once

#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "modelling/dot_product.h"

namespace px {

inline constexpr uint32_t kMixerInputs = 12;
inline constexpr uint32_t kMixerStride = 16;
inline constexpr uint32_t kMixerWeightSets = 84;

inline int32_t mixer_dot_plain(const int16_t* w, const int16_t* x) {
  return dot_product_plain(w, x, kMixerInputs);
}

inline void mixer_train_plain(int16_t* w, const int16_t* x, int32_t err) {
  for (uint32_t i = 0; i < kMixerInputs; ++i) {
    // (x * err) << 4 stays within 2^28; shift the unsigned form to keep the
    // operation defined for negative products.
    const int32_t scaled =
        static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(x[i]) * err) << 4);
    const int32_t d = ((scaled >> 16) + 1) >> 1;
    int32_t v = w[i] + d;
    if (v > 32767) v = 32767;
    if (v < -32768) v = -32768;
    w[i] = static_cast<int16_t>(v);
  }
}

// The fast forms, which the per-byte form of the model runs. They use SSE2
// where the build has it in its baseline (every x86-64 build); a build
// without it (the 32-bit one) compiles them as the plain forms. That is a
// property of the build, not a second switch: the run's `Kernels` choose
// only between the model's per-bit reference form and its per-byte form.
#ifdef __SSE2__
// The whole row of 16: the last four weights and inputs are 0.
inline int32_t mixer_dot_fast(const int16_t* w, const int16_t* x) {
  return dot_product_sse2<kMixerStride>(w, x);
}

inline void mixer_train_fast(int16_t* w, const int16_t* x, int32_t err) {
  __m128i* wv = reinterpret_cast<__m128i*>(w);
  const __m128i* xv = reinterpret_cast<const __m128i*>(x);
  const __m128i e = _mm_set1_epi16(static_cast<int16_t>(err));
  const __m128i one = _mm_set1_epi16(1);
  for (int i = 0; i < 2; ++i) {
    const __m128i p = _mm_mulhi_epi16(_mm_slli_epi16(_mm_load_si128(xv + i), 4), e);
    const __m128i d = _mm_srai_epi16(_mm_add_epi16(p, one), 1);
    _mm_store_si128(wv + i, _mm_adds_epi16(_mm_load_si128(wv + i), d));
  }
}
#else
inline int32_t mixer_dot_fast(const int16_t* w, const int16_t* x) { return mixer_dot_plain(w, x); }
inline void mixer_train_fast(int16_t* w, const int16_t* x, int32_t err) {
  mixer_train_plain(w, x, err);
}
#endif

}  // namespace px
