// The adaptive models of the two match-expansion stages, written once
// against a coder template parameter: the stages run them with
// BinaryDecoder, the test suite's encoders with its BinaryEncoder.
//
// Both code a repeat's length as a unary class l (0..31) and a value inside
// it: a small bit tree (one bit for l <= 1, two above), then l - 2 raw bits.
// Probabilities are 16-bit (v / 65536 of a 1) and move by
// P += (65536 y + r - P) >> k.
//
// Class loops are bounded by their tables: a 1 at the last class is no
// valid stream (an exhausted side stream would otherwise decode 1s without
// end), so the coder reports it and the stage fails. Every class before it
// takes its decision as usual.
#pragma once

#include <cstdint>

#include "common/stage.h"
#include "modelling/model_helpers.h"

namespace px {

// Codes the class of a length code, `target` being the class whose range
// holds it; on ok `l` is the decoded class. A 1 at class 31 is `corrupt`.
template <class Coder>
Status code_length_class(Coder& coder, uint16_t (&probs)[32], uint32_t target, uint32_t& l) {
  l = 0;
  for (;;) {
    uint16_t& p = probs[l];
    const uint32_t y = coder.code_bit(static_cast<uint32_t>(p >> 4), target > l ? 1u : 0u);
    p = update_counter16(p, y, 8, 4);
    if (!y) return Status::ok;
    if (l == 31) return Status::corrupt;
    ++l;
  }
}

// The length code inside class l: code in {0,1} for l = 0, {2,3} for l = 1,
// [2^l, 2^(l+1)) above. The tree starts at `node` (1 or 3).
template <class Coder>
uint32_t code_length_value(Coder& coder, uint16_t (&tree)[8], uint32_t l, uint32_t node,
                           uint32_t code) {
  uint32_t v = l > 0 ? 1u : 0u;
  const uint32_t t = l <= 1 ? 1u : 2u;
  const uint32_t raw = l >= 2 ? l - 2 : 0;
  for (uint32_t s = 0; s < t; ++s) {
    uint16_t& p = tree[node];
    const uint32_t y =
        coder.code_bit(static_cast<uint32_t>(p >> 4), (code >> (raw + t - 1 - s)) & 1u);
    p = update_counter16(p, y, 8, 4);
    v = 2 * v + y;
    node = 2 * node + y;
  }
  return raw == 0 ? v : (v << raw) | code_raw_bits(coder, raw, code);
}

struct CodedMatchModel {
  static constexpr uint32_t min_length = 7;
  uint16_t kind_probs[4];
  uint32_t match_distances[4];
  uint16_t distance_class_probs[32];
  uint16_t length_class_probs[2][32];
  uint16_t length_bit_probs[32][8];

  void init() {
    for (uint16_t& p : kind_probs) p = 32768;
    for (uint32_t& d : match_distances) d = 1;
    for (uint16_t& p : distance_class_probs) p = 32768;
    for (auto& set : length_class_probs)
      for (uint16_t& p : set) p = 32768;
    for (auto& row : length_bit_probs)
      for (uint16_t& p : row) p = 32768;
  }

  // Kind 0: a new distance; kind k = 1..4: the recent distance k - 1.
  template <class Coder>
  uint32_t code_kind(Coder& coder, uint32_t kind) {
    for (uint32_t j = 0; j < 4; ++j) {
      uint16_t& p = kind_probs[j];
      const uint32_t y = coder.code_bit(static_cast<uint32_t>(p >> 4), kind == j ? 1u : 0u);
      p = update_counter16(p, y, 4, 3);
      if (y) return j;
    }
    return 4;
  }

  // A new distance: unary class c (at most 31, no decision after 31 ones),
  // then max(c, 1) raw bits below 2^c.
  template <class Coder>
  uint32_t code_distance(Coder& coder, uint32_t d) {
    const uint32_t target = bucket_of(d);
    uint32_t c = 0;
    while (c < 31) {
      uint16_t& p = distance_class_probs[c];
      const uint32_t y = coder.code_bit(static_cast<uint32_t>(p >> 4), target > c ? 1u : 0u);
      p = update_counter16(p, y, 8, 4);
      if (!y) break;
      ++c;
    }
    const uint32_t base = c == 0 ? 0u : 1u << c;
    return base + code_raw_bits(coder, c > 1 ? c : 1u, d - base);
  }

  // The distance of a match of `kind`, with the recent list moved on.
  template <class Coder>
  uint32_t code_match_distance(Coder& coder, uint32_t kind, uint32_t d) {
    if (kind == 0) {
      d = code_distance(coder, d);
      match_distances[3] = match_distances[2];
      match_distances[2] = match_distances[1];
      match_distances[1] = match_distances[0];
      match_distances[0] = d;
      return d;
    }
    d = match_distances[kind - 1];
    for (uint32_t k = kind - 1; k > 0; --k) match_distances[k] = match_distances[k - 1];
    match_distances[0] = d;
    return d;
  }

  // The length (>= 7) of a match of `kind`: on ok `decoded` holds it (an
  // encoder codes `length`). `corrupt` for a class past the last one, and
  // for a length past 2^32, which the top class would wrap to and no
  // encoder writes (it would exceed every capacity).
  template <class Coder>
  Status code_length(Coder& coder, uint32_t kind, uint32_t length, uint32_t& decoded) {
    const uint32_t code = length - min_length;
    const uint32_t set = kind == 0 ? 0u : 1u;
    uint32_t l = 0;
    if (const Status s = code_length_class(coder, length_class_probs[set], bucket_of(code), l);
        s != Status::ok)
      return s;
    const uint32_t v = code_length_value(coder, length_bit_probs[l], l, kind == 0 ? 1u : 3u, code);
    if (v > UINT32_MAX - min_length) return Status::corrupt;
    decoded = v + min_length;
    return Status::ok;
  }
};

struct HistoryMatchModel {
  static constexpr uint32_t min_length = 8;
  uint16_t length_class_probs[32];
  uint16_t length_bit_probs[32][8];

  void init() {
    for (uint16_t& p : length_class_probs) p = 32768;
    for (auto& row : length_bit_probs)
      for (uint16_t& p : row) p = 32768;
  }

  // The length (>= 8) of a repeat, as above.
  template <class Coder>
  Status code_length(Coder& coder, uint32_t length, uint32_t& decoded) {
    const uint32_t code = length - min_length;
    uint32_t l = 0;
    if (const Status s = code_length_class(coder, length_class_probs, bucket_of(code), l);
        s != Status::ok)
      return s;
    const uint32_t v = code_length_value(coder, length_bit_probs[l], l, 3, code);
    if (v > UINT32_MAX - min_length) return Status::corrupt;
    decoded = v + min_length;
    return Status::ok;
  }
};

}  // namespace px
