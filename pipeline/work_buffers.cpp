#include "pipeline/work_buffers.h"

#include <cstring>
#include <new>

namespace px {

Status WorkBuffers::create(size_t history_size, size_t work_bytes,
                           std::unique_ptr<WorkBuffers>& out) {
  out.reset();
  if (history_size > static_cast<size_t>(-1) - history_guard_size) return Status::out_of_memory;
  std::unique_ptr<WorkBuffers> b(new (std::nothrow) WorkBuffers());
  if (!b) return Status::out_of_memory;
  // Uninitialised on purpose: only the guard is cleared (where the memory
  // does not already read as zero), the rest is always written before it is
  // read.
  if (!b->history_alloc_.allocate(history_guard_size + history_size) ||
      !b->work_a_alloc_.allocate(work_bytes) || !b->work_b_alloc_.allocate(work_bytes))
    return Status::out_of_memory;
  if (!b->history_alloc_.reads_as_zero())
    std::memset(b->history_alloc_.data(), 0, history_guard_size);
  b->history_start = b->history_alloc_.data() + history_guard_size;
  b->history_end = b->history_start + history_size;
  b->history_pos = b->history_start;
  b->work_a = b->work_a_alloc_.data();
  b->work_b = b->work_b_alloc_.data();
  b->work_size = work_bytes;
  out = std::move(b);
  return Status::ok;
}

}  // namespace px
