// The run coder: a binary decoder over a stream of its own with 32 adaptive
// probabilities for the mantissa of a run length. It restores the byte runs
// of BWT segments and the word runs of the post-decode filters, so it lives
// here, below both.
//
// Entry 2 of `run_models` serves bucket 0, entry 3 bucket 1, entries 5..7
// bucket 2, 9..15 bucket 3 and 17..31 bucket 4 and every higher one; entries
// 0, 1, 4, 8 and 16 are never read. Each decision trains its entry as
// p += ((y << 16) + 128 - p) >> 8.
//
// The mantissa code is written once against a coder template parameter
// (`code_run_mantissa`): the program runs it with `BinaryDecoder`, the tests
// with their encoder.
#pragma once

#include <cstdint>

#include "common/stage.h"
#include "modelling/binary_decoder.h"
#include "modelling/model_helpers.h"

namespace px {

// The value inside bucket e (0..31): a binary tree of depth min(e, 4)
// (depth 1 for bucket 0) over the entries B + k, B = 2^depth, then the bits
// below the fourth as raw decisions (p = 2048), most significant first. A
// decoder ignores `value` and returns the decoded one; an encoder codes
// `value`, which must lie in the bucket.
template <class Coder>
uint32_t code_run_mantissa(Coder& coder, uint16_t (&run_models)[32], uint32_t e, uint32_t value) {
  const uint32_t d = e < 4 ? e : 4;
  const uint32_t tree = 1u << d;
  const uint32_t raw = e > 4 ? e - 4 : 0;  // bits below the tree
  uint32_t v = e == 0 ? 0u : 1u;
  uint32_t k = 1;
  uint32_t shift = e == 0 ? 1u : e;  // position of the next tree bit in `value`, plus one
  do {
    --shift;
    uint16_t& p = run_models[tree + k];
    const uint32_t y = coder.code_bit(static_cast<uint32_t>(p >> 4), (value >> shift) & 1u);
    p = update_counter16(p, y, 128, 8);
    k = 2 * k + y;
    v = 2 * v + y;
  } while (k < tree);
  return raw == 0 ? v : (v << raw) | code_raw_bits(coder, raw, value);
}

struct RunCoder {
  BinaryDecoder coder;
  uint16_t run_models[32] = {};

  // All probabilities to one half, then the decoder over the bytes; an
  // empty range is allowed (every byte reads as 0).
  void init(ByteView bytes);

  // The next value of bucket e (0..31): 0 or 1 for e = 0, else a value in
  // [2^e, 2^(e+1) - 1].
  uint32_t decode_mantissa(uint32_t e) { return code_run_mantissa(coder, run_models, e, 0); }
};

}  // namespace px
