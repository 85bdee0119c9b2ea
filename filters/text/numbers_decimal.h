// Decimal values of the number stage (see number_model.h). Included from
// number_model.h.
#pragma once

#include "filters/text/number_model.h"

namespace px {

// b: the extra-digit count (0 to 8); a: the byte before the number; nx: the
// byte after its placeholders. Returns the value (for an encoder: target,
// which must be below 10^(b + 1)).
template <typename Coder>
uint32_t NumberModel::code_decimal(Coder& coder, uint32_t b, uint32_t a, uint32_t nx,
                                   uint32_t target) {
  using namespace number_detail;
  // Hex digits and letters after the number all count as class 1, and nx becomes '1' so they also
  // share one stride context.
  uint32_t e;
  if (is_digit(static_cast<uint8_t>(nx)) || (nx >= 'a' && nx <= 'f') || (nx >= 'A' && nx <= 'F')) {
    e = 1;
    nx = '1';
  } else {
    e = number_char_classes[nx];
  }
  const uint32_t l = number_char_classes[a] * 16u + e;
  // The index is at most 8 + 8 * 1023 = 8192, the last of the 8193 contexts.
  StrideContext& S = stride_contexts[b + 8u * ((nx ^ (a << 3)) & 1023u)];
  const uint32_t n = S.hits;
  // The sum wraps modulo 2^32, as the stored value and step do.
  const uint32_t pred = static_cast<uint32_t>(S.last_value) + static_cast<uint32_t>(S.delta);
  uint32_t value = 0;
  bool known = false;

  // The stride bit is only coded once the context has a hit; bit 1 means the value equals pred.
  if (n > 0) {
    const int32_t d = S.delta;
    const uint32_t mag = static_cast<uint32_t>(d < 0 ? -d : d);
    // Step magnitudes 0 to 2 keep their own group, larger ones go by log2(mag - 2) + 2; for
    // example, a step of -5 gives g = 3 and u = 7.
    const uint32_t g = mag <= 2 ? mag : static_cast<uint32_t>(31 - std::countl_zero(mag - 2)) + 2u;
    const uint32_t u = 2 * g + (d < 0 ? 1u : 0u);
    const uint32_t t = u < 7 ? u : 7u;
    const uint32_t o = u < 3 ? u : 3u;
    // Hit counts 1 to 8 give q = 0 to 7, larger ones 8 plus a bucket, so n = 20 gives q = 11 and q
    // stays below 16.
    const uint32_t q = n <= 8 ? n - 1 : 8u + number_count_buckets[n - 1];
    // With l < 256, q < 16 and b <= 8, k stays below 147456, the 0x12000 bytes' nibble count.
    const uint32_t k = l * 64u + b * 16384u + 4u * q + o;
    uint16_t& P = stride_counter_probs[nibble(stride_counters, k)];
    uint16_t* const hits_row = stride_apm_hits + t * 6u;
    const uint32_t s1 = stretch_table[P >> 4] * 5u;
    const uint32_t a1 = apm_lookup(hits_row, s1);
    uint16_t* const context_row = stride_apm_context + (4u * (16u * b + q) + o) * 5u;
    const uint32_t s2 = stretch_table[a1] * 4u;
    const uint32_t p = apm_lookup(context_row, s2);
    const uint32_t y = coder.code_bit(p, Coder::is_decoder ? 0u : (target == pred ? 1u : 0u));
    apm_update(context_row, s2, y, 65566, 5);
    apm_update(hits_row, s1, y, 65542, 3);
    P = update_counter16(P, y, 32, 6);
    update_nibble(stride_counters, k, y, 16, 1);
    if (y) {
      value = pred;
      known = true;
    }
  }

  // Only values of 5 to 9 digits (b >= 4) have a recent list.
  if (!known && b >= 4)
    known = code_recent<7>(coder, decimal_recent[b - 4], recent_hit_probs[b][l], recent_index_probs,
                           target, value);

  if (!known) {
    // Each bit 1 keeps the lower half of [lo, hi); for b = 0 and 7 the halves go 0-10, 5-10, 7-10,
    // 7-8 in three decisions.
    uint32_t lo = 0, hi = decimal_powers[b], mid = hi >> 1, v = 0, node = 1;
    // At most 71 * 8192 + 8191 = 589823 nibbles, exactly the counter array's 0x48000 bytes.
    const uint32_t base = (8u * b + 2u * (number_char_classes[a] & 3u) + (e & 1u)) * 8192u;
    for (;;) {
      // 13 levels of counters, then one probability per level. The deep
      // index 19b - 13 + v stays below 172: only b >= 3 searches more than
      // 13 levels, and b = 8 at most 30.
      const bool counted = node <= 8191;
      const uint32_t k = base + node;
      uint16_t& P = counted ? bisection_counter_probs[nibble(bisection_counters, k)]
                            : bisection_deep_probs[19u * b - 13u + v];
      uint16_t* const context_row = bisection_apm_context + (l * 32u + v) * 6u;
      const uint32_t s1 = stretch_table[P >> 4] * 5u;
      const uint32_t a1 = apm_lookup(context_row, s1);
      uint16_t* const level_row = bisection_apm_level + (b * 32u + v) * 24u;
      const uint32_t s2 = stretch_table[a1] * 23u;
      const uint32_t p = apm_lookup(level_row, s2);
      const uint32_t y = coder.code_bit(p, target < mid ? 1u : 0u);
      apm_update(context_row, s1, y, 65598, 6);
      apm_update(level_row, s2, y, 65598, 6);
      if (counted) {
        P = update_counter16(P, y, 32, 6);
        update_nibble(bisection_counters, k, y, 22, 3);
        node = 2 * node + y;
      } else {
        P = update_counter16(P, y, 8, 4);
      }
      if (y)
        hi = mid;
      else
        lo = mid;
      ++v;
      // Stops when a single value is left in [lo, hi).
      if (((lo + hi) >> 1) == lo) break;
      mid = (lo + hi) >> 1;
    }
    value = lo;
    // The new value goes in front and the oldest of the 128 drops out.
    if (b >= 4) insert_front(decimal_recent[b - 4], 128, value);
  }

  // A context without hits takes the low byte of the new step. A context with hits keeps its step:
  // a miss only halves its hit count, and the step is replaced once the count reaches 0.
  if (n == 0) {
    S.delta =
        static_cast<int8_t>(static_cast<uint8_t>(value - static_cast<uint32_t>(S.last_value)));
    S.last_value = static_cast<int32_t>(value);
    S.hits = value == pred ? 1 : 0;
  } else {
    S.last_value = static_cast<int32_t>(value);
    if (value == pred) {
      if (S.hits != 255) ++S.hits;
    } else {
      S.hits = static_cast<uint8_t>(n >> 1);
    }
  }
  return value;
}

}  // namespace px
