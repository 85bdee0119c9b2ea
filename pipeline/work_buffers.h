// The large decoding buffers of a run: its `Decoder` (pipeline/decoder.h)
// allocates them when it opens and owns them until the run ends.
//
// The history holds every non-audio block as its codec produced it, so LZ
// matches and history-match escapes can reach back over all earlier blocks;
// it is never recycled. 64 zeroed guard bytes sit in front of it: that is
// what a codec reads when it looks back before the first block. The two work
// buffers ping-pong between the post-decode filters. The decoded output is
// not kept here: each block goes to the run's output sink when it is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/large_buffer.h"
#include "common/stage.h"

namespace px {

// The sizes are the format's, not a tuning: the room R a block has is what
// is left of the history and the capacity K of its stages is the smaller of
// R and a work buffer, so whether a late or large block fits (decodes or
// fails) turns on these exact values. Each is a decimal size and one MiB:
// 500,000,000 + 1,048,576 = 501,048,576 bytes of history and 100,000,000 +
// 1,048,576 = 101,048,576 bytes per work buffer.
inline constexpr size_t history_buffer_size = 500'000'000 + 1'048'576;
inline constexpr size_t work_buffer_size = 100'000'000 + 1'048'576;
inline constexpr size_t history_guard_size = 64;

struct WorkBuffers {
  uint8_t* history_pos = nullptr;  // where the next non-audio block goes
  uint8_t* work_a = nullptr;
  uint8_t* work_b = nullptr;
  uint8_t* history_start = nullptr;  // first byte after the guard
  uint8_t* history_end = nullptr;    // history_start + history size

  // Bytes of each work buffer: `work_buffer_size` in the program, smaller in
  // tests so that the limits can be reached on kilobytes.
  size_t work_size = 0;

  WorkBuffers(const WorkBuffers&) = delete;
  WorkBuffers& operator=(const WorkBuffers&) = delete;

  // Allocates the buffers (the program's sizes are `history_buffer_size` and
  // `work_buffer_size`); `out_of_memory` when they cannot be had.
  static Status create(size_t history_size, size_t work_size, std::unique_ptr<WorkBuffers>& out);

 private:
  WorkBuffers() = default;

  LargeBuffer history_alloc_;
  LargeBuffer work_a_alloc_;
  LargeBuffer work_b_alloc_;
};

}  // namespace px
