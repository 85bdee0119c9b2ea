// The x86 branch-target filter, the last post-decode filter: rebuilds the
// relative operands of calls and jumps from target lists and a decision
// stream in the side data.
//
// Not built yet: `unfilter_x86_branches` reports failure.
#pragma once

#include <cstdint>

#include "pipeline/byte_reader.h"

namespace px {

struct BranchTargetCache {
  uint32_t base = 0;
  uint32_t call_targets[3] = {};
  uint32_t jump_targets[256] = {};
};

// Fresh lists before every run of the filter.
void init_branch_target_cache(BranchTargetCache& cache);

// Returns the output length, 0 on failure.
uint32_t unfilter_x86_branches(BranchTargetCache& cache, ByteReader side, const uint8_t* in,
                               uint32_t len, uint8_t* out, uint32_t capacity);

}  // namespace px
