#include "pipeline/work_buffers.h"

#include <cstring>
#include <new>

#include "common/memory_helpers.h"

namespace px {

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
  // Each block is decoded into fresh buffer space, and on 4 KiB pages the
  // faults of that space cost as much as the decoding itself (a 1 MiB BWT
  // block touches about 6 MiB: some 1,500 faults).
  advise_large_pages(b->history_alloc_.get(), history_guard_size + history_size);
  advise_large_pages(b->work_a_alloc_.get(), work_bytes);
  advise_large_pages(b->work_b_alloc_.get(), work_bytes);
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
