#include "pipeline/work_buffers.h"

#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace px {

namespace {

// Each block is decoded into fresh buffer space, and on 4 KiB pages the
// faults of that space cost as much as the decoding itself (a 1 MiB BWT
// block touches about 6 MiB: some 1,500 faults). On 2 MiB pages they are a
// few, and the TLB reaches the whole of a block. Only the page-aligned inside
// of the allocation is advised; the hint changes no byte and may be ignored.
void ask_for_large_pages(uint8_t* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t page = 4096;
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (at + page - 1) & ~(page - 1);
  const uintptr_t end = (at + bytes) & ~(page - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace

Status WorkBuffers::create(size_t history_size, size_t work_bytes,
                           std::unique_ptr<WorkBuffers>& out) {
  out.reset();
  if (history_size > static_cast<size_t>(-1) - history_guard_size) return Status::out_of_memory;
  std::unique_ptr<WorkBuffers> b(new (std::nothrow) WorkBuffers());
  if (!b) return Status::out_of_memory;
  // Uninitialised on purpose: only the guard is cleared, the rest is always
  // written before it is read.
  b->history_alloc_.reset(new (std::nothrow) uint8_t[history_guard_size + history_size]);
  b->work_a_alloc_.reset(new (std::nothrow) uint8_t[work_bytes]);
  b->work_b_alloc_.reset(new (std::nothrow) uint8_t[work_bytes]);
  if (!b->history_alloc_ || !b->work_a_alloc_ || !b->work_b_alloc_) return Status::out_of_memory;
  ask_for_large_pages(b->history_alloc_.get(), history_guard_size + history_size);
  ask_for_large_pages(b->work_a_alloc_.get(), work_bytes);
  ask_for_large_pages(b->work_b_alloc_.get(), work_bytes);
  std::memset(b->history_alloc_.get(), 0, history_guard_size);
  b->history_start = b->history_alloc_.get() + history_guard_size;
  b->history_end = b->history_start + history_size;
  b->history_pos = b->history_start;
  b->work_a = b->work_a_alloc_.get();
  b->work_b = b->work_b_alloc_.get();
  b->work_size = work_bytes;
  out = std::move(b);
  return Status::ok;
}

}  // namespace px
