#include "codecs/audio/cross_channel_filter.h"

#include <algorithm>
#include <cstring>

#include "common/attributes.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace px {

void LmsFilter32::reset() {
  window = lms32_home;
  std::memset(history + window, 0, order * sizeof(int32_t));
  std::memset(coefficients, 0, order * sizeof(int32_t));
}

void LmsFilter32::put(int32_t x) {
  int32_t* e = entries();
  const uint32_t ux = static_cast<uint32_t>(x);
  e[0] = x;
  for (uint32_t i = 1; i < alternating_taps; ++i)
    e[i] = static_cast<int32_t>(ux - static_cast<uint32_t>(e[i]));
}

void LmsFilter32::move_window() {
  if (window != 0) {
    --window;
    return;
  }
  const uint32_t to = lms32_history_size - order;
  std::memmove(history + to + 1, history, (order - 1u) * sizeof(int32_t));
  window = to;
}

uint64_t LmsFilter32::weighted_sum() const {
  const int32_t* e = history + window;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < order; ++i)
    sum += static_cast<uint64_t>(static_cast<int64_t>(coefficients[i]) * e[i]);
  return sum;
}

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
  const uint64_t s = h < 0 ? ~uint64_t{0} : 0;
  const uint64_t m = (sum_ ^ s) - s;
  const uint64_t q = static_cast<uint64_t>(static_cast<int64_t>(m) >> shift);
  const uint32_t s32 = static_cast<uint32_t>(s);
  return static_cast<int32_t>((static_cast<uint32_t>(q) ^ s32) - s32);
}

void CrossChannelFilter::finish(int32_t r, int32_t out) {
  own_filter.adapt(r);
  own_filter.move_window();
  own_filter.put(out);
  cross_filter.adapt(r);
  cross_filter.move_window();
}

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
                         Kernel level);
}

void StereoFilterPair::decode(int32_t* ch0, int32_t* ch1, uint32_t count, Kernels kernels) {
  bool fixed = !kernels.reference();
  for (const CrossChannelFilter& h : channels)
    fixed = fixed && h.own_filter.order == 8 && h.own_filter.alternating_taps == 8 &&
            h.cross_filter.order == 4 && h.cross_filter.alternating_taps == 4;
  if (fixed) {
    decode_fixed_orders(*this, ch0, ch1, count, kernels.level);
    return;
  }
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
  int32_t wo[8], co[8], wx[4], cx[4];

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
    for (int i = 0; i < 8; ++i)
      co[i] = static_cast<int32_t>(static_cast<uint32_t>(co[i]) +
                                   (((static_cast<uint32_t>(wo[i]) ^ neg) - neg) & on));
    for (int i = 0; i < 4; ++i)
      cx[i] = static_cast<int32_t>(static_cast<uint32_t>(cx[i]) +
                                   (((static_cast<uint32_t>(x[i]) ^ neg) - neg) & on));
    own_pos = down(own_pos, 8);
    for (int i = 7; i >= 1; --i)
      wo[i] = static_cast<int32_t>(out - static_cast<uint32_t>(wo[i - 1]));
    wo[0] = static_cast<int32_t>(out);
    for (int i = 0; i < 4; ++i) wx[i] = x[i];
    cross_pos = down(cross_pos, 4);
    return static_cast<int32_t>(out);
  }
};

}  // namespace

#if defined(__x86_64__)
namespace {

// The split kernels (x86-64; SSE2 and AVX2).
//
// The pair is one serial chain: channel 0's output is channel 1's cross
// input, whose output is channel 0's next cross input. These forms put only
// one 64-bit multiply, two adds and the rounding on that chain per value:
//
//   * The own sum needs only the channel's previous output and the taps,
//     which move by the sign of the input, known beforehand; it is formed in
//     vector registers while the other channel takes its step.
//   * The cross sum is split. After the put of c, cross entry i > 0 is c
//     minus entry i - 1 before it, so
//       sum_i cx[i] * x[i] = c * sum_i cx[i] - sum_{i>0} cx[i] * x_old[i-1]
//     while none of those differences wraps in 32 bits. The tap sum and the
//     second part are formed ahead, and c meets a single scalar multiply.
//     The taps may be any 32-bit values: the products are exact.
//   * A new entry is an alternating sum of at most four outputs, so the
//     differences cannot wrap while every output stays within +-2^28. Each
//     output is checked as it is made; the first one outside ends the run
//     (its own bits are right: add_rounded_sum keeps the low 32 bits in any
//     case) and the unrolled plain steps take the rest of the call. Audio
//     stays far below the bound (the outputs are differences of samples of
//     at most 24 bits); other streams lose speed, not bits.
//   * From the fifth pair of a call on, each channel's cross window is the
//     first four entries of the other channel's own window: both are
//     alternating sums of the same four values. (Channel 0's first cross
//     value in a call is 0, not channel 1's last output; four pairs of the
//     plain steps push it out.) So no cross window is kept, and the plain
//     steps run the first four pairs.
//   * Products are formed two at a time as 64-bit lanes from the even
//     32-bit lanes; the odd lanes are moved down first. For the own sum
//     after the put of o, new entry 2j + 1 is o minus old entry 2j, so that
//     operand is o minus the old window, not a shuffle of the new one.
//
// The windows and taps are written back at the end in the unrolled form's
// layout, with the cross windows rebuilt from the own windows.

constexpr uint32_t split_warm_up = 4;
constexpr int64_t split_bound = int64_t{1} << 28;

inline bool within_split_bound(int64_t v) {
  return static_cast<uint64_t>(v) + static_cast<uint64_t>(split_bound) <
         2 * static_cast<uint64_t>(split_bound);
}

// The sums a half's next step needs, from the unrolled form's state: q is the
// own sum less the lagged cross products, scx the cross tap sum.
struct SplitSums {
  uint64_t q, scx;
};

inline SplitSums split_sums(const FixedHalf& f) {
  uint64_t own = 0, lagged = 0, scx = 0;
  for (int i = 0; i < 8; ++i) own += static_cast<uint64_t>(static_cast<int64_t>(f.co[i]) * f.wo[i]);
  for (int i = 1; i < 4; ++i)
    lagged += static_cast<uint64_t>(static_cast<int64_t>(f.cx[i]) * f.wx[i - 1]);
  for (int i = 0; i < 4; ++i) scx += static_cast<uint64_t>(static_cast<int64_t>(f.cx[i]));
  return {own - lagged, scx};
}

// Moves a window position down n times as FixedHalf::down does.
inline uint32_t down_by(uint32_t pos, uint32_t n, uint32_t order) {
  const uint32_t cycle = lms32_history_size - order + 1;
  n %= cycle;
  return pos >= n ? pos - n : pos + cycle - n;
}

// After a split run of n0 values of channel 0 and n1 = n0 or n0 - 1 of
// channel 1 (the windows and taps already stored): positions, and the cross
// windows as of each half's last cross put. Channel 0's last put was
// channel 1's output before channel 1's last own put: its own window then,
// whose entry j was that output minus entry j + 1 now. Channel 1's last put
// was channel 0's output n1 - 1; when channel 0 is one value ahead, that is
// its own window before the last put, rebuilt the same way.
inline void finish_split(FixedHalf& a, FixedHalf& b, const int32_t* ch0, const int32_t* ch1,
                         uint32_t n0, uint32_t n1) {
  const uint32_t last0 = static_cast<uint32_t>(ch0[n0 - 1]);
  const uint32_t last1 = static_cast<uint32_t>(ch1[static_cast<int64_t>(n1) - 1]);
  for (int j = 0; j < 3; ++j) {
    a.wx[j] = n1 == n0 ? static_cast<int32_t>(last1 - static_cast<uint32_t>(b.wo[j + 1])) : b.wo[j];
    b.wx[j] = n1 == n0 ? a.wo[j] : static_cast<int32_t>(last0 - static_cast<uint32_t>(a.wo[j + 1]));
  }
  a.own_pos = down_by(a.own_pos, n0, 8);
  a.cross_pos = down_by(a.cross_pos, n0, 4);
  b.own_pos = down_by(b.own_pos, n1, 8);
  b.cross_pos = down_by(b.cross_pos, n1, 4);
}

// One half in vector registers: the own window after its last put and the
// own taps (entries 0..3 and 4..7), the cross taps, and the two sums of the
// coming step.
struct SplitHalf {
  __m128i wa, wb, ca, cb, cx;
  uint64_t q, scx;
};

inline __m128i load4(const int32_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store4(int32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

inline SplitHalf load_split(const FixedHalf& f) {
  const SplitSums s = split_sums(f);
  return {load4(f.wo), load4(f.wo + 4), load4(f.co), load4(f.co + 4), load4(f.cx), s.q, s.scx};
}

inline void store_split(const SplitHalf& h, FixedHalf& f) {
  store4(f.wo, h.wa);
  store4(f.wo + 4, h.wb);
  store4(f.co, h.ca);
  store4(f.co + 4, h.cb);
  store4(f.cx, h.cx);
}

// The AVX2 kernel.

__attribute__((target("avx2"))) PX_FORCE_INLINE __m128i odd_lanes_avx2(__m128i v) {
  return _mm_shuffle_epi32(v, 0xF5);
}

// The half's step after its output o, rb being its input r in every lane:
// taps adapted by the sign of r with the windows they multiplied (`other` is
// the other half's own window, this half's cross window), o put into the own
// window, and the next step's sums formed (`other_up` is `other` moved up one
// entry, lane i holding entry i - 1, which the lagged products pair with
// tap i).
__attribute__((target("avx2"))) PX_FORCE_INLINE void split_step_avx2(SplitHalf& h, __m128i rb,
                                                                     int64_t o, __m128i other,
                                                                     __m128i other_up) {
  h.ca = _mm_add_epi32(h.ca, _mm_sign_epi32(h.wa, rb));
  h.cb = _mm_add_epi32(h.cb, _mm_sign_epi32(h.wb, rb));
  h.cx = _mm_add_epi32(h.cx, _mm_sign_epi32(other, rb));
  const __m128i b = _mm_shuffle_epi32(_mm_cvtsi32_si128(static_cast<int32_t>(o)), 0);
  const __m128i odd_a = _mm_sub_epi32(b, h.wa), odd_b = _mm_sub_epi32(b, h.wb);
  h.wb = _mm_sub_epi32(b, _mm_alignr_epi8(h.wb, h.wa, 12));
  h.wa = _mm_sub_epi32(b, _mm_slli_si128(h.wa, 4));
  __m128i own = _mm_add_epi64(_mm_mul_epi32(h.ca, h.wa), _mm_mul_epi32(h.cb, h.wb));
  own = _mm_add_epi64(own, _mm_add_epi64(_mm_mul_epi32(odd_lanes_avx2(h.ca), odd_a),
                                         _mm_mul_epi32(odd_lanes_avx2(h.cb), odd_b)));
  const __m128i cx_odd = odd_lanes_avx2(h.cx);
  const __m128i lagged = _mm_add_epi64(_mm_mul_epi32(h.cx, other_up), _mm_mul_epi32(cx_odd, other));
  const __m128i q = _mm_sub_epi64(own, lagged);
  const __m128i sign = _mm_srai_epi32(h.cx, 31);
  const __m128i scx = _mm_add_epi64(_mm_unpacklo_epi32(h.cx, sign), _mm_unpackhi_epi32(h.cx, sign));
  h.q =
      static_cast<uint64_t>(_mm_cvtsi128_si64(q)) + static_cast<uint64_t>(_mm_extract_epi64(q, 1));
  h.scx = static_cast<uint64_t>(_mm_cvtsi128_si64(scx)) +
          static_cast<uint64_t>(_mm_extract_epi64(scx, 1));
}

// Runs pairs until the end or the first output outside the bound; returns
// the values done on channel 0 and sets n1 to those done on channel 1 (one
// fewer when channel 0's output ended the run). p is channel 1's output
// before ch1[0].
__attribute__((target("avx2"))) uint32_t split_pairs_avx2(FixedHalf& a, FixedHalf& b, int32_t* ch0,
                                                          int32_t* ch1, uint32_t count, int64_t p,
                                                          uint32_t& n1) {
  SplitHalf h0 = load_split(a), h1 = load_split(b);
  const uint32_t k0 = a.shift, k1 = b.shift;
  uint32_t i = 0;
  n1 = count;
  for (; i < count; ++i) {
    const __m128i rb0 = _mm_set1_epi32(ch0[i]);
    const int64_t o0 = add_rounded_sum(ch0[i], h0.q + static_cast<uint64_t>(p) * h0.scx, k0);
    ch0[i] = static_cast<int32_t>(o0);
    const __m128i up1 = _mm_slli_si128(h1.wa, 4);
    split_step_avx2(h0, rb0, o0, h1.wa, up1);
    if (!within_split_bound(o0)) {
      n1 = i;
      ++i;
      break;
    }
    const __m128i rb1 = _mm_set1_epi32(ch1[i]);
    const int64_t o1 = add_rounded_sum(ch1[i], h1.q + static_cast<uint64_t>(o0) * h1.scx, k1);
    ch1[i] = static_cast<int32_t>(o1);
    split_step_avx2(h1, rb1, o1, h0.wa, _mm_slli_si128(h0.wa, 4));
    if (!within_split_bound(o1)) {
      n1 = ++i;
      break;
    }
    p = o1;
  }
  store_split(h0, a);
  store_split(h1, b);
  return i;
}

// The SSE2 kernel: the same steps without SSSE3/SSE4.1. The sign
// adaptation is (w ^ neg) - neg, cleared when r is 0; the 64-bit products
// are unsigned ones corrected for the operands' signs. For 32-bit a and b,
// a * b = ua * ub - 2^32 * ((a < 0 ? ub : 0) + (b < 0 ? ua : 0)) modulo 2^64,
// and only the low 32 bits of the correction count, so the corrections of
// all lanes are summed in 32-bit lanes and taken off once.

__attribute__((target("sse2"))) PX_FORCE_INLINE __m128i odd_lanes_sse2(__m128i v) {
  return _mm_shuffle_epi32(v, 0xF5);
}

// The lanes' part of the signed correction of a * b, to be summed.
__attribute__((target("sse2"))) PX_FORCE_INLINE __m128i sign_correction(__m128i a, __m128i b) {
  return _mm_add_epi32(_mm_and_si128(a, _mm_srai_epi32(b, 31)),
                       _mm_and_si128(b, _mm_srai_epi32(a, 31)));
}

// Unsigned products of all four lane pairs (odd ones given moved down),
// two 64-bit lanes of sums.
__attribute__((target("sse2"))) PX_FORCE_INLINE __m128i products_sse2(__m128i a, __m128i b,
                                                                      __m128i a_odd,
                                                                      __m128i b_odd) {
  return _mm_add_epi64(_mm_mul_epu32(a, b), _mm_mul_epu32(a_odd, b_odd));
}

__attribute__((target("sse2"))) PX_FORCE_INLINE void split_step_sse2(SplitHalf& h, __m128i rb,
                                                                     int64_t o, __m128i other,
                                                                     __m128i other_up) {
  const __m128i neg = _mm_srai_epi32(rb, 31), zero = _mm_cmpeq_epi32(rb, _mm_setzero_si128());
  h.ca = _mm_add_epi32(h.ca, _mm_andnot_si128(zero, _mm_sub_epi32(_mm_xor_si128(h.wa, neg), neg)));
  h.cb = _mm_add_epi32(h.cb, _mm_andnot_si128(zero, _mm_sub_epi32(_mm_xor_si128(h.wb, neg), neg)));
  h.cx = _mm_add_epi32(h.cx, _mm_andnot_si128(zero, _mm_sub_epi32(_mm_xor_si128(other, neg), neg)));
  const __m128i b = _mm_shuffle_epi32(_mm_cvtsi32_si128(static_cast<int32_t>(o)), 0);
  const __m128i odd_a = _mm_sub_epi32(b, h.wa), odd_b = _mm_sub_epi32(b, h.wb);
  h.wb = _mm_sub_epi32(b, _mm_or_si128(_mm_srli_si128(h.wa, 12), _mm_slli_si128(h.wb, 4)));
  h.wa = _mm_sub_epi32(b, _mm_slli_si128(h.wa, 4));
  const __m128i cx_odd = odd_lanes_sse2(h.cx);
  const __m128i own = _mm_add_epi64(products_sse2(h.ca, h.wa, odd_lanes_sse2(h.ca), odd_a),
                                    products_sse2(h.cb, h.wb, odd_lanes_sse2(h.cb), odd_b));
  const __m128i lagged = products_sse2(h.cx, other_up, cx_odd, other);
  __m128i corr =
      _mm_sub_epi32(_mm_add_epi32(sign_correction(h.ca, h.wa), sign_correction(h.cb, h.wb)),
                    sign_correction(h.cx, other_up));
  corr = _mm_slli_epi64(_mm_add_epi32(corr, _mm_srli_epi64(corr, 32)), 32);
  const __m128i q = _mm_sub_epi64(_mm_sub_epi64(own, lagged), corr);
  const __m128i sign = _mm_srai_epi32(h.cx, 31);
  const __m128i scx = _mm_add_epi64(_mm_unpacklo_epi32(h.cx, sign), _mm_unpackhi_epi32(h.cx, sign));
  h.q = static_cast<uint64_t>(_mm_cvtsi128_si64(q)) +
        static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(q, q)));
  h.scx = static_cast<uint64_t>(_mm_cvtsi128_si64(scx)) +
          static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(scx, scx)));
}

// As split_pairs_avx2.
__attribute__((target("sse2"))) uint32_t split_pairs_sse2(FixedHalf& a, FixedHalf& b, int32_t* ch0,
                                                          int32_t* ch1, uint32_t count, int64_t p,
                                                          uint32_t& n1) {
  SplitHalf h0 = load_split(a), h1 = load_split(b);
  const uint32_t k0 = a.shift, k1 = b.shift;
  uint32_t i = 0;
  n1 = count;
  for (; i < count; ++i) {
    const __m128i rb0 = _mm_shuffle_epi32(_mm_cvtsi32_si128(ch0[i]), 0);
    const int64_t o0 = add_rounded_sum(ch0[i], h0.q + static_cast<uint64_t>(p) * h0.scx, k0);
    ch0[i] = static_cast<int32_t>(o0);
    const __m128i up1 = _mm_slli_si128(h1.wa, 4);
    split_step_sse2(h0, rb0, o0, h1.wa, up1);
    if (!within_split_bound(o0)) {
      n1 = i;
      ++i;
      break;
    }
    const __m128i rb1 = _mm_shuffle_epi32(_mm_cvtsi32_si128(ch1[i]), 0);
    const int64_t o1 = add_rounded_sum(ch1[i], h1.q + static_cast<uint64_t>(o0) * h1.scx, k1);
    ch1[i] = static_cast<int32_t>(o1);
    split_step_sse2(h1, rb1, o1, h0.wa, _mm_slli_si128(h0.wa, 4));
    if (!within_split_bound(o1)) {
      n1 = ++i;
      break;
    }
    p = o1;
  }
  store_split(h0, a);
  store_split(h1, b);
  return i;
}

}  // namespace
#endif

namespace {

void decode_fixed_orders(StereoFilterPair& pair, int32_t* ch0, int32_t* ch1, uint32_t count,
                         Kernel level) {
  if (count == 0) return;
  FixedHalf a, b;
  a.load(pair.channels[0]);
  b.load(pair.channels[1]);
  uint32_t i = 0;
  int32_t p = 0;
#if defined(__x86_64__)
  // The plain steps warm up the shared cross windows; the split form then
  // runs while the outputs stay within its bound.
  bool within = true;
  for (; i < count && i < split_warm_up; ++i) {
    ch0[i] = a.step(ch0[i], p);
    ch1[i] = b.step(ch1[i], ch0[i]);
    p = ch1[i];
    within = within && within_split_bound(ch0[i]) && within_split_bound(ch1[i]);
  }
  if (i < count && within) {
    uint32_t n1 = 0;
    const uint32_t n0 = level == Kernel::avx2
                            ? split_pairs_avx2(a, b, ch0 + i, ch1 + i, count - i, p, n1)
                            : split_pairs_sse2(a, b, ch0 + i, ch1 + i, count - i, p, n1);
    finish_split(a, b, ch0 + i, ch1 + i, n0, n1);
    if (n1 < n0) ch1[i + n1] = b.step(ch1[i + n1], ch0[i + n1]);
    i += n0;
    p = ch1[i - 1];
  }
#else
  (void)level;
#endif
  for (; i < count; ++i) {
    ch0[i] = a.step(ch0[i], p);
    ch1[i] = b.step(ch1[i], ch0[i]);
    p = ch1[i];
  }
  a.store(pair.channels[0]);
  b.store(pair.channels[1]);
}

}  // namespace

}  // namespace px
