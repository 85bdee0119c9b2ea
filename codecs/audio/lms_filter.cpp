// The 16-bit LMS filters' state and their plain reference loops, and the
// entries that hand a block to the vector kernels (lms_filter_simd.cpp)
// above the reference level.
#include "codecs/audio/lms_filter.h"

#include <cstring>

#include "codecs/audio/lms_filter_simd.h"

namespace px {

void LmsFilter16::reset() {
  prediction = 0;
  window = lms16_home;
  // Only the first order entries of the values and of the deltas at home are zeroed, because a
  // window reads no further than order entries, and each entry it moves down onto is written
  // before it is read.
  std::memset(history + window, 0, order * sizeof(int16_t));
  std::memset(history + window + lms16_delta_offset, 0, order * sizeof(int16_t));
  std::memset(coefficients, 0, order * sizeof(int16_t));
}

void LmsFilter16::move_window() {
  if (window != 0) {
    --window;
    return;
  }
  // Roll-over: the order - 1 newest values and deltas become entries 1 to
  // order - 1 at the top; the new value goes in front of them.
  const uint32_t to = lms16_home + lms16_delta_offset - order;  // 2560 - order
  std::memmove(history + to + 1, history, (order - 1u) * sizeof(int16_t));
  std::memmove(history + to + 1 + lms16_delta_offset, history + lms16_delta_offset,
               (order - 1u) * sizeof(int16_t));
  window = to;
}

void LmsFilter16::push_sample(int32_t v, int32_t r) {
  const uint32_t n = order;
  // Adaptation uses the deltas of the old window position, so it must run before move_window; r ==
  // 0 leaves the taps as they are.
  if (r > 0) {
    const int16_t* d = deltas();
    for (uint32_t i = 0; i < n; ++i)
      coefficients[i] = static_cast<int16_t>(sat16(coefficients[i] + d[i]));
  } else if (r < 0) {
    const int16_t* d = deltas();
    for (uint32_t i = 0; i < n; ++i)
      coefficients[i] = static_cast<int16_t>(sat16(coefficients[i] - d[i]));
  }
  move_window();
  // Only the stored copy is saturated; callers hand on the unsaturated v.
  const int32_t x = sat16(v);
  values()[0] = static_cast<int16_t>(x);
  deltas()[0] = high_order_delta(x);
  const int16_t* w = values();
  // The unsigned sum wraps modulo 2^32, so no signed overflow occurs and the vector kernels'
  // pairwise order gives the same bits.
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; ++i)
    sum += static_cast<uint32_t>(static_cast<int32_t>(w[i]) * coefficients[i]);
  prediction = high_order_prediction(static_cast<int32_t>(sum), shift);
}

namespace {

inline int32_t low_order_step(LmsFilter16& f, int32_t r) {
  const int32_t out = wrap_add(f.prediction, r);
  const uint32_t n = f.order;
  int16_t* c = f.coefficients;
  const int16_t* d = f.deltas();
  // Unlike the high-order form, r == 0 takes the else branch and adds the deltas; the casts wrap
  // instead of saturating.
  if (r > 0) {
    for (uint32_t i = 0; i < n; ++i) c[i] = static_cast<int16_t>(c[i] - d[i]);
  } else {
    for (uint32_t i = 0; i < n; ++i) c[i] = static_cast<int16_t>(c[i] + d[i]);
  }
  f.move_window();
  const int16_t x = static_cast<int16_t>(out);
  f.values()[0] = x;
  // x is the low 16 bits of out, so out = 65536 stores 0 with delta 0, and a positive x gets delta
  // -1.
  f.deltas()[0] = static_cast<int16_t>(x == 0 ? 0 : x < 0 ? 1 : -1);
  const int16_t* w = f.values();
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum += static_cast<uint32_t>(static_cast<int32_t>(w[i]) * c[i]);
  // The arithmetic shift rounds down: a sum of -5 with shift 1 gives -3, where
  // high_order_prediction would give -2.
  f.prediction = static_cast<int32_t>(sum) >> f.shift;
  return out;
}

}  // namespace

int32_t LmsFilter16::decode_sample(int32_t r) {
  if (order <= lms16_low_order_limit) return low_order_step(*this, r);
  const int32_t v = wrap_add(prediction, r);
  // r goes along with v because its sign picks how the taps adapt.
  push_sample(v, r);
  return v;
}

void LmsFilter16::decode_block_high_order(int32_t* samples, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t r = samples[i];
    const int32_t v = wrap_add(prediction, r);
    samples[i] = v;
    push_sample(v, r);
  }
}

void LmsFilter16::decode_block_low_order(int32_t* samples, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) samples[i] = low_order_step(*this, samples[i]);
}

void LmsFilter16::decode_block(int32_t* samples, uint32_t count, Kernels kernels) {
  const bool avx2 = kernels.level == Kernel::avx2, vector = !kernels.reference();
  if (order <= lms16_low_order_limit) {
    // Low orders other than 8 run the plain loop at every level.
    if (avx2 && order == 8)
      lms16_low_order_avx2(*this, samples, count);
    else if (vector && order == 8)
      lms16_low_order_sse2(*this, samples, count);
    else
      decode_block_low_order(samples, count);
    return;
  }
  // At avx2, order 96 takes the AVX2 kernel, while order 104 (a multiple of 8 but not of 16) falls
  // back to SSE2.
  if (order % 16 == 0 && avx2)
    lms16_high_order_avx2(*this, samples, count);
  else if (order % 8 == 0 && vector)
    lms16_high_order_sse2(*this, samples, count);
  else
    decode_block_high_order(samples, count);
}

void lms16_low_order_cascade(LmsFilter16* const* filters, uint32_t stages, uint32_t channels,
                             int32_t* const* samples, uint32_t count, Kernels kernels) {
  switch (kernels.level) {
    case Kernel::avx2:
      lms16_low_order_cascade_avx2(filters, stages, channels, samples, count);
      return;
    case Kernel::sse2:
      lms16_low_order_cascade_sse2(filters, stages, channels, samples, count);
      return;
    case Kernel::reference: break;
  }
  // Each stage runs over every channel's whole block before the next stage, which then reads the
  // previous stage's outputs in place.
  for (uint32_t s = 0; s < stages; ++s)
    for (uint32_t c = 0; c < channels; ++c)
      filters[s * channels + c]->decode_block_low_order(samples[c], count);
}

}  // namespace px
