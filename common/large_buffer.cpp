#include "common/large_buffer.h"

#include <cstdint>
#include <new>
#include <utility>

#include "common/attributes.h"
#include "common/memory_helpers.h"

#if defined(__linux__) && !defined(PX_SANITIZED)
#include <sys/mman.h>
#define PX_LARGE_BUFFER_MAPPED 1
#endif

namespace px {

namespace {

constexpr size_t kPage = small_page_size;

#if defined(PX_LARGE_BUFFER_MAPPED)
constexpr uintptr_t kLargePage = large_page_size;

void* map(void* at, size_t length) {
  void* p = mmap(at, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// `length` bytes, on a 2 MiB boundary when the space just below the first
// place given is free (the system places new mappings downwards, below the
// last, so it usually is). The address is only a hint: where it is taken,
// the block is used wherever it lands.
void* map_on_boundary(size_t length) {
  void* p = map(nullptr, length);
  if (p == nullptr) return nullptr;
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  if (at % kLargePage == 0) return p;
  munmap(p, length);
  void* q = map(reinterpret_cast<void*>(at - at % kLargePage), length);
  return q != nullptr ? q : map(nullptr, length);
}
#endif

}  // namespace

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), mapped_(std::exchange(other.mapped_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

bool LargeBuffer::allocate(size_t bytes) {
  release();
  if (bytes == 0) bytes = 1;
  // As malloc does: no object over PTRDIFF_MAX bytes, whose pointer
  // differences would overflow (in the 32-bit build a 2 GiB mapping can
  // succeed), and no length in pages that wraps.
  if (bytes > static_cast<size_t>(PTRDIFF_MAX) - kPage) return false;
#if defined(PX_LARGE_BUFFER_MAPPED)
  const size_t length = (bytes + kPage - 1) & ~(kPage - 1);
  void* p = map_on_boundary(length);
  if (p == nullptr) return false;
  data_ = static_cast<uint8_t*>(p);
  mapped_ = length;
#else
  data_ = new (std::nothrow) uint8_t[bytes];
  if (data_ == nullptr) return false;
#endif
  advise_large_pages(data_, bytes);
  return true;
}

void LargeBuffer::release() {
#if defined(PX_LARGE_BUFFER_MAPPED)
  if (data_ != nullptr) munmap(data_, mapped_);
#else
  delete[] data_;
#endif
  data_ = nullptr;
  mapped_ = 0;
}

}  // namespace px
