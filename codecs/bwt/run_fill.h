// The fast form of writing a run of one byte value, shared by the distance
// coder's symbol runs and the byte-run expansion: no library call per run.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/attributes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace px {

// Writes n copies of c at out[w ..). When the output has room for a whole
// vector (w + 16 <= limit), a run of up to 16 copies is one 16-byte store:
// the bytes it writes past the run are written again by what follows, since
// a valid stream fills its output up to `limit`. Longer runs take 16 at a
// time, then byte by byte. Without SSE2 the same with 4-byte words and
// runs of up to 8 in two stores.
PX_FORCE_INLINE void fill_run_fast(uint8_t* out, uint32_t w, uint8_t c, uint32_t n,
                                   uint32_t limit) {
#if defined(__SSE2__)
  const __m128i v = _mm_set1_epi8(static_cast<char>(c));
  if (n <= 16 && limit - w >= 16) [[likely]] {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), v);
    return;
  }
  uint32_t i = w;
  const uint32_t e = w + n;
  for (; e - i >= 16; i += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
  for (; i < e; ++i) out[i] = c;
#else
  const uint32_t v = 0x01010101u * c;
  if (n <= 8 && limit - w >= 8) [[likely]] {
    std::memcpy(out + w, &v, 4);
    std::memcpy(out + w + 4, &v, 4);
    return;
  }
  uint32_t i = w;
  const uint32_t e = w + n;
  for (; e - i >= 4; i += 4) std::memcpy(out + i, &v, 4);
  for (; i < e; ++i) out[i] = c;
#endif
}

}  // namespace px
