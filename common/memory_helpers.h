// Two memory helpers of the decode loops: the cache hint and the bulk fill.
#pragma once

#include <cstdint>

#include "common/attributes.h"

namespace px {

// Cache hint for a table line that a lookup will read and update shortly;
// it changes no result. Forced inline: g++ 12 drops the hint altogether
// when a plain inline helper like this one is inlined into a function that
// is itself forced inline.
PX_FORCE_INLINE void prefetch_line(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p, 1, 3);
#else
  (void)p;
#endif
}

inline void fill_u32(uint32_t* dst, uint32_t value, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) dst[i] = value;
}

}  // namespace px
