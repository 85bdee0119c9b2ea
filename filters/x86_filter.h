// The x86 branch-target filter, the last post-decode filter: rebuilds the
// relative operands of calls and jumps from target lists and a decision
// stream in the side data.
//
// Not built yet: reports `unsupported`.
#pragma once

#include "modelling/stage.h"

namespace px {

// The stage: fresh target lists for every run.
Status run_x86_filter(ByteView side, ByteView in, StageOutput& out);

}  // namespace px
