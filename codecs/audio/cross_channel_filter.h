// The cross-channel filters: the last reconstruction step of a stereo frame.
//
// Each channel has a `CrossChannelFilter` of two 32-bit sign-LMS filters: one
// over the channel's own recent outputs (8 taps) and one over the other
// channel's values (4 taps), where channel 0 sees channel 1's previous output
// and channel 1 sees channel 0's output of the same sample time. Window
// entries are alternating sums of the most recent values put in (entry i is
// x(t) - x(t-1) + ... +- x(t-i)). The two weighted sums are added in 64 bits,
// and the channel's value is corrected by the sum's magnitude shifted right,
// with its sign (rounding toward zero). Both filters adapt by the sign of the
// channel's input value, with the window entries they multiplied.
//
// Windows move down one entry per value in `history` and roll over from index
// 0 to 1152 - order, taking the order - 1 entries they still need along.
#pragma once

#include <cstdint>

#include "common/kernel.h"

namespace px {

inline constexpr uint32_t lms32_max_order = 128;
inline constexpr uint32_t lms32_history_size = 1152;
inline constexpr uint32_t lms32_home = 1024;

struct LmsFilter32 {
  uint8_t order = 4;             // taps, 1..128
  uint8_t alternating_taps = 4;  // leading entries holding alternating sums, <= order
  uint32_t window = lms32_home;  // index in `history` of the newest entry
  int32_t coefficients[lms32_max_order] = {};
  int32_t history[lms32_history_size] = {};

  void reset();
  int32_t* entries() { return history + window; }
  // Entry 0 becomes x, entry i (1 <= i < alternating_taps) becomes x minus
  // itself; the window moved down since the last put, so entry i held the
  // previous entry i - 1.
  void put(int32_t x);
  // Moves down one entry, rolling over from index 0.
  void move_window();
  // The weighted sum, in wrapping 64-bit arithmetic.
  uint64_t weighted_sum() const;
  // Taps plus (r > 0) or minus (r < 0) their entries; r = 0 keeps them.
  void adapt(int32_t r);
};

struct CrossChannelFilter {
  uint8_t shift = 23;  // 16..31 once a frame has set it
  LmsFilter32 own_filter;
  LmsFilter32 cross_filter;

  // Reconstructs one value: r is this channel's input, c the other
  // channel's value. Split in two for the test-side encoder, which needs the
  // correction before it knows r:
  //   correction = begin(c); out = r + correction; finish(r, out).
  int32_t decode_sample(int32_t r, int32_t c) {
    const int32_t correction = begin(c);
    const int32_t out =
        static_cast<int32_t>(static_cast<uint32_t>(r) + static_cast<uint32_t>(correction));
    finish(r, out);
    return out;
  }
  int32_t begin(int32_t c);
  void finish(int32_t r, int32_t out);

 private:
  uint64_t sum_ = 0;
};

// r plus a weighted sum h rounded toward zero after `shift` (16..31), in the
// form the split vector kernels use: t = h + (r << shift) + (s & (2^shift - 1))
// with s = h >> 63, then t >> shift (arithmetic). Its low 32 bits are the
// output of the plain sign-and-magnitude steps for every h and r: bits
// shift..shift+31 of t are those of the quotient plus r, whatever wraps
// above them. Whenever the 64-bit result lies within +-2^31 it is that
// output sign-extended.
inline int64_t add_rounded_sum(int32_t r, uint64_t h, uint32_t shift) {
  const uint64_t rk = static_cast<uint64_t>(static_cast<int64_t>(r)) << shift;
  const uint64_t mask = (uint64_t{1} << shift) - 1;
  // Both candidates are ready together; the sign of h only picks one.
  const uint64_t t = static_cast<int64_t>(h) < 0 ? h + rk + mask : h + rk;
  return static_cast<int64_t>(t) >> shift;
}

struct StereoFilterPair {
  CrossChannelFilter channels[2];

  void init(int32_t a, int32_t b);
  void reset();
  void set_shifts(uint8_t s0, uint8_t s1) {
    channels[0].shift = s0;
    channels[1].shift = s1;
  }
  // Both channels' `count` values in place; channel 0's first value sees 0
  // as the other channel's value, in every call. For the decoder's own
  // orders (8 and 8, 4 and 4) the levels above the reference take an
  // unrolled form of the plain steps and, on x86-64, a split form with the
  // windows in vector registers (SSE2, or AVX2 at avx2) and only one
  // multiply, two adds and the rounding between one channel's output and the
  // other's (see cross_channel_filter.cpp) wherever that form applies; all
  // give the same bits. Other orders, and the reference level, run the plain
  // steps.
  void decode(int32_t* ch0, int32_t* ch1, uint32_t count, Kernels kernels);
};

}  // namespace px
