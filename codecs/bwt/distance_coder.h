// Distance coding of a BWT segment's symbols.
//
// A segment is described as a succession of runs. Every byte value that
// still occurs has a next position (where it occurs next); the values stand
// in a list sorted by next position. The front value owns the output from
// its position up to the position of the second entry: one run. After the
// run it either retires (it occurs no more) or gets a new next position,
// coded as a distance D: the number of free positions its next occurrence
// skips after the run's end, not counting positions already claimed by other
// values. The stream holds, in this order: the values that occur (in order
// of first occurrence), the first position of each, the run numbers after
// which values retire, then one distance per run that does not end in a
// retirement. Distances are coded with adaptive binary ladders in contexts
// taken from the run's neighbourhood and the value's own distance history;
// their low bits are raw bits from a separate bit stream.
//
// The modelled pieces (uniform numbers, gaps, distances, the context
// formulas) are written once against a coder template parameter, so the
// test suite's encoder runs the same code as the decoder.
#pragma once

#include <bit>
#include <cstdint>

#include "common/attributes.h"
#include "common/bit_reader.h"
#include "common/kernel.h"
#include "common/stage.h"
#include "modelling/binary_decoder.h"
#include "modelling/model_helpers.h"

namespace px {

// The adaptive state of distance coding. One serves every segment of a
// block; each distance-coded segment resets it before its first run, so no
// value survives from one segment to the next.
struct DcModel {
  // [distance context][neighbour context][step]: step 0 codes "distance is
  // 0", steps 1..31 the unary bucket of a non-zero distance. Each counter
  // keeps its 12-bit probability in the upper bits and its own adaptation
  // rate in the low 4 bits.
  uint16_t ladders[12][16][32];
  // [bucket][neighbour context]: the bit below the leading 1 (bucket 0: the
  // value itself).
  uint16_t first_bit_models[32][16];
  struct SymbolStats {
    uint32_t distance_avg;       // fast running average of D, scaled by 1024
    uint32_t distance_avg_slow;  // slow running average
  };
  SymbolStats symbol_stats[256];

  void reset() {
    for (auto& by_distance : ladders)
      for (auto& row : by_distance)
        for (uint16_t& q : row) q = 0x8000 + 2;
    for (auto& row : first_bit_models)
      for (uint16_t& p : row) p = 0x8000;
    for (SymbolStats& s : symbol_stats) s = {0, 0};
  }
};

// Gap bucket of the distance between the second and third list entries.
inline constexpr uint8_t dc_gap_bucket(uint32_t index) {
  return index == 0 ? 5 : index == 1 ? 4 : index == 2 ? 3 : index <= 6 ? 2 : index <= 9 ? 1 : 0;
}

// Bucket of a symbol's rounded distance average (h = 0..383).
inline constexpr uint8_t dc_distance_bucket(uint32_t h) {
  return h <= 1     ? 0
         : h == 2   ? 1
         : h <= 4   ? 2
         : h <= 7   ? 3
         : h <= 13  ? 4
         : h <= 25  ? 5
         : h <= 48  ? 6
         : h <= 111 ? 7
         : h <= 318 ? 8
                    : 9;
}

struct DcTables {
  uint8_t gap_buckets[256];
  uint8_t distance_buckets[384];
};
inline constexpr DcTables make_dc_tables() {
  DcTables t{};
  for (uint32_t i = 0; i < 256; ++i) t.gap_buckets[i] = dc_gap_bucket(i);
  for (uint32_t i = 0; i < 384; ++i) t.distance_buckets[i] = dc_distance_bucket(i);
  return t;
}
inline constexpr DcTables dc_tables = make_dc_tables();

// Context of a run from the list positions p1..p4 of the entries S[1..4]
// (S[0] is the run's owner) and the run's length: 0..15.
inline uint32_t dc_neighbour_context(uint32_t run, uint32_t p1, uint32_t p2, uint32_t p3,
                                     uint32_t p4) {
  return (run == 1 ? 1u : 0u) + 2u * (dc_tables.gap_buckets[(p2 - p1 - 1) & 0xFFu] +
                                      (p3 - p1 <= 2 ? 1u : 0u) + (p4 - p1 <= 3 ? 1u : 0u));
}

// Context of the owner's own history: 0..11.
inline uint32_t dc_distance_context(const DcModel::SymbolStats& st) {
  const uint32_t a = st.distance_avg;
  const uint32_t h = (a + 128) >> 8;
  return (h > 2048 ? 1u : 0u) + (a != 0 ? 1u : 0u) + dc_tables.distance_buckets[h < 383 ? h : 383];
}

// The two averages after a distance D (wrapping 32-bit arithmetic, as the
// format has it: D * 1024 wraps for D >= 2^22).
inline void dc_update_stats(DcModel::SymbolStats& st, uint32_t d) {
  st.distance_avg_slow = (3 * st.distance_avg_slow + 5 * st.distance_avg + 259) >> 3;
  st.distance_avg = (d * 1024 + 12 * st.distance_avg_slow + 8) >> 4;
}

// A value in [0, m), m >= 1, with fixed probabilities. With F the power of
// two such that F < m <= 2F: when m = 2F the value is k + 1 raw bits;
// otherwise one decision with probability (m - F) / F (of 2048) tells
// whether the value lies in the upper part [F, m), which continues as a
// value below m - F, or in the lower part, which is k raw bits.
template <class Coder>
uint32_t code_uniform(Coder& coder, uint32_t m, uint32_t value) {
  uint32_t sum = 0;
  while (m > 1) {
    const uint32_t k = 31u - static_cast<uint32_t>(std::countl_zero(m - 1));  // F = 2^k
    const uint32_t f = 1u << k;
    if (m == 2 * f) return sum + code_raw_bits(coder, k + 1, value - sum);
    const uint32_t p = ((m - f) << (15 - k)) >> 4;
    const uint32_t y = coder.code_bit(p, value - sum >= f ? 1u : 0u);
    if (!y) return sum + code_raw_bits(coder, k, value - sum);
    sum += f;
    m -= f;
  }
  return sum;
}

// A gap in the bucket code with bucket at most `cap` (0..31): the bucket in
// unary with one adaptive probability per step (no decision once it reaches
// cap), then its mantissa as raw bits.
template <class Coder>
uint32_t code_dc_gap(Coder& coder, uint16_t (&gap_models)[32], uint32_t cap, uint32_t value) {
  const uint32_t e = bucket_of(value);
  uint32_t i = 0;
  while (i < cap) {
    uint16_t& p = gap_models[i];
    const uint32_t y = coder.code_bit(static_cast<uint32_t>(p >> 4), e > i ? 1u : 0u);
    p = update_counter16(p, y, 8, 4);
    if (!y) break;
    ++i;
  }
  if (i == 0) return coder.code_bit(2048, value & 1u);
  return (1u << i) + code_raw_bits(coder, i, value);
}

// The raw-bit stream of distances: a BitReader when decoding; the test
// encoder supplies a writer with the same `bits(n, value)` shape.
struct DcRawBitReader {
  BitReader* reader;
  uint32_t bits(uint32_t n, uint32_t /*value*/) { return reader->read_bits(n); }
};

// Counter steps of the ladders: the probability moves toward the bit at the
// counter's own rate (its low 4 bits), which then grows up to a limit.
inline uint16_t dc_zero_step(uint32_t q, uint32_t y) {
  const uint32_t r = q & 15u;
  const uint32_t sum = (q + (((y << 16) + 64 - q) >> r)) & 0xFFFFu;
  return static_cast<uint16_t>((sum & 0xFFF0u) + r + (r <= 6 ? 1u : 0u));
}
inline uint16_t dc_bucket_step(uint32_t q, uint32_t y) {
  const uint32_t r = q & 15u;
  const uint32_t sum = (q + (((y << 16) + 128 - q) >> r)) & 0xFFFFu;
  return static_cast<uint16_t>((sum & 0xFFF0u) + r + (r < 8 ? 1u : 0u));
}

// One distance D in the given contexts. Returns D, in 64 bits: a bucket of
// 31 with all bits set gives 2^32, which no encoder writes and which the
// segment decoder rejects instead of letting it wrap to 0.
template <class Coder, class RawBits>
PX_FORCE_INLINE uint64_t code_dc_distance(Coder& coder, RawBits& raw, DcModel& model,
                                          uint32_t distance_ctx, uint32_t neighbour_ctx,
                                          uint32_t d) {
  uint16_t* const row = model.ladders[distance_ctx][neighbour_ctx];
  const uint32_t zero = coder.code_bit(static_cast<uint32_t>(row[0] >> 4), d == 0 ? 1u : 0u);
  row[0] = dc_zero_step(row[0], zero);
  if (zero) return 0;
  const uint32_t target = d - 1;
  const uint32_t e = bucket_of(target);
  uint32_t b = 0;
  while (b < 31) {
    const uint32_t y = coder.code_bit(static_cast<uint32_t>(row[b + 1] >> 4), e > b ? 1u : 0u);
    row[b + 1] = dc_bucket_step(row[b + 1], y);
    if (!y) break;
    ++b;
  }
  uint16_t& fp = model.first_bit_models[b][neighbour_ctx];
  const uint32_t f_target = b == 0 ? target & 1u : (target >> (b - 1)) & 1u;
  const uint32_t f = coder.code_bit(static_cast<uint32_t>(fp >> 4), f_target);
  fp = update_counter16(fp, f, 512, 10);
  uint32_t v;
  if (b == 0)
    v = f;
  else if (b == 1)
    v = 2 + f;
  else
    v = ((2 + f) << (b - 1)) + raw.bits(b - 1, target & bit_masks[b - 1]);
  return uint64_t{v} + 1;
}

// Decodes `outlen` (>= 1) distance-coded symbols from src[0..srclen) into
// out[0..outlen), with the distances' low bits from `raw_bits`. `corrupt`
// when a retire point lies outside the segment, a run is empty or would pass
// the end of the output, or a position could never lead to a valid segment:
// no encoder writes any of these. Writes nothing outside out[0..outlen).
// The reference kernel runs the plain list steps, every other level the
// fast ones (distance_coder.cpp); both give the same bytes and statuses.
Status decode_dc_segment(DcModel& model, const uint8_t* src, uint32_t srclen, uint8_t* out,
                         uint32_t outlen, BitReader& raw_bits, Kernels kernels);

}  // namespace px
