// Line-break restoration: the archiver stored line breaks between words as
// spaces, and one binary decision per place where a line could end says
// whether an LF stands there. The decisions are coded in the block's
// line-break side stream under a small adaptive model that predicts from the
// current line length, the length of the next word, the average length of
// recent lines (a ring of 32) and the bytes around the space.
//
// Side data: a byte h (min_line_length = h >> 1); when h is odd two bytes
// give the range of line lengths that enter the ring (else 40 to 96); then
// the coded decisions.
//
// The model is written once against a coder template parameter: the program
// runs it with BinaryDecoder, the tests with their encoder, where `want(i)`
// gives the decision to code at byte i. The output has the input's length.
#pragma once

#include <cstdint>

#include "common/stage.h"
#include "filters/text/text_apm.h"
#include "modelling/model_helpers.h"
#include "modelling/stretch_squash.h"

namespace px {

struct LineBreakHeader {
  uint32_t min_line_length = 0;
  uint32_t ring_min_length = 40;
  uint32_t ring_max_length = 96;
  uint32_t size = 1;  // bytes before the coded decisions
};

// Missing bytes read as 0.
inline LineBreakHeader read_line_break_header(ByteView side) {
  const auto byte = [&](size_t k) -> uint32_t { return k < side.size() ? side[k] : 0u; };
  LineBreakHeader h;
  const uint32_t first = byte(0);
  h.min_line_length = first >> 1;
  if (first & 1) {
    h.ring_min_length = byte(1);
    h.ring_max_length = h.ring_min_length + byte(2) + 1;
    h.size = 3;
  }
  return h;
}

namespace line_break_detail {

struct Tables {
  uint8_t break_after_chars[256];
  uint8_t break_before_chars[256];
  uint8_t break_prev_class[256];
  uint8_t break_next_class[256];
  uint8_t line_length_buckets[128];
};

constexpr Tables make_tables() {
  Tables t{};
  for (int b = 0; b < 256; ++b) {
    t.break_after_chars[b] = (b >= 33 && b != 0x3E) ? 1 : 0;
    t.break_before_chars[b] =
        (b == 0x3C || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b >= 128) ? 1 : 0;
    uint8_t pc = static_cast<uint8_t>(96 + 8 * (b & 3));
    uint8_t nc = 0;
    switch (b) {
      case 0x0A:
      case 0x0D:
      case 0x20:
        pc = 8;
        nc = 1;
        break;
      case 0x2E:
        pc = 32;
        nc = 4;
        break;
      case 0x21:
      case 0x3F:
        pc = 40;
        nc = 4;
        break;
      case 0x27:
        pc = 48;
        nc = 5;
        break;
      case 0x22:
        pc = 56;
        nc = 5;
        break;
      case '(':
      case ')':
      case '<':
      case '>':
      case '[':
      case ']':
      case '{':
      case '}':
        pc = 64;
        nc = 6;
        break;
      case 0x2C:
        pc = 72;
        nc = 4;
        break;
      case 0x3A:
      case 0x3B:
        pc = 72;
        nc = 4;
        break;
      case 0x2D:
        pc = 80;
        nc = 7;
        break;
      case 0x23:
      case 0x25:
      case 0x26:
      case 0x2A:
      case 0x2B:
      case 0x40: pc = 88; break;
      default: break;
    }
    if (b >= 'a' && b <= 'z') {
      pc = 16;
      nc = 2;
    }
    if (b >= 'A' && b <= 'Z') {
      pc = 24;
      nc = 3;
    }
    t.break_prev_class[b] = pc;
    t.break_next_class[b] = nc;
  }
  for (int d = 0; d < 128; ++d) {
    uint8_t v = 0;
    if (d <= 4)
      v = static_cast<uint8_t>(d + 1);
    else if (d <= 6)
      v = 6;
    else if (d <= 63)
      v = 7;
    t.line_length_buckets[d] = v;
  }
  return t;
}

inline constexpr Tables tables = make_tables();

using text_detail::apm_lookup;
using text_detail::apm_update;

}  // namespace line_break_detail

struct LineBreakModel {
  uint16_t break_probs[1024];
  uint16_t bucket_apm[8 * 11];
  uint16_t length_apm[64 * 14];
  uint16_t class_apm[128 * 11];
  uint8_t line_lengths[32];
  uint32_t line_count = 0;
  uint32_t line_length_sum = 2240;

  LineBreakModel() {
    for (uint16_t& p : break_probs) p = 0x8000;
    init_apm_rows(bucket_apm, 8, 11, 409, 408);
    init_apm_rows(length_apm, 64, 14, 315, 314);
    init_apm_rows(class_apm, 128, 11, 409, 408);
    for (uint8_t& l : line_lengths) l = 70;
  }

  // Codes the decision of a candidate; m, bucket and the row of length_apm
  // are its contexts.
  template <typename Coder>
  uint32_t code(Coder& coder, uint32_t bucket, uint32_t m, uint32_t length_row, uint32_t want) {
    using namespace line_break_detail;
    const uint32_t p0 = break_probs[m];
    const uint32_t s1 = stretch_table[p0 >> 4] * 10u;
    uint16_t* const r1 = bucket_apm + bucket * 11u;
    const uint32_t a1 = apm_lookup(r1, s1);
    const uint32_t s2 = stretch_table[a1] * 13u;
    uint16_t* const r2 = length_apm + length_row * 14u;
    const uint32_t a2 = apm_lookup(r2, s2);
    const uint32_t s3 = stretch_table[a2] * 10u;
    uint16_t* const r3 = class_apm + (m & 63u) * 11u;
    const uint32_t p = apm_lookup(r3, s3);
    const uint32_t y = coder.code_bit(p, want);
    break_probs[m] = update_counter16(p0, y, 8, 4);
    apm_update(r1, s1, y, 65790, 8);
    apm_update(r2, s2, y, 65598, 6);
    apm_update(r3, s3, y, 65790, 8);
    return y;
  }
};

// The pass over the block: in and out of len >= 1 bytes each.
template <typename Coder, typename Want>
void line_break_pass(const LineBreakHeader& h, Coder& coder, const uint8_t* in, uint32_t len,
                     uint8_t* out, Want&& want) {
  using namespace line_break_detail;
  LineBreakModel model;
  out[0] = in[0];
  uint32_t line_start = 0;
  uint8_t prev = 0;
  for (uint32_t i = 0; i + 1 < len; ++i) {
    const uint8_t ch = out[i];
    const uint8_t c = in[i + 1];
    const uint32_t r = len - 1 - i;
    const uint32_t line = i - line_start + 1;
    const bool candidate = (ch == ' ' || ch == 0x0A) && line >= h.min_line_length && r >= 2 &&
                           tables.break_before_chars[c] && tables.break_after_chars[prev];
    if (!candidate) {
      if (ch == 0x0A) line_start = i + 1;
    } else {
      uint32_t l = 1;
      if (c != 0x0A && c != ' ') {
        uint32_t w = 0;
        for (uint32_t k = i + 1; k < len && in[k] != 0x0A && in[k] != ' '; ++k) ++w;
        l = 1 + w < r ? 1 + w : r;
      }
      const uint32_t avg = (model.line_length_sum + 16) >> 5;
      const uint32_t bucket = tables.line_length_buckets[(l + line - avg) & 127u];
      const uint32_t m =
          bucket * 128u + (tables.break_prev_class[prev] | tables.break_next_class[c]);
      const uint32_t row_in = (line - h.min_line_length) >> 1;
      const uint32_t y = model.code(coder, bucket, m, row_in < 63 ? row_in : 63u, want(i));
      if (y) {
        out[i] = 0x0A;
        if (h.ring_min_length <= line && line <= h.ring_max_length) {
          ++model.line_count;
          const uint32_t k = model.line_count & 31u;
          model.line_length_sum = model.line_length_sum + line - model.line_lengths[k];
          model.line_lengths[k] = static_cast<uint8_t>(line);
        }
        line_start = i + 1;
      } else if (ch == 0x0A) {
        line_start = i + 1;
      }
    }
    out[i + 1] = c;
    prev = out[i];
  }
}

}  // namespace px
