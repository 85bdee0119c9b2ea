// The bit-mask tables of the raw-bit readers: the low n bits of a word.
#pragma once

#include <array>
#include <cstdint>

namespace px {

// Entry 0 is 1 (not 0); entry n = 1..32 is 2^n - 1.
inline constexpr uint32_t bit_masks[33] = {
    1u,         0x1u,        0x3u,        0x7u,        0xFu,       0x1Fu,      0x3Fu,
    0x7Fu,      0xFFu,       0x1FFu,      0x3FFu,      0x7FFu,     0xFFFu,     0x1FFFu,
    0x3FFFu,    0x7FFFu,     0xFFFFu,     0x1FFFFu,    0x3FFFFu,   0x7FFFFu,   0xFFFFFu,
    0x1FFFFFu,  0x3FFFFFu,   0x7FFFFFu,   0xFFFFFFu,   0x1FFFFFFu, 0x3FFFFFFu, 0x7FFFFFFu,
    0xFFFFFFFu, 0x1FFFFFFFu, 0x3FFFFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu};

// The same table with entry 0 as 0, for a reader that takes n = 0 as "no
// bits" without a branch (the audio residuals' word-by-word reader).
inline constexpr std::array<uint32_t, 33> low_bit_masks = [] {
  std::array<uint32_t, 33> t{};
  for (uint32_t n = 1; n <= 32; ++n) t[n] = bit_masks[n];
  return t;
}();

}  // namespace px
