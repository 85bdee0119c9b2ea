// Raw bits, most significant first, from big-endian 32-bit words.
//
// A word load that starts before the end takes four bytes (those at or past
// the end read as 0) and advances the position by 4, so after a final partial
// word the position stands up to 3 bytes past the end; a load that starts at
// or past the end yields 0 and leaves the position alone. The audio frame
// decoder measures consumed bytes from that position, so the rule is part of
// the format. The position is kept as an offset from `start`, never as a
// pointer beyond the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bit_masks.h"

namespace px {

struct BitReader {
  uint32_t bits_left = 0;  // unread bits of `word`, 0..31
  uint32_t word = 0;
  size_t cur = 0;  // offset of the next word to load
  const uint8_t* start = nullptr;
  size_t size = 0;  // stream length; `start + size` is its end

  void init(const uint8_t* begin, size_t length) {
    bits_left = 0;
    word = 0;
    cur = 0;
    start = begin;
    size = length;
  }

  // n = 1..32.
  uint32_t read_bits(uint32_t n) {
    if (bits_left >= n) {
      bits_left -= n;
      return (word >> bits_left) & bit_masks[n];
    }
    const uint32_t m = n - bits_left;  // 1..32
    const uint32_t w = load_word();
    const uint32_t head = m < 32 ? word << m : 0u;
    const uint32_t result = (head | (w >> (32 - m))) & bit_masks[n];
    word = w;
    bits_left = 32 - m;
    return result;
  }

 private:
  uint32_t load_word() {
    if (cur >= size) return 0;
    uint32_t w = 0;
    for (size_t i = 0; i < 4; ++i) {
      const size_t at = cur + i;
      w = (w << 8) | (at < size ? start[at] : 0u);
    }
    cur += 4;
    return w;
  }
};

}  // namespace px
