// Small building blocks of the adaptive models: interpolation rows of
// adaptive probability maps, the probability step of 8- and 16-bit
// probabilities, the bucket code for integers; with them, for the models'
// users, the bit-mask table (common/bit_masks.h), the cache hint and the
// bulk fill (common/memory_helpers.h). (The 32-bit counters' update is in
// counter_tables.h, beside the rate table it reads.)
#pragma once

#include <bit>
#include <cstdint>

#include "common/bit_masks.h"
#include "common/memory_helpers.h"

namespace px {

// Fills rows x cols entries: every row is {0, 16 q[start], 16 q[start+step],
// ..., 16 q[start + (cols-3) step], 65535} with q the squash table. The caller
// keeps start + (cols - 3) * step within 0..4095.
void init_apm_rows(uint16_t* table, uint32_t rows, uint32_t cols, uint32_t step, uint32_t start);

// The probability step every 8- and 16-bit probability of the models takes:
// v moves by (target - v) / 2^rate, rounded down, where target is the coded
// bit at the top of the probability's range plus a rounding term (or a
// target of its own, as the refinement points of the LZ codec have). It is
// formed in wrapping 32-bit unsigned arithmetic: for rates up to 24 the low
// 8 bits, and up to 16 the low 16 bits, are exactly those of the signed form
// with a flooring shift, so the caller keeps the low bits of its width.
inline uint32_t step_toward(uint32_t v, uint32_t target, uint32_t rate) {
  return v + ((target - v) >> rate);
}

// The common 16-bit counter update: c += ((bit << 16) + rounding - c) >> rate,
// stored back as 16 bits (rates 1..16).
inline uint16_t update_counter16(uint32_t c, uint32_t bit, uint32_t rounding, uint32_t rate) {
  return static_cast<uint16_t>(step_toward(c, (bit << 16) + rounding, rate));
}

// The same for an 8-bit probability: v += ((bit << 8) + rounding - v) >> rate
// (rates 1..8).
inline uint8_t update_counter8(uint32_t v, uint32_t bit, uint32_t rounding, uint32_t rate) {
  return static_cast<uint8_t>(step_toward(v, (bit << 8) + rounding, rate));
}

// k (0..32) raw bits of `value` (decisions with p = 2048), most significant
// first; a decoder returns the bits it decoded.
template <class Coder>
uint32_t code_raw_bits(Coder& coder, uint32_t k, uint32_t value) {
  uint32_t v = 0;
  for (uint32_t i = k; i-- > 0;) v = 2 * v + coder.code_bit(2048, (value >> i) & 1u);
  return v;
}

// Bucket code: bucket 0 holds 0 and 1 (one mantissa bit, the value); bucket
// e >= 1 holds 2^e .. 2^(e+1)-1 with the e bits below the implicit leading 1
// as mantissa.
inline uint32_t bucket_of(uint32_t v) {
  return v < 2 ? 0u : 31u - static_cast<uint32_t>(std::countl_zero(v));
}

}  // namespace px
