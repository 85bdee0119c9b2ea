// The delta filter, the second post-decode filter: undoes delta coding of the
// stretches of a block that its control stream names. It keeps the block's
// length and leaves blocks of fewer than `delta_min_length` bytes alone (the
// driver does not run it for them, and the buffer roles then stay).
//
// Not built yet: reports `unsupported`.
#pragma once

#include <cstdint>

#include "modelling/stage.h"

namespace px {

// Blocks shorter than this pass through unchanged.
inline constexpr uint32_t delta_min_length = 264;

// The stage: side data = the control bit stream; writes exactly in.size()
// bytes.
Status run_delta_filter(ByteView side, ByteView in, StageOutput& out);

}  // namespace px
