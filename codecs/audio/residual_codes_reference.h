// The plain reference loop of the residual codes (layer 1 of
// residual_codes.h), written once against a coder: the program decodes with
// `BinaryDecoder` through it at the reference level
// (residual_codes_reference.cpp), and the test suite encodes with its
// `BinaryEncoder` through the same code. It is written to be read against the
// format; the fast loops (residual_codes_fast.cpp) must give what it gives.
#pragma once

#include <algorithm>
#include <cstdint>

#include "codecs/audio/residual_codes.h"
#include "modelling/model_helpers.h"

namespace px {

// Codes 0..count-1 of one channel through `coder`: decoded into `codes` by
// the binary decoder, or encoded from `codes` by the test-side encoder.
template <typename Coder>
PX_FORCE_INLINE void code_residual_codes(ResidualCodeModel& m, Coder& coder, uint8_t* codes,
                                         uint32_t count) {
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

}  // namespace px
