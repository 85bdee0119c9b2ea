/*
 * Decodes two interleaved channels of prediction residuals, each with a pair of sign-sign adaptive
 * filters: the channel's own filter runs over its past outputs, and a cross filter runs over the
 * other channel's latest sample. The prediction is the sum of both filters, with its magnitude
 * shifted right and its sign restored. Per sample, CrossChannelFilter::begin puts the cross input
 * and forms that prediction, and finish adapts both filters by the residual's sign, moves their
 * windows and puts the output into the own filter. Channel 0's cross input is channel 1's previous
 * output, and channel 1's is channel 0's current output. For 8 own and 4 cross taps with a
 * non-scalar kernel, the same steps run on register copies (FixedHalf, or the AVX2 VectorHalf on
 * x86) that are loaded from the filters and stored back around the block.
 */
#include "codecs/audio/stereo_filter.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
// Enables the AVX2 form below; other targets run the fixed orders through FixedHalf::step.
#define PX_AUDIO_X86 1
#include <immintrin.h>
#endif

namespace px {

// Puts the window back at home and clears the order entries there and every coefficient, so the
// first sums after a reset are 0.
void LmsFilter32::reset() {
  window = lms32_home;
  std::memset(history + window, 0, order * sizeof(int32_t));
  std::memset(coefficients, 0, order * sizeof(int32_t));
}

// After move_window, entry i still holds the previous put's entry i - 1, so each new entry is x
// minus it, in wrapping 32-bit arithmetic: with last entries 5, 2 and x = 9, the new entries are
// 9, 4, 7. Entries from alternating_taps up are left as they are.
void LmsFilter32::put(int32_t x) {
  int32_t* e = entries();
  const uint32_t ux = static_cast<uint32_t>(x);
  e[0] = x;
  for (uint32_t i = 1; i < alternating_taps; ++i)
    e[i] = static_cast<int32_t>(ux - static_cast<uint32_t>(e[i]));
}

// Stepping the window back one place makes every old entry move up one index. At 0, the newest
// order - 1 entries are copied to the end of the history: with order 4 and history size H, old
// entries 0..2 land at H-3..H-1 and entry 0 at H-4 waits for the next put.
void LmsFilter32::move_window() {
  if (window != 0) {
    --window;
    return;
  }
  const uint32_t to = lms32_history_size - order;
  std::memmove(history + to + 1, history, (order - 1u) * sizeof(int32_t));
  window = to;
}

// Each product is taken in 64 bits and the sum wraps modulo 2^64; begin reads it as signed.
uint64_t LmsFilter32::weighted_sum() const {
  const int32_t* e = history + window;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < order; ++i)
    sum += static_cast<uint64_t>(static_cast<int64_t>(coefficients[i]) * e[i]);
  return sum;
}

// Additions and subtractions wrap as unsigned 32-bit, and a zero residual leaves every coefficient
// unchanged.
void LmsFilter32::adapt(int32_t r) {
  const int32_t* e = history + window;
  if (r > 0) {
    for (uint32_t i = 0; i < order; ++i)
      coefficients[i] = static_cast<int32_t>(static_cast<uint32_t>(coefficients[i]) +
                                             static_cast<uint32_t>(e[i]));
  } else if (r < 0) {
    for (uint32_t i = 0; i < order; ++i)
      coefficients[i] = static_cast<int32_t>(static_cast<uint32_t>(coefficients[i]) -
                                             static_cast<uint32_t>(e[i]));
  }
}

int32_t CrossChannelFilter::begin(int32_t c) {
  cross_filter.put(c);
  sum_ = own_filter.weighted_sum() + cross_filter.weighted_sum();
  // The magnitude of the sum shifted right, with the sum's sign.
  const int64_t h = static_cast<int64_t>(sum_);
  // s is all ones for a negative sum, so m is its magnitude and the result rounds toward zero: a
  // sum of -100 with shift 3 gives m 100, q 12 and -12, where an arithmetic shift would give -13.
  const uint64_t s = h < 0 ? ~uint64_t{0} : 0;
  const uint64_t m = (sum_ ^ s) - s;
  const uint64_t q = static_cast<uint64_t>(static_cast<int64_t>(m) >> shift);
  const uint32_t s32 = static_cast<uint32_t>(s);
  return static_cast<int32_t>((static_cast<uint32_t>(q) ^ s32) - s32);
}

// Adaptation uses the entries the prediction just read, so it comes before the windows move; the
// cross filter's next entry is put by the next begin, not here.
void CrossChannelFilter::finish(int32_t r, int32_t out) {
  own_filter.adapt(r);
  own_filter.move_window();
  own_filter.put(out);
  cross_filter.adapt(r);
  cross_filter.move_window();
}

// a sets the alternating taps only when b is 0, and b above 4 splits into b own taps and b - 4
// cross taps. For example, b = 8 gives own 8/8 and cross 4/4, the form decode_fixed_orders
// handles, while b = 2 gives order 4 with 4 alternating taps in both filters.
void StereoFilterPair::init(int32_t a, int32_t b) {
  const int32_t alt = std::max(a, 4);
  uint8_t own_order = 4, own_alt = static_cast<uint8_t>(alt);
  uint8_t cross_order = 4, cross_alt = static_cast<uint8_t>(alt);
  if (b != 0) own_alt = cross_alt = 4;
  if (b > 4) {
    own_order = own_alt = static_cast<uint8_t>(b);
    cross_order = static_cast<uint8_t>(b - 4);
    cross_alt = static_cast<uint8_t>(std::max(b - 4, 4));
  }
  for (CrossChannelFilter& ch : channels) {
    ch.shift = 23;
    ch.own_filter.order = own_order;
    ch.own_filter.alternating_taps = own_alt;
    ch.cross_filter.order = cross_order;
    ch.cross_filter.alternating_taps = cross_alt;
  }
  reset();
}

void StereoFilterPair::reset() {
  for (CrossChannelFilter& ch : channels) {
    ch.own_filter.reset();
    ch.cross_filter.reset();
  }
}

namespace {
void decode_fixed_orders(StereoFilterPair& pair, int32_t* ch0, int32_t* ch1, uint32_t count,
                         AudioKernel kernel);
}

void StereoFilterPair::decode(int32_t* ch0, int32_t* ch1, uint32_t count, AudioKernel kernel) {
  // The fixed path is taken only when the kernel is not scalar and both channels have own 8/8 and
  // cross 4/4.
  bool fixed = kernel != AudioKernel::scalar;
  for (const CrossChannelFilter& h : channels)
    fixed = fixed && h.own_filter.order == 8 && h.own_filter.alternating_taps == 8 &&
            h.cross_filter.order == 4 && h.cross_filter.alternating_taps == 4;
  if (fixed) {
    decode_fixed_orders(*this, ch0, ch1, count, kernel);
    return;
  }
  // p carries channel 1's previous output as channel 0's cross input; it starts at 0 in every
  // call, not at the previous block's last sample.
  int32_t p = 0;
  for (uint32_t i = 0; i < count; ++i) {
    ch0[i] = channels[0].decode_sample(ch0[i], p);
    ch1[i] = channels[1].decode_sample(ch1[i], ch0[i]);
    p = ch1[i];
  }
}

namespace {

// One half with 8 own and 4 cross taps, windows held as the entries after
// their last put (the cross window's move down is implied: entry i of the
// next put reads the previous entry i - 1).
struct FixedHalf {
  uint32_t shift;
  uint32_t own_pos, cross_pos;  // window positions as the plain steps keep them
  // wo and co are the own entries and coefficients, wx the cross entries of the last put, and cx
  // the cross coefficients.
  int32_t wo[8], co[8], wx[4], cx[4];

  // Gives the position move_window would reach without moving the history, because wo and wx hold
  // every entry the steps read and store writes them at the final positions.
  static uint32_t down(uint32_t pos, uint32_t order) {
    return pos != 0 ? pos - 1 : lms32_history_size - order;
  }

  void load(const CrossChannelFilter& h) {
    shift = h.shift;
    own_pos = h.own_filter.window;
    cross_pos = h.cross_filter.window;
    for (int i = 0; i < 8; ++i) {
      wo[i] = h.own_filter.history[own_pos + i];
      co[i] = h.own_filter.coefficients[i];
    }
    // Entries 1..3 of the (moved) cross window are the last put's 0..2;
    // right after a reset they are the zeroed entries at home.
    for (int i = 0; i < 3; ++i) wx[i] = h.cross_filter.history[cross_pos + 1 + i];
    wx[3] = 0;  // never read again: the next put drops it
    for (int i = 0; i < 4; ++i) cx[i] = h.cross_filter.coefficients[i];
  }

  // Writes to the same places load reads, so a later plain or fixed call continues from this
  // state.
  void store(CrossChannelFilter& h) const {
    h.own_filter.window = own_pos;
    h.cross_filter.window = cross_pos;
    for (int i = 0; i < 8; ++i) {
      h.own_filter.history[own_pos + i] = wo[i];
      h.own_filter.coefficients[i] = co[i];
    }
    for (int i = 0; i < 3; ++i) h.cross_filter.history[cross_pos + 1 + i] = wx[i];
    for (int i = 0; i < 4; ++i) h.cross_filter.coefficients[i] = cx[i];
  }

  int32_t step(int32_t r, int32_t c) {
    const uint32_t uc = static_cast<uint32_t>(c);
    int32_t x[4];
    x[0] = c;
    // Matches put into the moved cross window: x[i] is c minus the previous put's entry i - 1.
    for (int i = 1; i < 4; ++i) x[i] = static_cast<int32_t>(uc - static_cast<uint32_t>(wx[i - 1]));
    uint64_t h = 0;
    for (int i = 0; i < 8; ++i) h += static_cast<uint64_t>(static_cast<int64_t>(co[i]) * wo[i]);
    for (int i = 0; i < 4; ++i) h += static_cast<uint64_t>(static_cast<int64_t>(cx[i]) * x[i]);
    const uint64_t s = static_cast<int64_t>(h) < 0 ? ~uint64_t{0} : 0;
    const uint64_t q = static_cast<uint64_t>(static_cast<int64_t>((h ^ s) - s) >> shift);
    const uint32_t s32 = static_cast<uint32_t>(s);
    const uint32_t out = static_cast<uint32_t>(r) + ((static_cast<uint32_t>(q) ^ s32) - s32);
    // Adapt by the residual's sign: +entry, -entry or nothing.
    const uint32_t neg = r < 0 ? ~0u : 0u, on = r != 0 ? ~0u : 0u;
    // (v ^ neg) - neg negates v when r < 0, and & on zeroes it when r is 0, which is adapt without
    // branches.
    for (int i = 0; i < 8; ++i)
      co[i] = static_cast<int32_t>(static_cast<uint32_t>(co[i]) +
                                   (((static_cast<uint32_t>(wo[i]) ^ neg) - neg) & on));
    for (int i = 0; i < 4; ++i)
      cx[i] = static_cast<int32_t>(static_cast<uint32_t>(cx[i]) +
                                   (((static_cast<uint32_t>(x[i]) ^ neg) - neg) & on));
    own_pos = down(own_pos, 8);
    // Counting down from 7 means wo[i - 1] still holds the old entry when wo[i] is written.
    for (int i = 7; i >= 1; --i) wo[i] = static_cast<int32_t>(out - static_cast<uint32_t>(wo[i - 1]));
    wo[0] = static_cast<int32_t>(out);
    for (int i = 0; i < 4; ++i) wx[i] = x[i];
    cross_pos = down(cross_pos, 4);
    return static_cast<int32_t>(out);
  }
};

}  // namespace

namespace {

#if PX_AUDIO_X86
// The AVX2 form: the own window and taps in one 8-lane register each, the
// cross ones in 4-lane registers; products of 32-bit values taken four at
// a time as 64-bit lanes, summed with wrap-around.
struct VectorHalf {
  __m256i wo, co;
  __m128i wx, cx;
  uint32_t shift, own_pos, cross_pos;
};

__attribute__((target("avx2"))) inline VectorHalf to_vector(const FixedHalf& f) {
  return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(f.wo)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f.co)),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.wx)),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.cx)),
          f.shift, f.own_pos, f.cross_pos};
}

__attribute__((target("avx2"))) inline void from_vector(const VectorHalf& v, FixedHalf& f) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(f.wo), v.wo);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(f.co), v.co);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(f.wx), v.wx);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(f.cx), v.cx);
  f.own_pos = v.own_pos;
  f.cross_pos = v.cross_pos;
}

__attribute__((target("avx2"))) inline int32_t vector_step(VectorHalf& v, int32_t r, int32_t c) {
  // Put c: entry 0 is c, entry i is c minus the previous entry i - 1.
  const __m128i x = _mm_sub_epi32(_mm_set1_epi32(c), _mm_slli_si128(v.wx, 4));
  // cvtepi32_epi64 sign-extends four values into 64-bit lanes, and mul_epi32 multiplies their low
  // halves as signed, so each product is exact. The 12 products fold to 4 lanes, then 2, then one
  // wrapping sum, as in FixedHalf::step.
  __m256i sum = _mm256_add_epi64(
      _mm256_mul_epi32(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(v.co)),
                       _mm256_cvtepi32_epi64(_mm256_castsi256_si128(v.wo))),
      _mm256_mul_epi32(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(v.co, 1)),
                       _mm256_cvtepi32_epi64(_mm256_extracti128_si256(v.wo, 1))));
  sum = _mm256_add_epi64(sum, _mm256_mul_epi32(_mm256_cvtepi32_epi64(v.cx), _mm256_cvtepi32_epi64(x)));
  const __m128i s2 = _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  alignas(16) uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), s2);
  const uint64_t h = lanes[0] + lanes[1];
  const uint64_t s = static_cast<int64_t>(h) < 0 ? ~uint64_t{0} : 0;
  const uint64_t q = static_cast<uint64_t>(static_cast<int64_t>((h ^ s) - s) >> v.shift);
  const uint32_t s32 = static_cast<uint32_t>(s);
  const uint32_t out = static_cast<uint32_t>(r) + ((static_cast<uint32_t>(q) ^ s32) - s32);
  // Adapt by the residual's sign: +entry, -entry or nothing.
  const int32_t neg = r < 0 ? -1 : 0, on = r != 0 ? -1 : 0;
  const __m256i neg8 = _mm256_set1_epi32(neg), on8 = _mm256_set1_epi32(on);
  v.co = _mm256_add_epi32(v.co, _mm256_and_si256(_mm256_sub_epi32(_mm256_xor_si256(v.wo, neg8), neg8), on8));
  const __m128i neg4 = _mm_set1_epi32(neg), on4 = _mm_set1_epi32(on);
  v.cx = _mm_add_epi32(v.cx, _mm_and_si128(_mm_sub_epi32(_mm_xor_si128(x, neg4), neg4), on4));
  // Put out into the own window.
  const __m256i up = _mm256_blend_epi32(
      _mm256_permutevar8x32_epi32(v.wo, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6)),
      _mm256_setzero_si256(), 0x01);
  // up is [0, wo0..wo6], so lane 0 becomes out and lane i becomes out - wo[i-1], the same put as
  // FixedHalf::step.
  v.wo = _mm256_sub_epi32(_mm256_set1_epi32(static_cast<int32_t>(out)), up);
  v.wx = x;
  v.own_pos = FixedHalf::down(v.own_pos, 8);
  v.cross_pos = FixedHalf::down(v.cross_pos, 4);
  return static_cast<int32_t>(out);
}

// Uses the same channel interleaving as StereoFilterPair::decode, with both halves kept in
// registers for the whole block.
__attribute__((target("avx2"))) void decode_avx2(FixedHalf& a, FixedHalf& b, int32_t* ch0,
                                                 int32_t* ch1, uint32_t count) {
  VectorHalf va = to_vector(a), vb = to_vector(b);
  int32_t p = 0;
  for (uint32_t i = 0; i < count; ++i) {
    ch0[i] = vector_step(va, ch0[i], p);
    ch1[i] = vector_step(vb, ch1[i], ch0[i]);
    p = ch1[i];
  }
  from_vector(va, a);
  from_vector(vb, b);
}
#endif

void decode_fixed_orders(StereoFilterPair& pair, int32_t* ch0, int32_t* ch1, uint32_t count,
                         AudioKernel kernel) {
  // An empty block returns before loading, so the filters stay untouched; otherwise both paths
  // store the halves back.
  if (count == 0) return;
  FixedHalf a, b;
  a.load(pair.channels[0]);
  b.load(pair.channels[1]);
#if PX_AUDIO_X86
  if (kernel == AudioKernel::avx2) {
    decode_avx2(a, b, ch0, ch1, count);
    a.store(pair.channels[0]);
    b.store(pair.channels[1]);
    return;
  }
#else
  (void)kernel;
#endif
  int32_t p = 0;
  for (uint32_t i = 0; i < count; ++i) {
    ch0[i] = a.step(ch0[i], p);
    ch1[i] = b.step(ch1[i], ch0[i]);
    p = ch1[i];
  }
  a.store(pair.channels[0]);
  b.store(pair.channels[1]);
}

}  // namespace

}  // namespace px
