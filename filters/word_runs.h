// Word run expansion, the first post-decode filter: restores runs of
// repeated words whose lengths the run coder holds in the side data.
//
// Not built yet: reports `unsupported`.
#pragma once

#include "modelling/stage.h"

namespace px {

// The stage: side data = the run coder's stream.
Status run_word_runs(ByteView side, ByteView in, StageOutput& out);

}  // namespace px
