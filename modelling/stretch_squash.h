// The logistic-domain tables every adaptive model of the format shares.
//
// Probabilities are 12-bit (0..4095, the chance of a 1 in units of 1/4096).
// `stretch_table` maps a probability to the logistic domain (offset by 2048,
// 170 steps per binary order of magnitude of the odds) and `squash_table`
// maps back. Their exact values are part of the archive format, so they are
// computed with integer arithmetic only, by `fixed_log2`.
//
// The tables are constants: built by the compiler (in stretch_squash.cpp,
// from the constexpr builders below) and placed in read-only memory, so
// there is no start-up order and nothing to initialise.
#pragma once

#include <bit>
#include <cstdint>

namespace px {

// Base-2 logarithm of x with `frac` fractional bits, by repeated squaring of
// the mantissa. Only ever called with frac = 31 and x < 2^32, where y*y fits.
constexpr uint64_t fixed_log2(uint64_t x, unsigned frac) {
  if (x <= 1) return 0;
  const uint32_t low32 = static_cast<uint32_t>(x);
  // The integer part comes from the low 32 bits only (x is below 2^32 for
  // every caller); a value whose low word is 0 has no set bit there.
  const unsigned ip = low32 ? 31u - static_cast<unsigned>(std::countl_zero(low32)) : 0u;
  uint64_t r = static_cast<uint64_t>(ip) << frac;
  uint64_t y = (x << frac) >> ip;
  const uint64_t two = uint64_t{2} << frac;
  for (uint64_t bit = uint64_t{1} << frac; (bit >>= 1) != 0;) {
    y = (y * y) >> frac;
    if (y >= two) {
      r += bit;
      y >>= 1;
    }
  }
  return r;
}

struct LogisticTables {
  uint16_t stretch[4096];
  uint16_t squash[4096];
};

constexpr LogisticTables build_logistic_tables() {
  LogisticTables t{};
  t.stretch[0] = 0;
  t.stretch[1] = 64;
  for (uint32_t i = 2; i < 2048; ++i) {
    const uint32_t a = (i * 4096u) / (4096u - i);
    const uint64_t v = (fixed_log2(a, 31) * 170u + 0x43C000000ull) >> 31;
    t.stretch[i] = static_cast<uint16_t>(v);
  }
  for (uint32_t k = 0; k < 2048; ++k)
    t.stretch[2048 + k] = static_cast<uint16_t>(4095u - t.stretch[2047 - k]);

  // Each gap between consecutive stretched values is split in two: the lower
  // half maps to the lower probability, the upper half (with the middle entry
  // of an odd gap) to the upper one.
  uint32_t lo = 0;
  for (uint32_t j = 0; j < 2048; ++j) {
    const uint32_t c = t.stretch[j];
    const uint32_t m = lo + (c - lo) / 2;
    for (uint32_t x = lo; x < m; ++x) t.squash[x] = static_cast<uint16_t>(j - 1);
    for (uint32_t x = m; x < c; ++x) t.squash[x] = static_cast<uint16_t>(j);
    lo = c;
  }
  for (uint32_t k = 0; k < 2048; ++k)
    t.squash[2048 + k] = static_cast<uint16_t>(4095u - t.squash[2047 - k]);
  return t;
}

// The one instance, constant-initialised in stretch_squash.cpp; the table
// names refer into it.
extern const LogisticTables logistic_tables;
inline constexpr const uint16_t (&stretch_table)[4096] = logistic_tables.stretch;
inline constexpr const uint16_t (&squash_table)[4096] = logistic_tables.squash;

}  // namespace px
