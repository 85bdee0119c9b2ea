// Number restoration: the model and the stage driver.
//
// The archiver replaced every digit of a number by a placeholder: a decimal
// number of b + 1 digits (1 to 9) by a first placeholder that is a digit
// other than '1' and '2' and then b '0's (the bytes '-', '.' and ':' may
// stand between them and are kept); a hexadecimal number of d digits (1 to
// 8) by one placeholder per digit, '1' for a lower-case and '2' for an
// upper-case digit. The values are coded in the block's number side stream.
//
// A decimal value is tried as a stride prediction (the last value of its
// context plus that context's last step), then, for 5 to 9 digits, as one of
// the 128 most recent values of that length, and otherwise found by an
// adaptive bisection of its range (numbers_decimal.h). A hexadecimal value
// is one of the 64 most recent values of its length or comes as 4d new bits
// (numbers_hex.h).
//
// Written once against a coder template parameter: the program decodes with
// BinaryDecoder; the tests encode with the very same code, where `Targets`
// supplies the value of each number in turn (the decoder's never asks).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "filters/text/text_apm.h"
#include "modelling/model_helpers.h"
#include "modelling/stretch_squash.h"

namespace px {

struct StrideContext {
  int32_t last_value;
  int8_t delta;
  uint8_t hits;
};

struct NumberModel {
  // Stride prediction.
  StrideContext stride_contexts[8193];
  uint8_t stride_counters[0x12000];   // 4-bit counters, two per byte
  uint16_t stride_counter_probs[16];  // by counter value
  uint16_t stride_apm_hits[8 * 6];
  uint16_t stride_apm_context[576 * 5];
  // Recent decimal values of 5 to 9 digits.
  uint16_t recent_hit_probs[9][256];
  uint16_t recent_index_probs[128];
  uint32_t decimal_recent[5][128];
  // Bisection.
  uint8_t bisection_counters[0x48000];   // 4-bit counters, two per byte
  uint16_t bisection_counter_probs[16];  // by counter value
  uint16_t bisection_deep_probs[172];
  uint16_t bisection_apm_context[8192 * 6];
  uint16_t bisection_apm_level[288 * 24];
  // Hexadecimal values.
  uint16_t hex_hit_probs[8];
  uint16_t hex_index_probs[64];
  uint32_t hex_recent[8][64];
  uint8_t hex_tree_probs[8][4096];
  uint16_t hex_bit_probs[256];
  uint16_t hex_apm[32 * 12];

  // Every field to its state at the start of a block.
  void reset();

  template <typename Coder>
  uint32_t code_decimal(Coder& coder, uint32_t b, uint32_t a, uint32_t nx, uint32_t target);
  template <typename Coder>
  uint32_t code_hex(Coder& coder, uint32_t d, uint32_t target);

  // The stage: in and out of len >= 10 bytes; the model must be reset and
  // the coder loaded. Writes exactly len bytes.
  template <typename Coder, typename Targets>
  void restore(Coder& coder, const uint8_t* in, uint32_t len, uint8_t* out, Targets& targets);
};

namespace number_detail {

inline constexpr uint32_t decimal_powers[9] = {10u,      100u,      1000u,      10000u,     100000u,
                                               1000000u, 10000000u, 100000000u, 1000000000u};

constexpr std::array<uint8_t, 256> make_number_char_classes() {
  std::array<uint8_t, 256> t{};
  const uint8_t punct[15] = {1, 9, 6, 7, 8, 6, 14, 10, 10, 10, 11, 12, 2, 14, 3};
  for (size_t b = 0x21; b <= 0x2F; ++b) t[b] = punct[b - 0x21];
  for (size_t b = 0x30; b < 256; ++b) t[b] = static_cast<uint8_t>(b & 15);
  t[0x3A] = 4;
  t[0x3B] = 5;
  t[0x3C] = t[0x3E] = 13;
  t[0x5D] = 11;
  t[0x7B] = t[0x7D] = 12;
  t[0x7F] = 1;
  return t;
}
inline constexpr std::array<uint8_t, 256> number_char_classes = make_number_char_classes();

constexpr std::array<uint8_t, 256> make_number_count_buckets() {
  std::array<uint8_t, 256> t{};
  for (size_t n = 0; n < 256; ++n)
    t[n] = n < 10    ? 0
           : n < 12  ? 1
           : n < 16  ? 2
           : n < 24  ? 3
           : n < 40  ? 4
           : n < 72  ? 5
           : n < 136 ? 6
                     : 7;
  return t;
}
inline constexpr std::array<uint8_t, 256> number_count_buckets = make_number_count_buckets();

using text_detail::apm_lookup;
using text_detail::apm_update;

inline uint32_t nibble(const uint8_t* counters, uint32_t k) {
  return (counters[k >> 1] >> ((k & 1u) * 4u)) & 15u;
}
inline void set_nibble(uint8_t* counters, uint32_t k, uint32_t v) {
  const uint32_t shift = (k & 1u) * 4u;
  uint8_t& byte = counters[k >> 1];
  byte = static_cast<uint8_t>((byte & ~(15u << shift)) | (v << shift));
}
// k moves by floor((target * y - k) / 2^rate); stays within 0..15.
inline void update_nibble(uint8_t* counters, uint32_t k, uint32_t y, int32_t target, int32_t rate) {
  const int32_t v = static_cast<int32_t>(nibble(counters, k));
  const int32_t d = target * static_cast<int32_t>(y) - v;
  set_nibble(counters, k, static_cast<uint32_t>(v + (d >> rate)));
}

// Moves list[i] to the front; entries 0..i-1 move one place down.
inline void move_to_front(uint32_t* list, uint32_t i) {
  const uint32_t v = list[i];
  for (uint32_t k = i; k > 0; --k) list[k] = list[k - 1];
  list[0] = v;
}
inline void insert_front(uint32_t* list, uint32_t n, uint32_t v) {
  for (uint32_t k = n - 1; k > 0; --k) list[k] = list[k - 1];
  list[0] = v;
}
// First index of v in list, or n.
inline uint32_t find(const uint32_t* list, uint32_t n, uint32_t v) {
  for (uint32_t k = 0; k < n; ++k)
    if (list[k] == v) return k;
  return n;
}

// A value among the 2^levels most recent ones of its list: a flag (0 for
// found), then the index, most significant bit first, from a binary tree of
// probabilities. A found value moves to the front. Returns whether it was
// found, with `value` set then (for an encoder: target).
template <uint32_t levels, typename Coder>
bool code_recent(Coder& coder, uint32_t* list, uint16_t& found_prob, uint16_t* index_probs,
                 uint32_t target, uint32_t& value) {
  constexpr uint32_t size = 1u << levels;
  uint32_t at = size;
  if constexpr (!Coder::is_decoder) at = find(list, size, target);
  const uint32_t y = coder.code_bit(found_prob >> 4, at == size ? 1u : 0u);
  found_prob = update_counter16(found_prob, y, 8, 4);
  if (y != 0) return false;
  uint32_t node = 1;
  for (uint32_t level = levels; level-- > 0;) {
    uint16_t& Q = index_probs[node];
    const uint32_t bit = coder.code_bit(Q >> 4, (at >> level) & 1u);
    Q = update_counter16(Q, bit, 8, 4);
    node = 2 * node + bit;
  }
  const uint32_t i = node - size;
  value = list[i];
  move_to_front(list, i);
  return true;
}

inline bool is_digit(uint8_t b) { return b >= '0' && b <= '9'; }

}  // namespace number_detail

// A source of values for an encoder; the decoder's gives nothing.
struct NoTargets {
  uint32_t next() { return 0; }
};

template <typename Coder, typename Targets>
void NumberModel::restore(Coder& coder, const uint8_t* in, uint32_t len, uint8_t* out,
                          Targets& targets) {
  using namespace number_detail;
  out[0] = in[0];
  out[1] = in[1];
  uint32_t i = 2, o = 2;
  while (i < len) {
    const uint8_t x = in[i++];
    if (x == '1' || x == '2') {
      // Up to 8 placeholders, the case of each digit in its bit.
      uint32_t d = 1, case_bits = x == '1' ? 1u : 0u;
      while (d < 8 && i < len && (in[i] == '1' || in[i] == '2')) {
        case_bits = case_bits * 2 + (in[i] == '1' ? 1u : 0u);
        ++d;
        ++i;
      }
      const uint32_t value = code_hex(coder, d, Coder::is_decoder ? 0u : targets.next());
      for (uint32_t k = 0; k < d; ++k) {
        const uint32_t v = (value >> (4 * (d - 1 - k))) & 15u;
        const bool lower = (case_bits >> (d - 1 - k)) & 1u;
        out[o++] = static_cast<uint8_t>(v <= 9 ? '0' + v : (lower ? 'a' : 'A') + v - 10);
      }
    } else if (is_digit(x)) {
      // Context: the byte before the number (before a space in front of it)
      // and the byte after its placeholders.
      uint32_t a = out[o - 1];
      if (a == ' ') a = out[o - 2];
      uint32_t b = 0, nx = x, j = i;
      while (b < 8 && j < len) {
        const uint8_t ch = in[j++];
        nx = ch;
        if (ch == '0') {
          ++b;
        } else if (ch != '-' && ch != '.' && ch != ':') {
          break;
        }
      }
      if (nx == ' ' && j > i && j < len) nx = in[j];
      const uint32_t value = code_decimal(coder, b, a, nx, Coder::is_decoder ? 0u : targets.next());
      // Exactly b + 1 digits: padded with zeros, or the leading ones of a
      // longer value.
      uint8_t digits[10];
      uint32_t count = 0;
      for (uint32_t v = value;; v /= 10) {
        digits[count++] = static_cast<uint8_t>('0' + v % 10);
        if (v < 10) break;
      }
      uint8_t placed[9];
      for (uint32_t k = 0; k <= b; ++k)
        placed[k] =
            b + 1 > count ? (k < b + 1 - count ? '0' : digits[b - k]) : digits[count - 1 - k];
      out[o++] = placed[0];
      uint32_t next = 1;
      while (i < len) {
        const uint8_t ch = in[i];
        if (ch == '0') {
          ++i;
          out[o++] = placed[next++];
          if (next == 9) break;
        } else if (ch == '-' || ch == '.' || ch == ':') {
          ++i;
          out[o++] = ch;
        } else if (is_digit(ch)) {
          break;
        } else {
          ++i;
          out[o++] = ch;
          break;
        }
      }
    } else {
      out[o++] = x;
    }
  }
}

}  // namespace px

#include "filters/text/numbers_decimal.h"
#include "filters/text/numbers_hex.h"
