// The run coder: a binary decoder over a stream of its own with 32 adaptive
// probabilities for the mantissa of a run length. It restores the byte runs
// of BWT segments and the word runs of the post-decode filters, so it lives
// here, below both.
//
// Not built yet: `decode_mantissa` is a placeholder.
#pragma once

#include <cstdint>

#include "modelling/binary_decoder.h"
#include "modelling/stage.h"

namespace px {

struct RunCoder {
  BinaryDecoder coder;
  uint16_t run_models[32] = {};

  // All probabilities to one half, then the decoder over the bytes; an
  // empty range is allowed (every byte reads as 0).
  void init(ByteView bytes);

  // The next value of bucket e (0..31).
  uint32_t decode_mantissa(uint32_t e);
};

}  // namespace px
