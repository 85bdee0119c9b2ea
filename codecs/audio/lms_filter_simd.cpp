// Vector kernels of the 16-bit LMS filters, chosen at run time: SSE2 is the
// x86-64 baseline, AVX2 is used where the processor has it. Each does what
// the plain loops of lms_filter.cpp do, in the same order per value:
//
//   adapt the taps with the deltas at the old window position, move the
//   window (rolling over as the plain code does), store the new value and
//   delta, form the weighted sum over the new window.
//
// The adaptation and the weighted sum run in one pass over the taps: the
// deltas still lie at the old position after the move (a roll-over copies
// them elsewhere and leaves them), so each group of taps is adapted and
// multiplied at once. Saturating adds give the high-order form's sat16 of
// tap plus or minus delta exactly (the deltas lie in -16..15, so negating
// them cannot overflow), and pairwise 16-bit products summed in 32-bit lanes
// wrap modulo 2^32 as the plain sum does.
#include "codecs/audio/lms_filter.h"

#include <bit>

#if defined(__x86_64__) || defined(__i386__)
#define PX_AUDIO_X86 1
#include <immintrin.h>
#endif

namespace px {

#if PX_AUDIO_X86

bool audio_kernel_available(AudioKernel k) {
  __builtin_cpu_init();
  switch (k) {
    case AudioKernel::scalar: return true;
    case AudioKernel::sse2: return __builtin_cpu_supports("sse2");
    case AudioKernel::avx2: return __builtin_cpu_supports("avx2");
  }
  return false;
}

namespace {

// Moves the window one step as the plain code does (rolling over at its
// start), then stores the new value and its delta at the new position.
inline void push_value(LmsFilter16& f, uint32_t& pos, int32_t x, int16_t delta) {
  if (pos != 0) {
    --pos;
  } else {
    f.window = 0;
    f.move_window();
    pos = f.window;
  }
  f.history[pos] = static_cast<int16_t>(x);
  f.history[pos + lms16_delta_offset] = delta;
}

__attribute__((target("sse2"))) inline int32_t hsum_sse2(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

}  // namespace

// SSE2, orders that are a multiple of 8: the AVX2 form below on 8-lane
// groups (the newest 8 values and deltas in registers, the sum split), with
// the residual's sign applied to the deltas by masks.
__attribute__((target("sse2"))) void lms16_high_order_sse2(LmsFilter16& f, int32_t* samples,
                                                         uint32_t count) {
  if (count == 0) return;
  const uint32_t n = f.order;
  const uint32_t shift = f.shift;
  __m128i* const cp = reinterpret_cast<__m128i*>(f.coefficients);
  int16_t* const h = f.history;
  uint32_t pos = f.window;
  int32_t prediction = f.prediction;
  __m128i w0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + pos));
  __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + pos + lms16_delta_offset));
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t r = samples[i];
    const int32_t v = wrap_add(prediction, r);
    samples[i] = v;
    // Delta times the residual's sign: d, -d or 0.
    const __m128i neg = _mm_set1_epi16(static_cast<int16_t>(r < 0 ? -1 : 0));
    const __m128i on = _mm_set1_epi16(static_cast<int16_t>(r != 0 ? -1 : 0));
    // Taps 0..7: the new window's entries 1..7 are the old 0..6.
    const __m128i c0 = _mm_adds_epi16(_mm_load_si128(cp),
                                      _mm_and_si128(_mm_sub_epi16(_mm_xor_si128(d0, neg), neg), on));
    _mm_store_si128(cp, c0);
    const __m128i w0_moved = _mm_slli_si128(w0, 2);
    __m128i acc0 = _mm_madd_epi16(w0_moved, c0), acc1 = _mm_setzero_si128();
    // Taps 8 on: the new window's entry k is the old k - 1.
    const int16_t* const old_values = h + pos;
    const int16_t* const old_deltas = h + pos + lms16_delta_offset;
    uint32_t k = 8;
    for (; k + 16 <= n; k += 16) {
      __m128i da = _mm_loadu_si128(reinterpret_cast<const __m128i*>(old_deltas + k));
      __m128i db = _mm_loadu_si128(reinterpret_cast<const __m128i*>(old_deltas + k + 8));
      da = _mm_and_si128(_mm_sub_epi16(_mm_xor_si128(da, neg), neg), on);
      db = _mm_and_si128(_mm_sub_epi16(_mm_xor_si128(db, neg), neg), on);
      const __m128i ca = _mm_adds_epi16(_mm_load_si128(cp + k / 8), da);
      const __m128i cb = _mm_adds_epi16(_mm_load_si128(cp + k / 8 + 1), db);
      _mm_store_si128(cp + k / 8, ca);
      _mm_store_si128(cp + k / 8 + 1, cb);
      acc0 = _mm_add_epi32(
          acc0, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(old_values + k - 1)), ca));
      acc1 = _mm_add_epi32(
          acc1, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(old_values + k + 7)), cb));
    }
    if (k < n) {  // a last group of 8 taps
      __m128i da = _mm_loadu_si128(reinterpret_cast<const __m128i*>(old_deltas + k));
      da = _mm_and_si128(_mm_sub_epi16(_mm_xor_si128(da, neg), neg), on);
      const __m128i ca = _mm_adds_epi16(_mm_load_si128(cp + k / 8), da);
      _mm_store_si128(cp + k / 8, ca);
      acc0 = _mm_add_epi32(
          acc0, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(old_values + k - 1)), ca));
    }
    const uint32_t partial = static_cast<uint32_t>(hsum_sse2(_mm_add_epi32(acc0, acc1)));
    const int32_t tap0 = static_cast<int16_t>(_mm_cvtsi128_si32(c0));

    const int32_t x = sat16(v);
    const int16_t delta = high_order_delta(x);
    push_value(f, pos, x, delta);
    prediction = high_order_prediction(static_cast<int32_t>(static_cast<uint32_t>(x * tap0) + partial), shift);
    w0 = _mm_insert_epi16(w0_moved, x, 0);
    d0 = _mm_insert_epi16(_mm_slli_si128(d0, 2), delta, 0);
  }
  f.window = pos;
  f.prediction = prediction;
}

// AVX2, orders that are a multiple of 16. Two changes against the form
// above keep each value's wait short:
//   - The newest 16 values and deltas are kept in registers as well as
//     stored, and each group of 16 taps further on reads entries stored at
//     least 16 values before, so no load waits for a store just made.
//   - The sum is split: all taps but the first meet values known before
//     the new one, so only one product, an add and the rounding lie between
//     a value and the prediction of the next.
// The residual's sign scales the deltas in one step (d, -d or 0).
namespace {

// [v, r0, ..., r14]: the entries move up one, v comes in at entry 0.
__attribute__((target("avx2"))) inline __m256i shift_in_zero(__m256i r) {
  return _mm256_alignr_epi8(r, _mm256_permute2x128_si256(r, r, 0x08), 14);
}

__attribute__((target("avx2"))) inline int16_t branchless_high_order_delta(int32_t x) {
  const int32_t s = x >> 31;
  const uint32_t m = static_cast<uint32_t>((x ^ s) - s);  // |x| <= 32768
  const int32_t len = 32 - std::countl_zero(m | (x == 0 ? 1u : 0u));
  return static_cast<int16_t>((len ^ s) - s);
}

// Taps in 16-lane groups: with a group count known here (the decoder's 96
// taps) they stay in registers for the whole block, else they are loaded and
// stored per value.
template <uint32_t Groups>
__attribute__((target("avx2"))) void high_order_avx2(LmsFilter16& f, int32_t* samples,
                                                     uint32_t count) {
  if (count == 0) return;
  const uint32_t n = Groups != 0 ? 16 * Groups : f.order;
  const uint32_t shift = f.shift;
  __m256i* const cp = reinterpret_cast<__m256i*>(f.coefficients);
  __m256i taps[Groups != 0 ? Groups : 1];
  if constexpr (Groups != 0)
    for (uint32_t g = 0; g < Groups; ++g) taps[g] = _mm256_load_si256(cp + g);
  int16_t* const h = f.history;
  uint32_t pos = f.window;
  int32_t prediction = f.prediction;
  __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + pos));
  __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + pos + lms16_delta_offset));
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t r = samples[i];
    const int32_t v = wrap_add(prediction, r);
    samples[i] = v;
    const __m256i sign = _mm256_set1_epi16(static_cast<int16_t>((r > 0) - (r < 0)));
    // Taps 0..15: the new window's entries 1..15 are the old 0..14.
    __m256i c0;
    if constexpr (Groups != 0) {
      c0 = taps[0] = _mm256_adds_epi16(taps[0], _mm256_sign_epi16(d0, sign));
    } else {
      c0 = _mm256_adds_epi16(_mm256_load_si256(cp), _mm256_sign_epi16(d0, sign));
      _mm256_store_si256(cp, c0);
    }
    const __m256i w0_moved = shift_in_zero(w0);
    __m256i acc = _mm256_madd_epi16(w0_moved, c0);
    // Taps 16 on: the new window's entry k is the old k - 1.
    const int16_t* const old_values = h + pos;
    const int16_t* const old_deltas = h + pos + lms16_delta_offset;
    for (uint32_t k = 16; k < n; k += 16) {
      const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(old_deltas + k));
      __m256i ck;
      if constexpr (Groups != 0) {
        ck = taps[k / 16] = _mm256_adds_epi16(taps[k / 16], _mm256_sign_epi16(d, sign));
      } else {
        ck = _mm256_adds_epi16(_mm256_load_si256(cp + k / 16), _mm256_sign_epi16(d, sign));
        _mm256_store_si256(cp + k / 16, ck);
      }
      acc = _mm256_add_epi32(
          acc, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(old_values + k - 1)), ck));
    }
    const __m128i half =
        _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    __m128i s = _mm_add_epi32(half, _mm_shuffle_epi32(half, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    const uint32_t partial = static_cast<uint32_t>(_mm_cvtsi128_si32(s));
    const int32_t tap0 = static_cast<int16_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(c0)));

    const int32_t x = sat16(v);
    const int16_t delta = branchless_high_order_delta(x);
    push_value(f, pos, x, delta);
    prediction = high_order_prediction(static_cast<int32_t>(static_cast<uint32_t>(x * tap0) + partial), shift);
    w0 = _mm256_or_si256(w0_moved, _mm256_zextsi128_si256(_mm_cvtsi32_si128(x & 0xFFFF)));
    d0 = _mm256_or_si256(shift_in_zero(d0), _mm256_zextsi128_si256(_mm_cvtsi32_si128(delta & 0xFFFF)));
  }
  if constexpr (Groups != 0)
    for (uint32_t g = 0; g < Groups; ++g) _mm256_store_si256(cp + g, taps[g]);
  f.window = pos;
  f.prediction = prediction;
}

}  // namespace

void lms16_high_order_avx2(LmsFilter16& f, int32_t* samples, uint32_t count) {
  if (f.order == 96)
    high_order_avx2<6>(f, samples, count);
  else
    high_order_avx2<0>(f, samples, count);
}

// Order 8: the taps and both windows stay in registers for the whole block,
// and the weighted sum is split: the seven taps that meet older values are
// summed before the new value is known, so that each value waits only for
// one product, an add and the shift. Only the eight newest values and
// deltas are ever read, so they are written back once, at the position the
// window has reached (with the same roll-overs as the plain code).
namespace {

struct LowOrderState {
  __m128i c, w, d;
  uint32_t shift, roll_to, pos;
  int32_t prediction;
};

__attribute__((target("sse2"), always_inline)) inline LowOrderState load_low(LmsFilter16& f) {
  return {_mm_load_si128(reinterpret_cast<const __m128i*>(f.coefficients)),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.values())),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.deltas())),
          f.shift, lms16_home + lms16_delta_offset - f.order, f.window, f.prediction};
}

__attribute__((target("sse2"), always_inline)) inline void store_low(const LowOrderState& st,
                                                                    LmsFilter16& f) {
  f.window = st.pos;
  f.prediction = st.prediction;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(f.values()), st.w);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(f.deltas()), st.d);
  _mm_store_si128(reinterpret_cast<__m128i*>(f.coefficients), st.c);
}

__attribute__((target("sse2"), always_inline)) inline int32_t low_step(LowOrderState& st, int32_t r) {
  // A positive residual subtracts the deltas, any other adds them.
  const __m128i neg = _mm_set1_epi16(static_cast<int16_t>(r > 0 ? -1 : 0));
  st.c = _mm_add_epi16(st.c, _mm_sub_epi16(_mm_xor_si128(st.d, neg), neg));
  const __m128i older = _mm_slli_si128(st.w, 2);  // entries 1..7 of the new window
  const uint32_t partial = static_cast<uint32_t>(hsum_sse2(_mm_madd_epi16(older, st.c)));
  const int32_t tap0 = static_cast<int16_t>(_mm_cvtsi128_si32(st.c));
  const int32_t out = wrap_add(st.prediction, r);
  const int16_t x = static_cast<int16_t>(out);
  st.prediction = static_cast<int32_t>(static_cast<uint32_t>(x * tap0) + partial) >> st.shift;
  st.w = _mm_insert_epi16(older, x, 0);
  st.d = _mm_insert_epi16(_mm_slli_si128(st.d, 2), x == 0 ? 0 : x < 0 ? 1 : -1, 0);
  st.pos = st.pos != 0 ? st.pos - 1 : st.roll_to;
  return out;
}

// Stages[0..S) in order on channels [0..C), one sample time at a time: the
// filters' chains are independent (or feed forward), so they overlap.
template <int C, int S>
__attribute__((target("sse2"))) void low_order_cascade(LmsFilter16* const* filters,
                                                       int32_t* const* samples, uint32_t count) {
  if (count == 0) return;
  LowOrderState st[S][C];
  for (int s = 0; s < S; ++s)
    for (int c = 0; c < C; ++c) st[s][c] = load_low(*filters[s * C + c]);
  for (uint32_t i = 0; i < count; ++i) {
    for (int c = 0; c < C; ++c) {
      int32_t v = samples[c][i];
      for (int s = 0; s < S; ++s) v = low_step(st[s][c], v);
      samples[c][i] = v;
    }
  }
  for (int s = 0; s < S; ++s)
    for (int c = 0; c < C; ++c) store_low(st[s][c], *filters[s * C + c]);
}

}  // namespace

void lms16_low_order_sse2(LmsFilter16& f, int32_t* samples, uint32_t count) {
  LmsFilter16* const filters[1] = {&f};
  int32_t* const s[1] = {samples};
  low_order_cascade<1, 1>(filters, s, count);
}

void lms16_low_order_cascade_sse2(LmsFilter16* const* filters, uint32_t stages, uint32_t channels,
                                  int32_t* const* samples, uint32_t count) {
  if (channels == 2 && stages == 2) low_order_cascade<2, 2>(filters, samples, count);
  else if (channels == 2 && stages == 1) low_order_cascade<2, 1>(filters, samples, count);
  else if (channels == 1 && stages == 2) low_order_cascade<1, 2>(filters, samples, count);
  else low_order_cascade<1, 1>(filters, samples, count);
}

#else  // no vector kernels on this target: only the plain loops run

bool audio_kernel_available(AudioKernel k) { return k == AudioKernel::scalar; }
void lms16_high_order_sse2(LmsFilter16& f, int32_t* s, uint32_t n) { f.decode_block_high_order(s, n); }
void lms16_high_order_avx2(LmsFilter16& f, int32_t* s, uint32_t n) { f.decode_block_high_order(s, n); }
void lms16_low_order_sse2(LmsFilter16& f, int32_t* s, uint32_t n) { f.decode_block_low_order(s, n); }
void lms16_low_order_cascade_sse2(LmsFilter16* const* filters, uint32_t stages, uint32_t channels,
                                  int32_t* const* samples, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    for (uint32_t c = 0; c < channels; ++c)
      for (uint32_t s = 0; s < stages; ++s)
        samples[c][i] = filters[s * channels + c]->decode_sample(samples[c][i]);
}

#endif

AudioKernel best_audio_kernel() {
  if (audio_kernel_available(AudioKernel::avx2)) return AudioKernel::avx2;
  if (audio_kernel_available(AudioKernel::sse2)) return AudioKernel::sse2;
  return AudioKernel::scalar;
}

}  // namespace px
