// Hexadecimal values of the number stage (see number_model.h). Included
// from number_model.h.
#pragma once

#include "filters/text/number_model.h"

namespace px {

// d: the digit count (1 to 8). Returns the value (for an encoder: target,
// which must fit in 4d bits).
template <typename Coder>
uint32_t NumberModel::code_hex(Coder& coder, uint32_t d, uint32_t target) {
  using namespace number_detail;
  const uint32_t b = d - 1;
  uint32_t* const list = hex_recent[b];
  uint32_t value = 0;
  if (code_recent<6>(coder, list, hex_hit_probs[b], hex_index_probs, target, value)) return value;
  // 4d new bits, most significant first: the first 12 from a binary tree
  // of byte probabilities, the rest from one probability per position.
  uint32_t node = 1;
  uint8_t* const tree = hex_tree_probs[b];
  for (uint32_t q = 4 * d; q-- > 0;) {
    const bool in_tree = node < 4096;
    const uint32_t source = in_tree ? tree[node] * 256u : hex_bit_probs[32 * b + q];
    const uint32_t s = stretch_table[source >> 4] * 11u;
    uint16_t* const row = hex_apm + q * 12u;
    const uint32_t p = apm_lookup(row, s);
    const uint32_t bit = coder.code_bit(p, (target >> q) & 1u);
    apm_update(row, s, bit, 65662, 7);
    if (in_tree) {
      tree[node] = update_counter8(tree[node], bit, 4, 3);
      node = 2 * node + bit;
    } else {
      uint16_t& P = hex_bit_probs[32 * b + q];
      P = update_counter16(P, bit, 8, 4);
    }
    value = value * 2 + bit;
  }
  insert_front(list, 64, value);
  return value;
}

}  // namespace px
