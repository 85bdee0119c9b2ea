#include "codecs/bwt/byte_runs.h"

#include <cstring>

namespace px {

void expand_byte_runs(RunCoder& coder, const uint8_t* src, uint32_t srclen, uint8_t* out,
                      uint32_t& cap_io) {
  const uint32_t cap = cap_io;
  cap_io = 0;
  if (srclen == 0 || cap < srclen) return;
  uint32_t r = 0, w = 0;
  uint8_t prev = 0;
  // Invariant: cap - w >= srclen - r, so every copied byte has room.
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
    if (e > 30) return;
    const uint32_t n = coder.decode_mantissa(e);
    if (uint64_t{cap - w} < uint64_t{srclen - r} + n) return;
    std::memset(out + w, c, n);
    w += n;
  }
  cap_io = w;
}

}  // namespace px
