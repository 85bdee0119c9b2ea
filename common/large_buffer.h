// An uninitialised heap block for the run's large buffers (the archive, the
// history, the work buffers), placed on a 2 MiB boundary where it can be,
// with large pages asked for.
//
// These buffers are filled front to back, a block at a time, and each block
// lands in memory never touched before. On 4 KiB pages the faults of that
// memory cost about as much as decoding the block (a 1 MiB BWT block touches
// about 6 MiB: some 1,500 faults); on 2 MiB pages they are a handful, and the
// TLB reaches the whole block. A large page covers only a 2 MiB-aligned
// stretch, so the block's start is put on such a boundary too: else the
// first stretch of up to 2 MiB, where small archives' blocks live, stays on
// small pages.
//
// The block takes no more address space than `new[]` would (the figures of
// `ulimit -v` in the README do not move): it is mapped at its own length,
// and when that lands off a boundary it is mapped again just below, on one.
// Under the sanitizers it comes from `new[]`, so that their checks cover it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace px {

class LargeBuffer {
 public:
  LargeBuffer() = default;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  ~LargeBuffer() { release(); }

  // Frees what the buffer held and takes `bytes` (at least one) of new,
  // uninitialised memory; false, and the buffer left empty, when they cannot
  // be had.
  bool allocate(size_t bytes);

  uint8_t* data() const { return data_; }
  // True when the block is fresh pages of the system's, which read as zero
  // until written: clearing them would only fault them in (a whole large
  // page for a few bytes).
  bool reads_as_zero() const { return mapped_ != 0; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  void release();

  uint8_t* data_ = nullptr;
  size_t mapped_ = 0;  // bytes mapped; 0 when the block came from new[]
};

}  // namespace px
