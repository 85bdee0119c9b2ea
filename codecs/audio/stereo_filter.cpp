#include "codecs/audio/stereo_filter.h"

#include <algorithm>
#include <cstring>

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

void StereoFilterPair::decode(int32_t* ch0, int32_t* ch1, uint32_t count) {
  int32_t p = 0;
  for (uint32_t i = 0; i < count; ++i) {
    ch0[i] = channels[0].decode_sample(ch0[i], p);
    ch1[i] = channels[1].decode_sample(ch1[i], ch0[i]);
    p = ch1[i];
  }
}

}  // namespace px
