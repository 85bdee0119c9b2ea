// Inside the residual codes: the forms the two entries of residual_codes.h
// choose between, and the code streams' framing they share. Only the
// residual_codes*.cpp files include this; everything else, the tests too,
// reaches the forms through the entries and their `Kernels`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/audio/residual_codes.h"

namespace px {

// A code stream's framing: a 16-bit little-endian byte count, then that many
// bytes. On ok `framed` is the bytes the stream takes with its count;
// `truncated` when the count or the bytes it states pass `end`.
inline Status code_stream_length(const uint8_t* in, const uint8_t* end, uint32_t& framed) {
  const size_t left = static_cast<size_t>(end - in);
  if (left < 2) return Status::truncated;
  const uint32_t n = in[0] + 256u * in[1];
  if (n > left - 2) return Status::truncated;
  framed = n + 2;
  return Status::ok;
}

// The plain reference forms (residual_codes_reference.cpp): one channel's
// `count` (at least 1) codes, and the residuals value by value.
Status plain_residual_codes(ResidualCodeModel& m, const uint8_t* in, const uint8_t* end,
                            uint8_t* codes, uint32_t count, uint32_t& used);
void plain_residuals(int32_t* residuals, uint32_t count, const uint8_t* codes, BitReader& bits);

// The fast forms (residual_codes_fast.cpp), with the same results: one
// channel's codes, both channels' codes of a stereo frame together (models
// m[0] and m[1]), and the residuals through word windows. `kernels.assembly`
// picks the inline assembly or the C form of each step that has both; in the
// paired loop `kernels.level` also picks the instructions of the coder's
// branch-free normalisation.
Status fast_residual_codes(ResidualCodeModel& m, const uint8_t* in, const uint8_t* end,
                           uint8_t* codes, uint32_t count, Kernels kernels, uint32_t& used);
Status paired_residual_codes(ResidualCodeModel* m, const uint8_t* in, const uint8_t* end,
                             uint8_t* codes, uint32_t count, Kernels kernels, uint32_t& used);
void fast_residuals(int32_t* residuals, uint32_t count, const uint8_t* codes, BitReader& bits);

}  // namespace px
