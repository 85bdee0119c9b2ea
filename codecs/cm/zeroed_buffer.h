// Owned, zero-filled, aligned heap block for the large model tables.
//
// The memory comes from calloc, so huge tables that are mostly never touched
// (a hashed-context table of 2^31 bytes, a match table of 2^31 entries) cost
// address space, not page faults. Sizes are computed in 64 bits and refused
// when they do not fit the address space of the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/memory_helpers.h"
#include "common/stage.h"

namespace px {

class ZeroedBuffer {
 public:
  ZeroedBuffer() = default;
  ZeroedBuffer(const ZeroedBuffer&) = delete;
  ZeroedBuffer& operator=(const ZeroedBuffer&) = delete;
  ~ZeroedBuffer() { std::free(raw_); }

  // `out_of_memory` (and the buffer left empty) when the block cannot be had.
  Status allocate(uint64_t bytes, size_t alignment) {
    std::free(raw_);
    raw_ = nullptr;
    data_ = nullptr;
    size_ = 0;
    const bool huge = bytes >= kHugePage && bytes <= kHugeLimit;
    if (huge) alignment = kHugePage;
    const uint64_t limit = static_cast<uint64_t>(PTRDIFF_MAX) - alignment;
    if (bytes > limit) return Status::out_of_memory;
    raw_ = std::calloc(1, static_cast<size_t>(bytes) + alignment);
    if (raw_ == nullptr) return Status::out_of_memory;
    const uintptr_t at = reinterpret_cast<uintptr_t>(raw_);
    const uintptr_t aligned = (at + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
    data_ = static_cast<uint8_t*>(raw_) + (aligned - at);
    size_ = bytes;
    if (huge) advise_large_pages(data_, static_cast<size_t>(bytes));
    return Status::ok;
  }

  uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  template <class T>
  T* as() const {
    return reinterpret_cast<T*>(data_);
  }

 private:
  static constexpr uint64_t kHugePage = large_page_size;
  static constexpr uint64_t kHugeLimit = uint64_t{512} << 20;

  void* raw_ = nullptr;
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace px
