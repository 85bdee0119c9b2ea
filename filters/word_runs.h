// Word run expansion, the first post-decode filter: restores runs of
// repeated words whose lengths the run coder holds.
//
// Not built yet: reports failure.
#pragma once

#include <cstdint>

#include "codecs/bwt/run_coder.h"

namespace px {

// `cap_io` is the capacity on entry and the output length (0 = failure) on
// return.
void expand_word_runs(RunCoder& coder, const uint8_t* in, uint32_t len, uint8_t* out,
                      uint32_t& cap_io);

}  // namespace px
