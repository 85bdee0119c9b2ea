// Inside the 16-bit LMS filters: the vector kernels (lms_filter_simd.cpp)
// that `LmsFilter16::decode_block` and `lms16_low_order_cascade` run above
// the reference level. Only the filters' own files include this; everything
// else reaches the kernels through those entries and their `Kernels`.
//
// Each is called only where its level is available and for the orders it
// has: the high-order kernels for orders that are a multiple of 8 (SSE2) or
// 16 (AVX2), the low-order ones for order 8. Where the build has no vector
// kernels they run the plain loops.
#pragma once

#include <cstdint>

#include "codecs/audio/lms_filter.h"

namespace px {

void lms16_high_order_sse2(LmsFilter16& f, int32_t* samples, uint32_t count);
void lms16_high_order_avx2(LmsFilter16& f, int32_t* samples, uint32_t count);
void lms16_low_order_sse2(LmsFilter16& f, int32_t* samples, uint32_t count);
void lms16_low_order_avx2(LmsFilter16& f, int32_t* samples, uint32_t count);
void lms16_low_order_cascade_sse2(LmsFilter16* const* filters, uint32_t stages, uint32_t channels,
                                  int32_t* const* samples, uint32_t count);
void lms16_low_order_cascade_avx2(LmsFilter16* const* filters, uint32_t stages, uint32_t channels,
                                  int32_t* const* samples, uint32_t count);

}  // namespace px
