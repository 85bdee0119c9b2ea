#include "modelling/stretch_squash.h"

#include <bit>

namespace px {

uint16_t stretch_table[4096];
uint16_t squash_table[4096];

uint64_t fixed_log2(uint64_t x, unsigned frac) {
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

void init_stretch_squash() {
  stretch_table[0] = 0;
  stretch_table[1] = 64;
  for (uint32_t i = 2; i < 2048; ++i) {
    const uint32_t a = (i * 4096u) / (4096u - i);
    const uint64_t v = (fixed_log2(a, 31) * 170u + 0x43C000000ull) >> 31;
    stretch_table[i] = static_cast<uint16_t>(v);
  }
  for (uint32_t k = 0; k < 2048; ++k)
    stretch_table[2048 + k] = static_cast<uint16_t>(4095u - stretch_table[2047 - k]);

  // Each gap between consecutive stretched values is split in two: the lower
  // half maps to the lower probability, the upper half (with the middle entry
  // of an odd gap) to the upper one.
  uint32_t lo = 0;
  for (uint32_t j = 0; j < 2048; ++j) {
    const uint32_t c = stretch_table[j];
    const uint32_t m = lo + (c - lo) / 2;
    for (uint32_t x = lo; x < m; ++x) squash_table[x] = static_cast<uint16_t>(j - 1);
    for (uint32_t x = m; x < c; ++x) squash_table[x] = static_cast<uint16_t>(j);
    lo = c;
  }
  for (uint32_t k = 0; k < 2048; ++k)
    squash_table[2048 + k] = static_cast<uint16_t>(4095u - squash_table[2047 - k]);
}

}  // namespace px
