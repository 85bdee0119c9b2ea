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
// between the model's per-bit reference form and the copies of its per-byte
// form (cm_kernel.h), and each copy runs these.
//
// The fast forms take the inputs as a `MixerInputs`: the byte loop builds
// them in two vector registers, one input inserted where it is computed,
// and the dot product and the training read them there. (Written to memory
// as 16-bit values and read back as 128-bit vectors, each read would wait
// until every narrow store had reached the cache.)
#ifdef __SSE2__
struct MixerInputs {
  __m128i low = _mm_setzero_si128();   // inputs 0..7
  __m128i high = _mm_setzero_si128();  // inputs 8..15 (12..15 stay 0)

  void clear() { low = high = _mm_setzero_si128(); }
  // Input I (a constant) set to v (within -2048..2047).
  template <uint32_t I>
  void set(int32_t v) {
    static_assert(I < kMixerInputs);
    if constexpr (I < 8)
      low = _mm_insert_epi16(low, v, I);
    else
      high = _mm_insert_epi16(high, v, I - 8);
  }
  void load(const int16_t* x) {
    low = _mm_load_si128(reinterpret_cast<const __m128i*>(x));
    high = _mm_load_si128(reinterpret_cast<const __m128i*>(x) + 1);
  }
  void store(int16_t* x) const {
    _mm_store_si128(reinterpret_cast<__m128i*>(x), low);
    _mm_store_si128(reinterpret_cast<__m128i*>(x) + 1, high);
  }
};

// The whole row of 16: the last four weights and inputs are 0.
inline int32_t mixer_dot_fast(const int16_t* w, const MixerInputs& x) {
  const __m128i* wv = reinterpret_cast<const __m128i*>(w);
  return sum_lanes(_mm_add_epi32(_mm_madd_epi16(_mm_load_si128(wv), x.low),
                                 _mm_madd_epi16(_mm_load_si128(wv + 1), x.high)));
}

inline void mixer_train_fast(int16_t* w, const MixerInputs& x, int32_t err) {
  __m128i* wv = reinterpret_cast<__m128i*>(w);
  const __m128i e = _mm_set1_epi16(static_cast<int16_t>(err));
  const __m128i one = _mm_set1_epi16(1);
  const __m128i p0 = _mm_mulhi_epi16(_mm_slli_epi16(x.low, 4), e);
  const __m128i p1 = _mm_mulhi_epi16(_mm_slli_epi16(x.high, 4), e);
  _mm_store_si128(wv,
                  _mm_adds_epi16(_mm_load_si128(wv), _mm_srai_epi16(_mm_add_epi16(p0, one), 1)));
  _mm_store_si128(
      wv + 1, _mm_adds_epi16(_mm_load_si128(wv + 1), _mm_srai_epi16(_mm_add_epi16(p1, one), 1)));
}
#else
struct MixerInputs {
  int16_t x[kMixerStride] = {};

  void clear() {
    for (int16_t& v : x) v = 0;
  }
  template <uint32_t I>
  void set(int32_t v) {
    static_assert(I < kMixerInputs);
    x[I] = static_cast<int16_t>(v);
  }
  void load(const int16_t* from) {
    for (uint32_t i = 0; i < kMixerStride; ++i) x[i] = from[i];
  }
  void store(int16_t* to) const {
    for (uint32_t i = 0; i < kMixerStride; ++i) to[i] = x[i];
  }
};

inline int32_t mixer_dot_fast(const int16_t* w, const MixerInputs& x) {
  return mixer_dot_plain(w, x.x);
}
inline void mixer_train_fast(int16_t* w, const MixerInputs& x, int32_t err) {
  mixer_train_plain(w, x.x, err);
}
#endif

}  // namespace px
