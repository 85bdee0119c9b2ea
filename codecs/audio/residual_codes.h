// Residual codes of the audio codec, in two layers.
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
// The code model is written once against a coder template parameter: the
// program decodes with `BinaryDecoder`, the test suite encodes with its
// `BinaryEncoder` through the same code.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "modelling/binary_decoder.h"
#include "common/bit_reader.h"
#include "modelling/model_helpers.h"

#if defined(__GNUC__)
#define PX_AUDIO_INLINE __attribute__((always_inline)) inline
#else
#define PX_AUDIO_INLINE inline
#endif

namespace px {

// The adaptive model of one channel's codes. Probabilities are 16-bit, value
// / 65536 the chance that the decision is 1.
struct ResidualCodeModel {
  uint16_t node_probs[64] = {};     // per tree node (1..63): selects the map points
  uint16_t node_apm[64 * 9] = {};   // per node, nine interpolation points
  uint16_t run_probs[32] = {};      // unary decisions of the zero-run buckets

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
    if (e < 2) g = 0;
    else if (e < 4) g = 2;
    else if (e < 8) g = 4;
    else if (e < 44) g = 6 + 2 * ((e - 8) / 4);
    else g = 2 * (e - 32);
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
  const uint8_t first[13][2] = {{0, 0},   {2, 0},   {4, 0},   {8, 1},   {12, 2},
                                {16, 3},  {20, 4},  {24, 5},  {28, 6},  {32, 7},
                                {36, 8},  {40, 10}, {44, 12}};
  for (uint32_t k = 0; k < 13; ++k) t[k] = {first[k][0], first[k][1]};
  for (uint32_t k = 13; k < 32; ++k)
    t[k] = {static_cast<uint8_t>(32 + k), static_cast<uint8_t>(k)};
  return t;
}();

// 2^k for pair k.
inline constexpr std::array<uint32_t, 32> residual_group_bases = [] {
  std::array<uint32_t, 32> t{};
  for (uint32_t k = 0; k < 32; ++k) t[k] = 1u << k;
  return t;
}();

// Codes 0..count-1 of one channel through `coder`: decoded into `codes` by
// the binary decoder, or encoded from `codes` by the test-side encoder.
// Inlined into its caller so that the coder's registers stay in registers.
template <typename Coder>
PX_AUDIO_INLINE void code_residual_codes(ResidualCodeModel& m, Coder& coder, uint8_t* codes, uint32_t count) {
  if (count == 0) return;
  const uint32_t top_bucket = bucket_of(count);  // floor(log2): count is at least 1
  uint32_t zeros = 0;
  uint32_t i = 0;
  uint16_t* const probs = m.node_probs;
  uint16_t* const apm = m.node_apm;
  for (;;) {
    // Six decisions down the tree; each decision is the inverse of one code
    // bit, so the leaf spells 63 - code.
    const uint32_t leaf_bits = Coder::is_decoder ? 0u : 63u - codes[i];
    uint32_t node = 1;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 6
#endif
    for (uint32_t level = 0; level < 6; ++level) {
      const uint32_t p = probs[node];
      uint16_t* const row = apm + node * 9 + (p >> 13);
      const uint32_t a0 = row[0], a1 = row[1];
      const uint32_t y = coder.code_bit((a0 + a1 + 1) >> 5, (leaf_bits >> (5 - level)) & 1u);
      probs[node] = update_counter16(p, y, 4, 3);
      row[0] = static_cast<uint16_t>(step_toward(a0, y * 65662u, 7));
      row[1] = static_cast<uint16_t>(step_toward(a1, y * 65662u, 7));
      node = 2 * node + y;
    }
    const uint32_t code = 127u - node;  // 63 - (node - 64)
    codes[i++] = static_cast<uint8_t>(code);
    if (i == count) return;
    if (code != 0) {
      zeros = 0;
      continue;
    }
    if (++zeros < 7) continue;

    // A run of zero codes after the zero code just stored.
    uint32_t run_target = 0;
    if constexpr (!Coder::is_decoder) {
      while (i + run_target < count && codes[i + run_target] == 0) ++run_target;
    }
    const uint32_t bucket_target = bucket_of(run_target);
    uint32_t j = 0;
    while (j < top_bucket) {
      const uint32_t r = m.run_probs[j];
      const uint32_t y = coder.code_bit(r >> 4, j < bucket_target ? 1u : 0u);
      m.run_probs[j] = update_counter16(r, y, 16, 5);
      if (y == 0) break;
      ++j;
    }
    const uint32_t raw = std::max(j, 1u);
    const uint32_t v = code_raw_bits(coder, raw, run_target);
    uint32_t run = j == 0 ? v : (1u << j) + v;
    run = std::min(run, count - i);
    if constexpr (Coder::is_decoder) std::fill(codes + i, codes + i + run, uint8_t{0});
    i += run;
    if (i == count) return;
  }
}

// Decodes one channel's code stream at [in, end) into codes[0..count).
// Returns the stream's size (byte count + 2), or 0 when count is 0 (nothing
// read) or when the stream does not fit before `end` (nothing written, the
// model unchanged).
uint32_t decode_residual_codes(ResidualCodeModel& m, const uint8_t* in, const uint8_t* end,
                               uint8_t* codes, uint32_t count);

// The same codes, model changes and return value as `decode_residual_codes`,
// by a loop specialised for the decoder: used by the vector kernels, while
// the plain scalar path keeps the loop above as the reference.
uint32_t decode_residual_codes_fast(ResidualCodeModel& m, const uint8_t* in, const uint8_t* end,
                                    uint8_t* codes, uint32_t count);

// Both channels of a stereo frame: the streams at `in` (channel 0) and right
// behind it (channel 1), each of `count` codes, into codes[0..count) and
// codes[count..2 count), their decisions interleaved. Returns the bytes both
// streams take, or 0 when either does not fit; the codes and models are then
// those that decoding the channels one after the other leaves. The loops
// give the same results: `branch` normalises the coder with a branch, the
// others without one (x86-64 only), `flat` with LZCNT, BMI2 and MOVBE (the
// AVX2 kernel's processors), `flat_baseline` with x86-64's own instructions.
enum class PairLoop : uint8_t { branch, flat, flat_baseline };
uint32_t decode_residual_code_pair(ResidualCodeModel (&m)[2], const uint8_t* in, const uint8_t* end,
                                   uint8_t* codes, uint32_t count, PairLoop loop = PairLoop::branch);

// Turns `count` codes into signed residuals with extra and sign bits from
// `bits`.
void decode_residuals(int32_t* residuals, uint32_t count, const uint8_t* codes, BitReader& bits);

// The same residuals and the same reader state afterwards, without a branch
// per code and with whole-word loads: used by the vector kernels.
void decode_residuals_fast(int32_t* residuals, uint32_t count, const uint8_t* codes,
                           BitReader& bits);

}  // namespace px
