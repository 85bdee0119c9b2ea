// Forward reader over a borrowed byte range.
//
// Archive parsing never fails on short data: a read at the end yields 0 and
// leaves the cursor where it is, a skip stops at the end. The cursor never
// moves past `end`, so no pointer beyond the range is ever formed; every
// length is compared against the bytes left before it moves the cursor.
// Whoever needs to know that the data ended early (the block header: a block
// cut by the end of the archive fails) reads `ran_out`, which each of those
// reads, skips and side-data lengths sets.
// Used for the archive itself and for the side data of the stages that read
// bytes (the match stages, the x86 filter, the line-break stage).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/stage.h"

namespace px {

struct ByteReader {
  const uint8_t* cur = nullptr;  // next byte to read
  const uint8_t* end = nullptr;  // one past the last byte
  // Set by a read, skip or side-data length that wanted bytes past `end`;
  // never cleared by the reader itself.
  bool ran_out = false;

  ByteReader() = default;
  ByteReader(const uint8_t* begin, const uint8_t* stop) : cur(begin), end(stop) {}
  explicit ByteReader(ByteView bytes) : cur(bytes.data()), end(bytes.data() + bytes.size()) {}

  size_t bytes_left() const { return static_cast<size_t>(end - cur); }

  uint8_t read_byte() {
    if (cur != end) return *cur++;
    ran_out = true;
    return 0;
  }

  // Little-endian; each missing byte counts 0.
  uint32_t read_u32le() {
    uint32_t v = read_byte();
    v |= static_cast<uint32_t>(read_byte()) << 8;
    v |= static_cast<uint32_t>(read_byte()) << 16;
    v |= static_cast<uint32_t>(read_byte()) << 24;
    return v;
  }

  // Plain base-128, least significant group first, no bias. Groups beyond
  // the fifth wrap around the 32-bit value (the shift is taken mod 32); a
  // missing byte reads as 0 and so ends the number.
  uint32_t read_leb128() {
    uint32_t value = 0;
    uint32_t shift = 0;
    uint32_t b;
    do {
      b = read_byte();
      value |= (b & 0x7Fu) << (shift & 31u);
      shift += 7;
    } while (b & 0x80u);
    return value;
  }

  void skip(uint64_t n) {
    const size_t left = bytes_left();
    if (n > left) ran_out = true;
    cur += n < left ? static_cast<size_t>(n) : left;
  }

  // Length (32-bit LE) then that many bytes, returned as a view into the
  // range. A length larger than the bytes left takes and skips nothing (an
  // empty view): the next read takes the byte right after the length field.
  ByteView read_side_data() { return take_side_data(read_u32le()); }
  ByteView read_side_data_leb128() { return take_side_data(read_leb128()); }

 private:
  ByteView take_side_data(uint32_t n) {
    if (n > bytes_left()) {
      ran_out = true;
      return {};
    }
    const ByteView v(cur, n);
    cur += n;
    return v;
  }
};

}  // namespace px
