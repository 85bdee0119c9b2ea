// Vector kernels of the 16-bit LMS filters, which the run's kernels reach
// through decode_block and the cascade (lms_filter.cpp): the SSE2 ones at the
// sse2 level (the x86-64 baseline), the AVX2 ones at avx2. Each does what the
// plain loops of lms_filter.cpp do, in the same order per value:
//
//   adapt the taps with the deltas at the old window position, move the
//   window (rolling over as the plain code does), store the new value and
//   delta, form the weighted sum over the new window.
//
// The adaptation and the weighted sum run in one pass over the taps: each
// group of taps is adapted with the old window's deltas and multiplied with
// the new window's values at once. Saturating adds give the high-order
// form's sat16 of tap plus or minus delta exactly, and pairwise 16-bit
// products summed in 32-bit lanes wrap modulo 2^32 as the plain sum does.
// The kernels' windows live in registers and on their own stack for the
// length of a call; the filter's window, position and contents, is left as
// the plain code leaves it.
#include "codecs/audio/lms_filter_simd.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/attributes.h"

#if defined(__x86_64__) || defined(__i386__)
#define PX_AUDIO_X86 1
#include <immintrin.h>
#endif

namespace px {

#if PX_AUDIO_X86

namespace {

__attribute__((target("sse2"))) inline int32_t hsum_sse2(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

// Where the window of an order-n filter stands after `count` more values:
// one entry down per value, from index 0 on to 2560 - n.
inline uint32_t window_after(uint32_t pos, uint32_t count, uint32_t order) {
  if (count <= pos) return pos - count;
  const uint32_t top = lms16_home + lms16_delta_offset - order;
  return top - (count - pos - 1) % (top + 1);
}

}  // namespace

// High-order form. The plain step's chain from one value to the next runs
// through the whole weighted sum; the kernels split the sum by how recent
// the values are:
//   taps 0 and 1 meet the new value and the one before it: two scalar
//     products, the only work left once the value is known;
//   taps 2..7 meet values held in a register (lanes 2..7, lanes 0 and 1
//     zero), which a value enters two values after it was made;
//   taps 8 on meet values stored at least eight values before, loaded from
//     memory, so no load waits for a store just made.
// Taps 0..7 share one register and the scalar taps 0 and 1 are read out of
// it once adapted.
//
// The kernels keep their own windows for the length of a call, on the stack:
// the values, and the deltas three times over, negated, zero and as they are,
// in rows at a fixed stride. The residual's sign picks the row the deltas
// are loaded from, so adapting a group of taps is one saturating add (the
// deltas lie in -16..15, so negating them cannot overflow). Each row starts
// with its sign in eight lanes for taps 0..7, whose deltas are in a register.
// The windows are filled from the filter's at the start of a call and written
// back at its end, at the position the plain code's window reaches; between,
// they roll over on their own period.
namespace {

struct HighOrderWindows {
  static constexpr uint32_t length = 1016;  // entries per window
  struct Row {
    alignas(16) int16_t sign[8];
    int16_t deltas[length];
  };
  alignas(16) int16_t values[length];
  Row rows[3];  // by the residual's sign: -delta, 0, +delta

  // The position of the newest entry after a fill or a roll-over.
  static uint32_t top(uint32_t order) { return length - order; }

  uint32_t fill(const LmsFilter16& f) {
    const uint32_t n = f.order, pos = top(n);
    const int16_t* const v = f.history + f.window;
    const int16_t* const d = v + lms16_delta_offset;
    for (int32_t s = 0; s < 3; ++s)
      for (int16_t& lane : rows[s].sign) lane = static_cast<int16_t>(s - 1);
    std::memset(rows[1].deltas, 0, sizeof rows[1].deltas);
    for (uint32_t k = 0; k < n; ++k) {
      values[pos + k] = v[k];
      rows[0].deltas[pos + k] = static_cast<int16_t>(-d[k]);
      rows[2].deltas[pos + k] = d[k];
    }
    return pos;
  }

  // Moves the newest `order` entries from the windows' start to the top.
  uint32_t roll_over(uint32_t order) {
    const uint32_t to = top(order);
    std::memcpy(values + to, values, order * sizeof(int16_t));
    std::memcpy(rows[0].deltas + to, rows[0].deltas, order * sizeof(int16_t));
    std::memcpy(rows[2].deltas + to, rows[2].deltas, order * sizeof(int16_t));
    return to;
  }

  void write_back(LmsFilter16& f, uint32_t pos, uint32_t count) const {
    f.window = window_after(f.window, count, f.order);
    std::memcpy(f.values(), values + pos, f.order * sizeof(int16_t));
    std::memcpy(f.deltas(), rows[2].deltas + pos, f.order * sizeof(int16_t));
  }
};

// Saturates to 16 bits. Values out of range are rare, so this is meant as a
// branch that is seldom taken rather than a select on the value's chain.
inline int32_t sat16_rarely(int32_t v) {
  if (static_cast<uint32_t>(v) + 32768u > 65535u) return v < 0 ? -32768 : 32767;
  return v;
}

// high_order_delta without the test for 0: |x| | 1 has the bit length of
// |x|, and 1 for 0.
inline int32_t branchless_high_order_delta(int32_t x) {
  const int32_t s = x >> 31;
  const uint32_t m = static_cast<uint32_t>((x ^ s) - s) | 1u;  // |x| <= 32768
  const int32_t len = (31 ^ std::countl_zero(m)) + 1;          // the index of the top bit, plus 1
  return (len ^ s) - s;
}

// The scalar part of a step: the value from the prediction, the new
// prediction from taps 0 and 1 and the sum of the others, and the value and
// its deltas stored (the window has moved: `pos` is the new entry 0).
struct HighOrderScalars {
  int32_t prediction;
  int32_t x1, x2, d1;  // the old window's entries 0 and 1 and its delta 0

  inline int32_t step(HighOrderWindows& w, uint32_t pos, int32_t r, int32_t c0, int32_t c1,
                      uint32_t rest, uint32_t shift) {
    const int32_t v = wrap_add(prediction, r);
    const int32_t x = sat16_rarely(v);
    const uint32_t sum = static_cast<uint32_t>(x * c0) + static_cast<uint32_t>(x1 * c1) + rest;
    prediction = high_order_prediction(static_cast<int32_t>(sum), shift);
    const int32_t d = branchless_high_order_delta(x);
    w.values[pos] = static_cast<int16_t>(x);
    w.rows[0].deltas[pos] = static_cast<int16_t>(-d);
    w.rows[2].deltas[pos] = static_cast<int16_t>(d);
    x2 = x1;
    x1 = x;
    d1 = d;
    return v;
  }
};

// Lanes 2..7 of the values register and all of the deltas register, as the
// first step expects them before it moves them up one lane.
struct HighOrderLanes {
  __m128i values, deltas;
};

__attribute__((target("sse2"))) PX_FORCE_INLINE HighOrderLanes load_lanes(const LmsFilter16& f) {
  const __m128i from2 = _mm_setr_epi16(0, 0, -1, -1, -1, -1, -1, -1);
  return {
      _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(f.history + f.window)), from2),
      _mm_loadu_si128(
          reinterpret_cast<const __m128i*>(f.history + f.window + lms16_delta_offset + 1))};
}

inline HighOrderScalars load_scalars(const LmsFilter16& f) {
  const int16_t* const v = f.history + f.window;
  return {f.prediction, v[0], v[1], v[lms16_delta_offset]};
}

// Keeps a running sum in the order written: regrouped into a tree, as the
// compiler would, the 96-tap sums need more registers than there are.
__attribute__((target("sse2"))) PX_FORCE_INLINE void in_order(__m128i& v) { asm("" : "+x"(v)); }
__attribute__((target("avx2"))) PX_FORCE_INLINE void in_order(__m256i& v) { asm("" : "+x"(v)); }

__attribute__((target("sse2"))) PX_FORCE_INLINE __m128i load8(const int16_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("avx2"))) PX_FORCE_INLINE __m256i load16(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// SSE2, orders that are a multiple of 8: taps 8 on in groups of 8, kept in
// registers for the decoder's 96 taps (N = 96), else loaded and stored per
// value; the deltas of taps 0..7 are multiplied by the sign lanes.
template <uint32_t N>
__attribute__((target("sse2"))) void high_order_sse2(LmsFilter16& f, int32_t* samples,
                                                     uint32_t count) {
  if (count == 0) return;
  const uint32_t n = N != 0 ? N : f.order;
  const uint32_t shift = f.shift;
  __m128i* const cp = reinterpret_cast<__m128i*>(f.coefficients);
  __m128i taps[N != 0 ? N / 8 : 1];  // taps[g]: taps 8g..8g+7, g >= 1
  if constexpr (N != 0)
    for (uint32_t g = 1; g < N / 8; ++g) taps[g] = _mm_load_si128(cp + g);
  __m128i t0 = _mm_load_si128(cp);
  auto [vw, dw] = load_lanes(f);
  HighOrderScalars sc = load_scalars(f);
  HighOrderWindows w;
  uint32_t pos = w.fill(f);
  for (uint32_t i = 0;;) {
    for (const uint32_t end = i + std::min(count - i, pos); i < end; ++i) {
      const int32_t r = samples[i];
      const HighOrderWindows::Row& row = w.rows[static_cast<uint32_t>(r > 0) + (r >= 0)];
      const int16_t* const old_values = w.values + pos;
      const int16_t* const deltas = row.deltas + pos;
      vw = _mm_insert_epi16(_mm_slli_si128(vw, 2), sc.x2, 2);
      dw = _mm_insert_epi16(_mm_slli_si128(dw, 2), sc.d1, 0);
      const __m128i sign = _mm_load_si128(reinterpret_cast<const __m128i*>(row.sign));
      t0 = _mm_adds_epi16(t0, _mm_mullo_epi16(dw, sign));
      __m128i acc = _mm_madd_epi16(vw, t0);
      // Tap k meets the new window's entry k, the old one's k - 1.
#pragma GCC unroll 64
      for (uint32_t g = 1; g < n / 8; ++g) {
        if constexpr (N != 0) {
          taps[g] = _mm_adds_epi16(taps[g], load8(deltas + 8 * g));
          acc = _mm_add_epi32(acc, _mm_madd_epi16(load8(old_values + 8 * g - 1), taps[g]));
          in_order(acc);
        } else {
          const __m128i t = _mm_adds_epi16(_mm_load_si128(cp + g), load8(deltas + 8 * g));
          _mm_store_si128(cp + g, t);
          acc = _mm_add_epi32(acc, _mm_madd_epi16(load8(old_values + 8 * g - 1), t));
        }
      }
      const int32_t c0 = static_cast<int16_t>(_mm_cvtsi128_si32(t0));
      const int32_t c1 = static_cast<int16_t>(_mm_extract_epi16(t0, 1));
      samples[i] = sc.step(w, --pos, r, c0, c1, static_cast<uint32_t>(hsum_sse2(acc)), shift);
    }
    if (i == count) break;
    pos = w.roll_over(n);
  }
  _mm_store_si128(cp, t0);
  if constexpr (N != 0)
    for (uint32_t g = 1; g < N / 8; ++g) _mm_store_si128(cp + g, taps[g]);
  f.prediction = sc.prediction;
  w.write_back(f, pos, count);
}

// AVX2, orders that are a multiple of 16: taps 8..15 as above, from 16 on in
// groups of 16; the deltas of taps 0..7 take the sign lanes' sign.
template <uint32_t N>
__attribute__((target(PX_AVX2_TARGET))) void high_order_avx2(LmsFilter16& f, int32_t* samples,
                                                             uint32_t count) {
  if (count == 0) return;
  const uint32_t n = N != 0 ? N : f.order;
  const uint32_t shift = f.shift;
  __m128i* const cp = reinterpret_cast<__m128i*>(f.coefficients);
  __m256i* const wide = reinterpret_cast<__m256i*>(f.coefficients);
  __m256i taps[N != 0 ? N / 16 : 1];  // taps[g]: taps 16g..16g+15, g >= 1
  if constexpr (N != 0)
    for (uint32_t g = 1; g < N / 16; ++g) taps[g] = _mm256_load_si256(wide + g);
  __m128i t0 = _mm_load_si128(cp), t8 = _mm_load_si128(cp + 1);
  auto [vw, dw] = load_lanes(f);
  HighOrderScalars sc = load_scalars(f);
  HighOrderWindows w;
  uint32_t pos = w.fill(f);
  for (uint32_t i = 0;;) {
    for (const uint32_t end = i + std::min(count - i, pos); i < end; ++i) {
      const int32_t r = samples[i];
      const HighOrderWindows::Row& row = w.rows[static_cast<uint32_t>(r > 0) + (r >= 0)];
      const int16_t* const old_values = w.values + pos;
      const int16_t* const deltas = row.deltas + pos;
      vw = _mm_insert_epi16(_mm_slli_si128(vw, 2), sc.x2, 2);
      dw = _mm_insert_epi16(_mm_slli_si128(dw, 2), sc.d1, 0);
      const __m128i sign = _mm_load_si128(reinterpret_cast<const __m128i*>(row.sign));
      t0 = _mm_adds_epi16(t0, _mm_sign_epi16(dw, sign));
      t8 = _mm_adds_epi16(t8, load8(deltas + 8));
      const __m128i near =
          _mm_add_epi32(_mm_madd_epi16(vw, t0), _mm_madd_epi16(load8(old_values + 7), t8));
      __m256i acc = _mm256_setzero_si256();
#pragma GCC unroll 32
      for (uint32_t g = 1; g < n / 16; ++g) {
        if constexpr (N != 0) {
          taps[g] = _mm256_adds_epi16(taps[g], load16(deltas + 16 * g));
          acc = _mm256_add_epi32(acc, _mm256_madd_epi16(load16(old_values + 16 * g - 1), taps[g]));
          in_order(acc);
        } else {
          const __m256i t = _mm256_adds_epi16(_mm256_load_si256(wide + g), load16(deltas + 16 * g));
          _mm256_store_si256(wide + g, t);
          acc = _mm256_add_epi32(acc, _mm256_madd_epi16(load16(old_values + 16 * g - 1), t));
        }
      }
      const __m128i all = _mm_add_epi32(
          near, _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1)));
      const int32_t c0 = static_cast<int16_t>(_mm_cvtsi128_si32(t0));
      const int32_t c1 = static_cast<int16_t>(_mm_extract_epi16(t0, 1));
      samples[i] = sc.step(w, --pos, r, c0, c1, static_cast<uint32_t>(hsum_sse2(all)), shift);
    }
    if (i == count) break;
    pos = w.roll_over(n);
  }
  _mm_store_si128(cp, t0);
  _mm_store_si128(cp + 1, t8);
  if constexpr (N != 0)
    for (uint32_t g = 1; g < N / 16; ++g) _mm256_store_si256(wide + g, taps[g]);
  f.prediction = sc.prediction;
  w.write_back(f, pos, count);
}

}  // namespace

void lms16_high_order_sse2(LmsFilter16& f, int32_t* samples, uint32_t count) {
  if (f.order == 96)
    high_order_sse2<96>(f, samples, count);
  else
    high_order_sse2<0>(f, samples, count);
}

void lms16_high_order_avx2(LmsFilter16& f, int32_t* samples, uint32_t count) {
  if (f.order == 96)
    high_order_avx2<96>(f, samples, count);
  else
    high_order_avx2<0>(f, samples, count);
}

// Order 8: the taps and the values stay in registers for the whole block,
// and the weighted sum is split: the seven taps that meet older values are
// summed before the new value is known, so that each value waits only for
// one product, an add and the shift. The low form's delta is a function of
// the stored value (its negated sign), so no delta window is kept: the
// deltas of the window are worked out from its values each step, and both
// are written back once, at the position the window has reached (with the
// same roll-overs as the plain code), the position itself worked out once
// from the count. A filter whose deltas were set otherwise (no decoder does
// so) runs its first values through the plain step, until those deltas have
// left the window.
namespace {

struct LowOrderState {
  __m128i c, w;
  int32_t prediction;
};

// The deltas of low-order values: -1 for a positive one, +1 for a negative
// one, 0 for 0.
__attribute__((target("sse2"))) PX_FORCE_INLINE __m128i low_order_deltas(__m128i w) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_sub_epi16(_mm_cmpgt_epi16(w, zero), _mm_cmpgt_epi16(zero, w));
}

__attribute__((target("sse2"))) inline bool deltas_follow_values(const LmsFilter16& f) {
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.history + f.window));
  const __m128i d =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.history + f.window + lms16_delta_offset));
  return _mm_movemask_epi8(_mm_cmpeq_epi16(low_order_deltas(w), d)) == 0xFFFF;
}

// The plain steps, sample time by sample time, while some filter's deltas
// do not follow from its values; returns the sample times done.
__attribute__((target("sse2"))) uint32_t settle_low_order(LmsFilter16* const* filters,
                                                          uint32_t stages, uint32_t channels,
                                                          int32_t* const* samples, uint32_t count) {
  uint32_t i = 0;
  for (; i < count; ++i) {
    bool settled = true;
    for (uint32_t k = 0; k < stages * channels; ++k)
      settled = settled && deltas_follow_values(*filters[k]);
    if (settled) break;
    for (uint32_t c = 0; c < channels; ++c)
      for (uint32_t s = 0; s < stages; ++s)
        samples[c][i] = filters[s * channels + c]->decode_sample(samples[c][i]);
  }
  return i;
}

__attribute__((target("sse2"))) PX_FORCE_INLINE LowOrderState load_low(const LmsFilter16& f) {
  return {_mm_load_si128(reinterpret_cast<const __m128i*>(f.coefficients)),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.history + f.window)), f.prediction};
}

__attribute__((target("sse2"))) PX_FORCE_INLINE void store_low(const LowOrderState& st,
                                                               LmsFilter16& f, uint32_t count) {
  f.window = window_after(f.window, count, f.order);
  f.prediction = st.prediction;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(f.values()), st.w);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(f.deltas()), low_order_deltas(st.w));
  _mm_store_si128(reinterpret_cast<__m128i*>(f.coefficients), st.c);
}

// The step once the taps are adapted.
__attribute__((target("sse2"))) PX_FORCE_INLINE int32_t low_step_rest(LowOrderState& st, int32_t r,
                                                                      uint32_t shift) {
  const __m128i older = _mm_slli_si128(st.w, 2);  // entries 1..7 of the new window
  const uint32_t partial = static_cast<uint32_t>(hsum_sse2(_mm_madd_epi16(older, st.c)));
  const int32_t tap0 = static_cast<int16_t>(_mm_cvtsi128_si32(st.c));
  const int32_t out = wrap_add(st.prediction, r);
  const int16_t x = static_cast<int16_t>(out);
  st.prediction = static_cast<int32_t>(static_cast<uint32_t>(x * tap0) + partial) >> shift;
  st.w = _mm_insert_epi16(older, x, 0);
  return out;
}

// Per residual sign, the lanes that flip the deltas: all set when r > 0.
alignas(16) constexpr int16_t flip_lanes[2][8] = {{0, 0, 0, 0, 0, 0, 0, 0},
                                                  {-1, -1, -1, -1, -1, -1, -1, -1}};

// A positive residual subtracts the deltas, any other adds them.
__attribute__((target("sse2"))) PX_FORCE_INLINE int32_t low_step_sse2(LowOrderState& st, int32_t r,
                                                                      uint32_t shift) {
  const __m128i flip = _mm_load_si128(reinterpret_cast<const __m128i*>(flip_lanes[r > 0]));
  st.c = _mm_add_epi16(st.c, _mm_sub_epi16(_mm_xor_si128(low_order_deltas(st.w), flip), flip));
  return low_step_rest(st, r, shift);
}

// Per residual sign, what the values' signs are multiplied by: subtracting
// the deltas adds the signs.
alignas(16) constexpr int16_t sign_lanes[2][8] = {{-1, -1, -1, -1, -1, -1, -1, -1},
                                                  {1, 1, 1, 1, 1, 1, 1, 1}};

__attribute__((target("avx2"))) PX_FORCE_INLINE int32_t low_step_avx2(LowOrderState& st, int32_t r,
                                                                      uint32_t shift) {
  const __m128i sign = _mm_load_si128(reinterpret_cast<const __m128i*>(sign_lanes[r > 0]));
  st.c = _mm_add_epi16(st.c, _mm_sign_epi16(sign, st.w));
  return low_step_rest(st, r, shift);
}

// Stages[0..S) in order on channels [0..C), one sample time at a time: the
// filters' chains are independent (or feed forward), so they overlap. With
// two stages the second runs one sample time behind the first, so that its
// input is ready when its step starts. The SSE2 and AVX2 forms differ only
// in the step.
#define PX_LOW_ORDER_CASCADE(step)                                                         \
  const uint32_t settled = settle_low_order(filters, S, C, samples, count);                \
  if (settled == count) return;                                                            \
  const uint32_t n = count - settled;                                                      \
  int32_t* s[C];                                                                           \
  LowOrderState st[S][C];                                                                  \
  uint32_t shift[S][C];                                                                    \
  for (int c = 0; c < C; ++c) {                                                            \
    s[c] = samples[c] + settled;                                                           \
    for (int k = 0; k < S; ++k) {                                                          \
      st[k][c] = load_low(*filters[k * C + c]);                                            \
      shift[k][c] = filters[k * C + c]->shift;                                             \
    }                                                                                      \
  }                                                                                        \
  if constexpr (S == 1) {                                                                  \
    for (uint32_t i = 0; i < n; ++i)                                                       \
      _Pragma("GCC unroll 2") for (int c = 0; c < C; ++c) s[c][i] =                        \
          step(st[0][c], s[c][i], shift[0][c]);                                            \
  } else {                                                                                 \
    int32_t first[C];                                                                      \
    for (int c = 0; c < C; ++c) first[c] = step(st[0][c], s[c][0], shift[0][c]);           \
    for (uint32_t i = 1; i < n; ++i) _Pragma("GCC unroll 2") for (int c = 0; c < C; ++c) { \
        const int32_t ahead = step(st[0][c], s[c][i], shift[0][c]);                        \
        s[c][i - 1] = step(st[1][c], first[c], shift[1][c]);                               \
        first[c] = ahead;                                                                  \
      }                                                                                    \
    for (int c = 0; c < C; ++c) s[c][n - 1] = step(st[1][c], first[c], shift[1][c]);       \
  }                                                                                        \
  for (int k = 0; k < S; ++k)                                                              \
    for (int c = 0; c < C; ++c) store_low(st[k][c], *filters[k * C + c], n);

template <int C, int S>
__attribute__((target("sse2"))) void low_order_cascade_sse2(LmsFilter16* const* filters,
                                                            int32_t* const* samples,
                                                            uint32_t count) {
  PX_LOW_ORDER_CASCADE(low_step_sse2)
}

template <int C, int S>
__attribute__((target(PX_AVX2_TARGET))) void low_order_cascade_avx2(LmsFilter16* const* filters,
                                                                    int32_t* const* samples,
                                                                    uint32_t count) {
  PX_LOW_ORDER_CASCADE(low_step_avx2)
}

#undef PX_LOW_ORDER_CASCADE

// Runs `body.operator()<C, S>()` with the cascade's channel count C and
// stage count S (one or two each) as constants, so that each of the four
// shapes gets its own unrolled loop.
template <class Body>
void for_cascade_shape(uint32_t channels, uint32_t stages, Body body) {
  if (channels == 2 && stages == 2)
    body.template operator()<2, 2>();
  else if (channels == 2 && stages == 1)
    body.template operator()<2, 1>();
  else if (channels == 1 && stages == 2)
    body.template operator()<1, 2>();
  else
    body.template operator()<1, 1>();
}

}  // namespace

void lms16_low_order_sse2(LmsFilter16& f, int32_t* samples, uint32_t count) {
  LmsFilter16* const filters[1] = {&f};
  int32_t* const s[1] = {samples};
  low_order_cascade_sse2<1, 1>(filters, s, count);
}

void lms16_low_order_avx2(LmsFilter16& f, int32_t* samples, uint32_t count) {
  LmsFilter16* const filters[1] = {&f};
  int32_t* const s[1] = {samples};
  low_order_cascade_avx2<1, 1>(filters, s, count);
}

void lms16_low_order_cascade_sse2(LmsFilter16* const* filters, uint32_t stages, uint32_t channels,
                                  int32_t* const* samples, uint32_t count) {
  for_cascade_shape(channels, stages,
                    [&]<int C, int S>() { low_order_cascade_sse2<C, S>(filters, samples, count); });
}

void lms16_low_order_cascade_avx2(LmsFilter16* const* filters, uint32_t stages, uint32_t channels,
                                  int32_t* const* samples, uint32_t count) {
  for_cascade_shape(channels, stages,
                    [&]<int C, int S>() { low_order_cascade_avx2<C, S>(filters, samples, count); });
}

#else  // no vector kernels on this target: the plain loops run at every level

void lms16_high_order_sse2(LmsFilter16& f, int32_t* s, uint32_t n) {
  f.decode_block_high_order(s, n);
}
void lms16_high_order_avx2(LmsFilter16& f, int32_t* s, uint32_t n) {
  f.decode_block_high_order(s, n);
}
void lms16_low_order_sse2(LmsFilter16& f, int32_t* s, uint32_t n) {
  f.decode_block_low_order(s, n);
}
void lms16_low_order_avx2(LmsFilter16& f, int32_t* s, uint32_t n) {
  f.decode_block_low_order(s, n);
}
void lms16_low_order_cascade_sse2(LmsFilter16* const* filters, uint32_t stages, uint32_t channels,
                                  int32_t* const* samples, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    for (uint32_t c = 0; c < channels; ++c)
      for (uint32_t s = 0; s < stages; ++s)
        samples[c][i] = filters[s * channels + c]->decode_sample(samples[c][i]);
}
void lms16_low_order_cascade_avx2(LmsFilter16* const* filters, uint32_t stages, uint32_t channels,
                                  int32_t* const* samples, uint32_t count) {
  lms16_low_order_cascade_sse2(filters, stages, channels, samples, count);
}

#endif

}  // namespace px
