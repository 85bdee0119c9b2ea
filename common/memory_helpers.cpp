/*
 * Rounds the range inward to whole small pages and asks Linux to back that stretch with large
 * pages; on other systems the call does nothing.
 */
#include "common/memory_helpers.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace px {

void advise_large_pages(void* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t page = small_page_size;
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  if (bytes > UINTPTR_MAX - at) return;
  // Start rounds up, end rounds down: at 4097 with 10000 bytes advises 8192..12288.
  const uintptr_t first = (at + page - 1) & ~(page - 1);
  const uintptr_t end = (at + bytes) & ~(page - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace px
