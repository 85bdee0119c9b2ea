// Numbers stored at the end of a stream and read from its last byte
// backwards (the BWT block and segment trailers, the x86 filter's counts):
// 7-bit groups, the most significant group read first, the byte carrying
// bit 7 ending the number. A range that runs out before that byte ends the
// number as though a byte 0x80 had followed.
#pragma once

#include <cstdint>

namespace px {

// Reads the number that ends at begin[cursor - 1]; `cursor` moves back over
// the bytes used and never below 0.
inline uint32_t read_backward_varint(const uint8_t* begin, uint32_t& cursor) {
  uint32_t value = 0;
  uint32_t b;
  do {
    b = cursor > 0 ? begin[--cursor] : 0x80u;
    value = (value << 7) ^ b;
  } while (b < 0x80u);
  return value ^ 0x80u;
}

}  // namespace px
