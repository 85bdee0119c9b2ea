// Residual codes of the audio codec: the code model of a channel, the format's
// tables, and the two entries a frame calls, each with its plain reference
// form and its fast forms behind it, chosen by the run's kernels.
//
// Layer 1: one 6-bit code per sample, from the channel's own code stream (a
// 16-bit little-endian byte count, then that many bytes for the binary
// decoder). A code is six decisions down a binary tree, most significant bit
// first, each bit the inverse of its decision; a decision's probability
// comes from a small adaptive probability map per node, whose pair of
// neighbouring points the node's own adaptive value selects. Once seven zero
// codes have come in a row (counted since the last non-zero code), every
// further zero code is followed by a run of zero codes, its length sent as a
// bucket number: the bucket in unary under adaptive probabilities (at most
// floor(log2 count) decisions), then max(bucket, 1) raw bits.
//
// Layer 2: code 0 is residual 0, codes 1 to 8 are the magnitudes 1 to 8,
// codes 9 to 63 name ranges of magnitudes whose member the extra bits give
// (code 63 reaches 2^31); every non-zero residual ends with a sign bit.
// Extra and sign bits come from the frame's shared bit stream.
//
// Where the forms live:
//   residual_codes_reference.h/.cpp  the plain reference form of both layers
//                                    (the code loop, written once against a
//                                    coder, is also the test-side encoder's);
//   residual_codes_fast.cpp          the fast forms: one channel's loop, both
//                                    channels of a stereo frame together, the
//                                    word-window residual reader;
//   residual_coder.h                 the binary decoder of the fast loops;
//   residual_code_loops.h            what the loops share: the code streams'
//                                    framing and the loop declarations;
//   residual_codes.cpp               the model's initial state and the two
//                                    entries.
#pragma once

#include <array>
#include <cstdint>

#include "common/attributes.h"
#include "common/bit_reader.h"
#include "common/kernel.h"
#include "common/stage.h"

// The loops' helpers are PX_FORCE_INLINE: a coder's registers stay in
// registers.

namespace px {

// The adaptive model of one channel's codes. Probabilities are 16-bit, value
// / 65536 the chance that the decision is 1.
struct ResidualCodeModel {
  uint16_t node_probs[64] = {};    // per tree node (1..63): selects the map points
  uint16_t node_apm[64 * 9] = {};  // per node, nine interpolation points
  uint16_t run_probs[32] = {};     // unary decisions of the zero-run buckets

  // The initial state: 32768 everywhere but the map rows, which are
  // {0, 16 q[511], 16 q[1023], ..., 16 q[3583], 65535} with q the squash
  // table.
  void reset();
};

// Group of each code (indexed by code - 1); group / 2 indexes the pairs below.
inline constexpr std::array<uint8_t, 64> residual_code_groups = [] {
  std::array<uint8_t, 64> t{};
  for (uint32_t e = 0; e < 64; ++e) {
    uint32_t g;
    if (e < 2)
      g = 0;
    else if (e < 4)
      g = 2;
    else if (e < 8)
      g = 4;
    else if (e < 44)
      g = 6 + 2 * ((e - 8) / 4);
    else
      g = 2 * (e - 32);
    t[e] = static_cast<uint8_t>(g);
  }
  return t;
}();

// (base code, extra bits) per group pair; the base is the group's first
// code minus 1. Pair 11 has 10 extra bits.
struct ResidualGroupParams {
  uint8_t base_code;
  uint8_t extra_bits;
};
inline constexpr std::array<ResidualGroupParams, 32> residual_group_params = [] {
  std::array<ResidualGroupParams, 32> t{};
  const uint8_t first[13][2] = {{0, 0},  {2, 0},  {4, 0},  {8, 1},  {12, 2},  {16, 3}, {20, 4},
                                {24, 5}, {28, 6}, {32, 7}, {36, 8}, {40, 10}, {44, 12}};
  for (uint32_t k = 0; k < 13; ++k) t[k] = {first[k][0], first[k][1]};
  for (uint32_t k = 13; k < 32; ++k) t[k] = {static_cast<uint8_t>(32 + k), static_cast<uint8_t>(k)};
  return t;
}();

// 2^k for pair k.
inline constexpr std::array<uint32_t, 32> residual_group_bases = [] {
  std::array<uint32_t, 32> t{};
  for (uint32_t k = 0; k < 32; ++k) t[k] = 1u << k;
  return t;
}();

// Decodes the code streams of a frame's `channels` channels (1 or 2), each
// of `count` codes: channel 1's stream starts right behind channel 0's, and
// channel c's codes go to codes[c count .. (c + 1) count). On ok `used` is
// the bytes the streams take with their byte counts (0 when `count` is 0:
// nothing is read). `truncated` when a stream does not fit before `end`; the
// channels before it are then decoded, and it writes nothing and keeps its
// model.
//
// The reference level runs the plain loop channel by channel; the others run
// the fast loop, both channels of a stereo frame together with their
// decisions interleaved, and on x86-64 the coder normalised without a branch
// (LZCNT, BMI2 and MOVBE at avx2, the baseline's instructions at sse2) and
// the decision step in inline assembly unless `kernels.assembly` is false.
// Every form gives the same codes, models and results.
Status decode_residual_codes(ResidualCodeModel* models, uint32_t channels, const uint8_t* in,
                             const uint8_t* end, uint8_t* codes, uint32_t count, Kernels kernels,
                             uint32_t& used);

// Turns `count` codes into signed residuals with extra and sign bits from
// `bits`. The reference level reads value by value; the others without a
// branch per code and with whole-word loads. Every form gives the same
// residuals and leaves the reader in the same state.
void decode_residuals(int32_t* residuals, uint32_t count, const uint8_t* codes, BitReader& bits,
                      Kernels kernels);

}  // namespace px
