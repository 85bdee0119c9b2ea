// Test-side writer of the numbers read from a stream's end backwards
// (common/backward_varint.h).
#pragma once

#include <cstdint>
#include <vector>

namespace px::test {

// Appends v in file order: the least significant group, carrying bit 7,
// first; the most significant group last, where the reader starts.
inline void put_backward_varint(std::vector<uint8_t>& out, uint32_t v) {
  const size_t first = out.size();
  do {
    out.push_back(static_cast<uint8_t>(v & 0x7Fu));
    v >>= 7;
  } while (v != 0);
  out[first] |= 0x80u;
}

// Appends v in the order the reader takes the bytes (for trailers built in
// reading order and reversed once at the end).
inline void put_backward_varint_reading_order(std::vector<uint8_t>& reading_order, uint32_t v) {
  std::vector<uint8_t> bytes;
  put_backward_varint(bytes, v);
  reading_order.insert(reading_order.end(), bytes.rbegin(), bytes.rend());
}

}  // namespace px::test
