// The run coder: a binary decoder over a stream of its own with 32 adaptive
// probabilities for the mantissa of a run length. It restores the byte runs
// of BWT segments and the word runs of the post-decode filters.
//
// Not built yet: `decode_mantissa` and `expand_byte_runs` are placeholders.
#pragma once

#include <cstdint>

#include "modelling/binary_decoder.h"

namespace px {

struct RunCoder {
  BinaryDecoder coder;
  uint16_t run_models[32] = {};

  // All probabilities to one half, then the decoder over [begin, end); an
  // empty range is allowed (every byte reads as 0).
  void init(const uint8_t* begin, const uint8_t* end);

  // The next value of bucket e (0..31).
  uint32_t decode_mantissa(uint32_t e);
};

// Expands the collapsed bytes into `out`; `cap_io` is the capacity on entry
// and the length written (0 = failure) on return.
void expand_byte_runs(RunCoder& coder, const uint8_t* src, uint32_t srclen, uint8_t* out,
                      uint32_t& cap_io);

}  // namespace px
