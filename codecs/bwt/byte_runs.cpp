#include "codecs/bwt/byte_runs.h"

#include <cstring>

namespace px {

Status expand_byte_runs(RunCoder& coder, const uint8_t* src, uint32_t srclen, uint8_t* out,
                        uint32_t capacity, uint32_t& length) {
  if (srclen == 0) return Status::corrupt;
  if (capacity < srclen) return Status::no_room;
  uint32_t r = 0, w = 0;
  uint8_t prev = 0;
  // Invariant: capacity - w >= srclen - r, so every copied byte has room.
  while (r < srclen) {
    const uint8_t c = src[r++];
    out[w++] = c;
    if (c != prev) {
      prev = c;
      continue;
    }
    if (r == srclen) break;
    const uint8_t c2 = src[r++];
    out[w++] = c2;
    if (c2 != c) {
      prev = c2;
      continue;
    }
    // Three equal bytes: the copies of c that follow spell the bucket.
    uint32_t e = 0;
    while (r < srclen && src[r] == c) {
      ++e;
      ++r;
    }
    if (e > 30) return Status::corrupt;
    const uint32_t n = coder.decode_mantissa(e);
    if (uint64_t{capacity - w} < uint64_t{srclen - r} + n) return Status::no_room;
    std::memset(out + w, c, n);
    w += n;
  }
  length = w;
  return Status::ok;
}

}  // namespace px
