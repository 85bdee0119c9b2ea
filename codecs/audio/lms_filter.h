// The 16-bit sign-LMS prediction filters of the audio codec's three
// prediction stages.
//
// A filter keeps a window of the values it produced most recently and, beside
// it, one adaptation step (a "delta") per value. For each residual r it
// outputs r plus its current prediction, adapts its taps by the sign of r,
// stores the new value and predicts the next one from the weighted sum of the
// window. The taps and the window are 16 bits wide; the output handed on is
// the full 32-bit sum, only the copy kept in the window is narrowed.
//
// Two forms, chosen by the order:
//   high order (order 9 and above; stage 0, 96 taps): the window keeps the
//     value saturated to 16 bits, the delta is the value's signed bit length
//     (+1 for 0); a positive residual adds the deltas to the taps, a negative
//     one subtracts them, both saturating, and a zero residual leaves the taps;
//     the prediction is the sum's magnitude shifted right, with its sign
//     (rounding toward zero).
//   low order (order 8 and below; stages 1 and 2, 8 taps): the window keeps
//     the low 16 bits of the value, the delta is the value's negated sign; a
//     positive residual subtracts the deltas, any other adds them, both
//     wrapping; the prediction is the sum shifted right arithmetically
//     (rounding down).
// The weighted sum wraps modulo 2^32 in both forms, so the order of the
// additions does not matter: the vector kernels add 16-bit products pairwise
// into 32-bit lanes and get the same bits as the plain loop.
//
// Layout: `history` holds the value window at `window` and the delta window
// 512 entries further on. The window moves down one entry per stored value;
// from index 0 it rolls over to 2560 - order, taking the order - 1 entries it
// still needs along, so the filter behaves as a sliding window over its last
// `order` values while moving one index per value.
#pragma once

#include <bit>
#include <cstdint>

#include "common/kernel.h"

namespace px {

inline constexpr uint32_t lms16_max_order = 512;
inline constexpr uint32_t lms16_history_size = 3072;
inline constexpr uint32_t lms16_home = 2048;
inline constexpr uint32_t lms16_delta_offset = 512;
// Orders up to this use the low-order form.
inline constexpr uint32_t lms16_low_order_limit = 8;

struct LmsFilter16 {
  int32_t prediction = 0;
  uint16_t order = 0;            // 1..512, set once by init
  uint8_t shift = 0;             // written by every frame that switches the filter on
  uint32_t window = lms16_home;  // index in `history` of the newest value
  alignas(32) int16_t coefficients[lms16_max_order] = {};
  alignas(32) int16_t history[lms16_history_size] = {};

  void init(uint16_t filter_order) {
    order = filter_order;
    reset();
  }

  // Prediction 0, window home, its values, deltas and the taps zeroed;
  // order and shift kept.
  void reset();

  // Turns `count` residuals into values in place, with the form the order
  // selects. The reference level runs the plain loops below; the others run
  // the vector kernels of lms_filter_simd.cpp (SSE2, and AVX2 at avx2) for
  // the orders they have (multiples of 8 in the high-order form, 16 for
  // AVX2; order 8 in the low-order form), the plain loops for the rest. Every
  // form gives the same bits.
  void decode_block(int32_t* samples, uint32_t count, Kernels kernels);

  // One high-order step: the caller has stored v = prediction + r.
  void push_sample(int32_t v, int32_t r);

  // One step of either form on its own: returns prediction + r and moves on.
  // The test-side encoder inverts a filter with it (r = target - prediction).
  int32_t decode_sample(int32_t r);

  int16_t* values() { return history + window; }
  int16_t* deltas() { return history + window + lms16_delta_offset; }

  // Moves the window down by one entry, rolling over from index 0.
  void move_window();

  // The plain reference loops of the two forms.
  void decode_block_high_order(int32_t* samples, uint32_t count);
  void decode_block_low_order(int32_t* samples, uint32_t count);
};

// Order-8 filters of up to two stages on up to two channels, each sample
// time through filters[0 * channels + c], then filters[1 * channels + c]
// (stages 1..2, channels 1..2): the same bits as running each filter over
// its whole block in that order, which is what the reference level does. The
// vector kernels run the filters sample time by sample time, their chains
// overlapping.
void lms16_low_order_cascade(LmsFilter16* const* filters, uint32_t stages, uint32_t channels,
                             int32_t* const* samples, uint32_t count, Kernels kernels);

// Shared by every kernel.
inline int32_t sat16(int32_t x) { return x > 32767 ? 32767 : x < -32768 ? -32768 : x; }

inline int32_t wrap_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrap_sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// The high-order delta of a stored value x: +1 for 0, else the bit length of
// |x| with the sign of x (1..15 or -1..-16).
inline int16_t high_order_delta(int32_t x) {
  if (x == 0) return 1;
  const uint32_t m = x < 0 ? 0u - static_cast<uint32_t>(x) : static_cast<uint32_t>(x);
  const int32_t len = 32 - std::countl_zero(m);
  return static_cast<int16_t>(x < 0 ? -len : len);
}

// The magnitude of d shifted right, given the sign of d (toward zero); for
// d = -2^31 this gives +2^(31 - shift).
inline int32_t high_order_prediction(int32_t d, uint32_t shift) {
  const int32_t s = d < 0 ? -1 : 0;
  const int32_t m = wrap_sub(d ^ s, s);
  return wrap_sub((m >> shift) ^ s, s);
}

}  // namespace px
