// The logistic-domain tables every adaptive model of the format shares.
//
// Probabilities are 12-bit (0..4095, the chance of a 1 in units of 1/4096).
// `stretch_table` maps a probability to the logistic domain (offset by 2048,
// 170 steps per binary order of magnitude of the odds) and `squash_table`
// maps back. Their exact values are part of the archive format, so they are
// computed with integer arithmetic only, by `fixed_log2`.
#pragma once

#include <cstdint>

namespace px {

extern uint16_t stretch_table[4096];
extern uint16_t squash_table[4096];

// Base-2 logarithm of x with `frac` fractional bits, by repeated squaring of
// the mantissa. Only ever called with frac = 31 and x < 2^32, where y*y fits.
uint64_t fixed_log2(uint64_t x, unsigned frac);

// Builds both tables. Idempotent; the program calls it once, first of all.
void init_stretch_squash();

}  // namespace px
