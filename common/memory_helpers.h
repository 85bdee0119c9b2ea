// Memory helpers: the decode loops' cache hint and bulk fill, and the
// large-page hint for the big buffers.
#pragma once

#include <cstddef>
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

// The system's small page, and the large page the big buffers and tables
// are placed and advised for.
inline constexpr size_t small_page_size = 4096;
inline constexpr size_t large_page_size = size_t{2} << 20;

// Asks the system to back the page-aligned inside of [p, p + bytes) with
// large (2 MiB) pages where it can. For buffers that are filled front to
// back, one fault then maps 2 MiB instead of 4 KiB, and the TLB reaches much
// further. A hint only: it changes no byte, and a refusal changes nothing.
void advise_large_pages(void* p, size_t bytes);

}  // namespace px
