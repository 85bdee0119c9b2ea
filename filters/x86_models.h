// The adaptive models of the x86 branch-target filter. Each is written once
// against a coder template parameter: the filter runs it with the
// BinaryDecoder (which ignores the bit it is handed and returns the decoded
// one), the tests with their encoder.
//
// A 16-bit counter p codes with the 12-bit probability p >> 4 and learns as
// p += ((y << 16) + r - p) >> k in wrapping 32-bit arithmetic; every counter
// starts at 0x8000.
//
// BranchKindModel: a three-symbol model (0, 1, 2) with a counter row per
// context byte and an adaptive probability map keyed by the model's last two
// symbols. Symbol 0 is one decision (0); 1 and 2 are two (1 then 0, 1 then
// 1). Each decision mixes its counter with the map's interpolation between
// two of eight points over the stretch domain, 1 : 3.
//
// Jump index (0..255): the bucket as a unary count of 0 decisions ended by a
// 1 (seven 0s mean bucket 7 with no end decision), then the mantissa down a
// binary tree (bucket 0: one bit).
//
// Jump offset (signed 32-bit): a sign decision per selector, the bucket of
// v (the offset, or its complement when negative, so v < 2^31) as a unary
// count of 1 decisions ended by a 0, then v's bits below its leading 1, each
// in the context of the bit before it (the sign for the first).
#pragma once

#include <cstdint>
#include <cstring>

#include "common/stage.h"
#include "modelling/model_helpers.h"
#include "modelling/stretch_squash.h"

namespace px {

// A fresh counter row set, copied in bulk by every set-up of a kind model.
struct BranchKindCounters {
  uint16_t v[256][4];
  constexpr BranchKindCounters() : v() {
    for (auto& row : v)
      for (uint16_t& p : row) p = 0x8000;
  }
};
inline constexpr BranchKindCounters fresh_branch_kind_counters{};

struct BranchKindModel {
  uint32_t history = 0;    // last two symbols, two bits each, newer low
  uint16_t probs[256][4];  // entries 0 and 1 serve the two decisions
  uint16_t apm[64][8];     // row 4 h + i serves decision i after history h

  // history 0, every counter 0x8000, every map row {0, 16 q[584 + 585 k]
  // for k = 0..5, 65535} with q the squash table (the rows are all equal, so
  // one is built and copied).
  void init() {
    history = 0;
    std::memcpy(probs, fresh_branch_kind_counters.v, sizeof probs);
    init_apm_rows(apm[0], 1, 8, 585, 584);
    for (uint32_t r = 1; r < 64; ++r) std::memcpy(apm[r], apm[0], sizeof apm[0]);
  }

  // One symbol in context c (0..255); an encoder codes `symbol`.
  template <class Coder>
  uint32_t code_next(Coder& coder, uint32_t c, uint32_t symbol) {
    history *= 4;
    uint32_t result = 2;
    for (uint32_t i = 0; i < 2; ++i) {
      uint16_t& p = probs[c][i];
      const uint32_t p12 = p >> 4u;
      const uint32_t s = 7u * stretch_table[p12];
      const uint32_t j = s >> 12;
      const uint32_t w = s & 4095u;
      uint16_t* const row = apm[history + i];
      const uint32_t a = (row[j] * (4096u - w) + row[j + 1] * w) >> 16;
      const uint32_t want = symbol > i ? 1u : 0u;
      const uint32_t y = coder.code_bit((p12 + 3u * a + 2u) >> 2, want);
      p = update_counter16(p, y, 8, 4);
      uint16_t& e = row[w >= 2048 ? j + 1 : j];
      e = static_cast<uint16_t>(e + (((y * 65550u) - e) >> 4));
      if (y == 0) {
        result = i;
        break;
      }
    }
    history = (history + result) & 15u;
    return result;
  }

  template <class Coder>
  uint32_t decode_next(Coder& coder, uint32_t c) {
    return code_next(coder, c, 0);
  }
};

inline constexpr uint32_t jump_index_model_count = 520;
inline constexpr uint32_t jump_offset_model_count = 1972;

inline void init_jump_index_models(uint16_t (&models)[jump_index_model_count]) {
  for (uint16_t& p : models) p = 0x8000;
}
inline void init_jump_offset_models(uint16_t (&models)[jump_offset_model_count]) {
  for (uint16_t& p : models) p = 0x8000;
}

// An index 0..255; an encoder codes `value`.
template <class Coder>
uint32_t code_jump_index(Coder& coder, uint16_t (&m)[jump_index_model_count], uint32_t value) {
  const uint32_t want_bucket = bucket_of(value);
  uint32_t i = 0;
  for (; i < 7; ++i) {
    uint16_t& p = m[i];
    const uint32_t y = coder.code_bit(static_cast<uint32_t>(p >> 4), i == want_bucket ? 1u : 0u);
    p = update_counter16(p, y, 8, 4);
    if (y) break;
  }
  uint32_t v = i == 0 ? 0u : 1u;
  const uint32_t count = i > 1 ? i : 1u;
  for (uint32_t k = count; k-- > 0;) {
    uint16_t& p = m[8 + (1u << i) + v];
    const uint32_t y = coder.code_bit(static_cast<uint32_t>(p >> 4), (value >> k) & 1u);
    p = update_counter16(p, y, 8, 4);
    v = 2 * v + y;
  }
  return v;
}

// A signed offset as 32 bits, into `result`. `corrupt` for a bucket of 31,
// which the table has no bits for and no packer writes (every v < 2^31 has a
// bucket of at most 30). An encoder codes `value`.
template <class Coder>
Status code_jump_offset(Coder& coder, uint16_t (&m)[jump_offset_model_count], uint32_t selector,
                        uint32_t value, uint32_t& result) {
  const uint32_t want_sign = value >> 31;
  const uint32_t want_v = want_sign ? ~value : value;
  const uint32_t want_bucket = bucket_of(want_v);
  uint16_t& ps = m[1954 + selector];
  const uint32_t sign = coder.code_bit(static_cast<uint32_t>(ps >> 4), want_sign);
  ps = update_counter16(ps, sign, 8, 4);
  uint32_t i = 0;
  for (; i < 31; ++i) {
    uint16_t& p = m[i];
    const uint32_t y = coder.code_bit(static_cast<uint32_t>(p >> 4), i < want_bucket ? 1u : 0u);
    p = update_counter16(p, y, 4, 3);
    if (y == 0) break;
  }
  if (i == 31) return Status::corrupt;
  uint32_t v = i == 0 ? 0u : 1u;
  const uint32_t count = i > 1 ? i : 1u;
  uint32_t prev = sign;
  for (uint32_t j = 0; j < count; ++j) {
    uint16_t& p = m[32 + 62 * i + 2 * j + prev];
    const uint32_t y =
        coder.code_bit(static_cast<uint32_t>(p >> 4), (want_v >> (count - 1 - j)) & 1u);
    p = update_counter16(p, y, 8, 4);
    v = 2 * v + y;
    prev = y;
  }
  result = sign ? ~v : v;
  return Status::ok;
}

template <class Coder>
uint32_t decode_jump_index(uint16_t (&m)[jump_index_model_count], Coder& coder) {
  return code_jump_index(coder, m, 0);
}

template <class Coder>
Status decode_jump_offset(uint16_t (&m)[jump_offset_model_count], Coder& coder, uint32_t selector,
                          uint32_t& result) {
  return code_jump_offset(coder, m, selector, 0, result);
}

}  // namespace px
