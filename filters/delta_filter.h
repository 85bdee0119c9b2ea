// The delta filter, the second post-decode filter: undoes delta coding of the
// stretches of a block that its control stream names. It keeps the block's
// length, cannot fail, and leaves blocks of fewer than 264 bytes alone.
#pragma once

#include <cstdint>

#include "modelling/bit_reader.h"

namespace px {

// Blocks shorter than this pass through unchanged.
inline constexpr uint32_t delta_min_length = 264;

// False until the filter is built; the block decoder then fails every block
// that would run it.
inline constexpr bool delta_filter_built = false;

struct DeltaFilter {
  BitReader control;      // over the block's delta side data
  uint32_t run_base = 0;

  // Writes exactly `len` bytes to `out` (another buffer than `in`).
  void expand(const uint8_t* in, uint32_t len, uint8_t* out);
};

}  // namespace px
