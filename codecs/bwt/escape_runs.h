// The copy runs of the two match stages. Their input is the block's data
// with repeats cut out, each marked by an escape: the byte pair FE and a
// stage's own second byte, then a code byte.
//
// The input is copied in runs; a run starts at the beginning and after
// every escape and watches the last two bytes it copied, so an escape pair
// never spans two runs. A run copies at most min(free output, input left)
// bytes, counted at its start: reaching that count with input left fails.
#pragma once

#include <cstdint>

#include "common/stage.h"

namespace px {

struct EscapeRuns {
  const uint8_t* const src;
  const uint32_t in_len;
  StageOutput& out;
  uint8_t* const dst = out.data;
  const uint32_t cap = out.capacity;
  uint32_t r = 0;  // input read
  uint32_t w = 0;  // output written

  // Copies one run up to an escape: the two bytes last copied are FE and
  // `second`, and the next input byte is one `is_code` accepts. Returns true
  // there, with r at that byte and the pair written to the output; false
  // when the copying is over (`finish` then tells how it ended).
  template <uint8_t second, class IsCode>
  bool copy_to_escape(IsCode is_code) {
    const uint32_t free_out = cap - w, left = in_len - r;
    const uint32_t n = free_out < left ? free_out : left;
    if (n == 0) return false;
    const uint8_t* const in = src;
    uint32_t i = r, o = w;
    uint32_t copied = 0;
    uint32_t last2 = 0xFFFF0000u;  // nothing copied yet in this run (no byte pair matches)
    for (;;) {
      const uint8_t c = in[i++];
      dst[o++] = c;
      last2 = (last2 << 8) | c;
      if (++copied == n) {
        r = i;
        w = o;
        return false;
      }
      if ((last2 & 0xFFFFu) == (0xFE00u | second) && copied >= 2 && is_code(in[i])) break;
    }
    r = i;
    w = o;
    return true;
  }

  // The stage's end once the copying is over: ok with out.length set when
  // the whole input was read into a non-empty output; input left at the
  // capacity is no_room, an empty input corrupt.
  Status finish() {
    out.length = w;
    return r != in_len ? Status::no_room : w != 0 ? Status::ok : Status::corrupt;
  }
};

}  // namespace px
