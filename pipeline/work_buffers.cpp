#include "pipeline/work_buffers.h"

#include <cstring>
#include <new>

namespace px {

WorkBuffers::WorkBuffers() : WorkBuffers(history_buffer_size, work_buffer_size) {}

WorkBuffers::WorkBuffers(size_t history_size, size_t work_bytes) {
  if (history_size > static_cast<size_t>(-1) - history_guard_size) return;
  // Uninitialised on purpose: only the guard is cleared, the rest is always
  // written before it is read.
  history_alloc_.reset(new (std::nothrow) uint8_t[history_guard_size + history_size]);
  work_a_alloc_.reset(new (std::nothrow) uint8_t[work_bytes]);
  work_b_alloc_.reset(new (std::nothrow) uint8_t[work_bytes]);
  if (!history_alloc_ || !work_a_alloc_ || !work_b_alloc_) {
    history_alloc_.reset();
    work_a_alloc_.reset();
    work_b_alloc_.reset();
    return;
  }
  std::memset(history_alloc_.get(), 0, history_guard_size);
  history_start = history_alloc_.get() + history_guard_size;
  history_end = history_start + history_size;
  history_pos = history_start;
  work_a = work_a_alloc_.get();
  work_b = work_b_alloc_.get();
  work_size = work_bytes;
}

}  // namespace px
