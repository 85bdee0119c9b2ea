#include "codecs/bwt/byte_runs.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "codecs/bwt/run_fill.h"
#include "common/attributes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace px {

namespace {

// The plain form writes a run's copies with memset.
struct PlainFill {
  static void fill(uint8_t* out, uint32_t w, uint8_t c, uint32_t n, uint32_t /*capacity*/) {
    std::memset(out + w, c, n);
  }
};

// The fast form: one vector store for a short run (run_fill.h).
struct FastFill {
  PX_FORCE_INLINE static void fill(uint8_t* out, uint32_t w, uint8_t c, uint32_t n,
                                   uint32_t capacity) {
    fill_run_fast(out, w, c, n, capacity);
  }
};

// One loop for both forms, so that the run coder's steps inline into it once.
Status expand(RunCoder& coder, const uint8_t* src, uint32_t srclen, uint8_t* out, uint32_t capacity,
              uint32_t& length, bool fast) {
  uint32_t r = 0, w = 0;
  uint8_t prev = 0;
  // Invariant: capacity - w >= srclen - r, so every copied byte has room.
  while (r < srclen) {
#if defined(__SSE2__)
    // The fast form copies up to the next byte equal to the one before it
    // 16 at a time: no run can start in front of it. prev is always the
    // byte before r (once r > 0).
    if (fast && r != 0) {
      while (srclen - r >= 16 && capacity - w >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + r));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + r - 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), x);
        const uint32_t pairs = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
        const uint32_t n = pairs == 0 ? 16u : static_cast<uint32_t>(std::countr_zero(pairs));
        r += n;
        w += n;
        if (n != 16) break;
      }
      prev = src[r - 1];
      if (r == srclen) break;
    }
#endif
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
    if (fast)
      FastFill::fill(out, w, c, n, capacity);
    else
      PlainFill::fill(out, w, c, n, capacity);
    w += n;
  }
  length = w;
  return Status::ok;
}

}  // namespace

Status expand_byte_runs(RunCoder& coder, const uint8_t* src, uint32_t srclen, uint8_t* out,
                        uint32_t capacity, uint32_t& length, Kernels kernels) {
  if (srclen == 0) return Status::corrupt;
  if (capacity < srclen) return Status::no_room;
  // The fast form's stores past a run must not reach input still unread.
  const uintptr_t in_at = reinterpret_cast<uintptr_t>(src);
  const uintptr_t out_at = reinterpret_cast<uintptr_t>(out);
  const bool apart = out_at >= in_at + srclen || out_at + capacity <= in_at;
  return expand(coder, src, srclen, out, capacity, length, !kernels.reference() && apart);
}

}  // namespace px
