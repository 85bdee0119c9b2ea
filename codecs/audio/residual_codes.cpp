#include "codecs/audio/residual_codes.h"

#include "modelling/model_helpers.h"

namespace px {

void ResidualCodeModel::reset() {
  std::fill(std::begin(node_probs), std::end(node_probs), uint16_t{32768});
  std::fill(std::begin(run_probs), std::end(run_probs), uint16_t{32768});
  init_apm_rows(node_apm, 64, 9, 512, 511);
}

uint32_t decode_residual_codes(ResidualCodeModel& m, const uint8_t* in, const uint8_t* end,
                               uint8_t* codes, uint32_t count) {
  if (count == 0) return 0;
  const size_t left = static_cast<size_t>(end - in);
  if (left < 2) return 0;
  const uint32_t n = in[0] + 256u * in[1];
  if (n > left - 2) return 0;
  BinaryDecoder decoder;
  decoder.init(in + 2, in + 2 + n);
  code_residual_codes(m, decoder, codes, count);
  return n + 2;
}

void decode_residuals(int32_t* residuals, uint32_t count, const uint8_t* codes, BitReader& bits) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t code = codes[i];
    if (code == 0) {
      residuals[i] = 0;
      continue;
    }
    const uint32_t pair = residual_code_groups[code - 1] >> 1;
    const ResidualGroupParams g = residual_group_params[pair];
    // The extra bits and the sign bit follow each other: one read of e + 1
    // (at most 31) bits.
    const uint32_t e = g.extra_bits;
    const uint32_t bits_read = bits.read_bits(e + 1);
    const uint32_t sign = bits_read & 1u;
    uint32_t m = code;
    if (e != 0)
      m = ((((code - 1u - g.base_code) << e) + residual_group_bases[pair]) | (bits_read >> 1)) + 1u;
    residuals[i] = static_cast<int32_t>(sign ? 0u - m : m);
  }
}

// The fast decoding loop. It differs from the plain one only in how it
// reaches the same numbers sooner:
//   - The coder is held as low, range = high - low and offset = code - low
//     (low <= code <= high always holds), so a decision is one multiply and
//     one compare: it is a 1 exactly when offset <= ((range >> 12) * p).
//   - Each node's 12-bit probability, the interpolated pair of map points its
//     adaptive value selects, is kept ready in `ready[node]` and refreshed
//     after the node's own update (only a node's own decisions change its
//     value and its row). A decision then needs one load instead of two
//     dependent ones, and the two children's entries are loaded while the
//     current decision is still being made.
//   - The model updates are the plain ones and lie off the path from one
//     decision to the next.
namespace {

struct FastCoder {
  uint32_t low = 0;
  uint32_t range = 0xFFFFFFFFu;
  uint32_t offset = 0;
  const uint8_t* cur;
  const uint8_t* end;

  FastCoder(const uint8_t* begin, const uint8_t* stop) : cur(begin), end(stop) {
    for (int i = 0; i < 4; ++i) offset = (offset << 8) | next_byte();
  }
  uint32_t next_byte() { return cur != end ? *cur++ : 0u; }

  uint32_t decide(uint32_t p) {
    const uint32_t t = (range >> 12) * p;  // mid - low
    const uint32_t bit = offset <= t ? 1u : 0u;
    // Masks rather than branches: the bit is as hard to foresee for the
    // processor as it is for the model.
    const uint32_t zero = bit - 1u;  // all ones for a 0
    const uint32_t t1 = (t + 1) & zero;
    range = (t & ~zero) | ((range - t - 1) & zero);
    offset -= t1;
    low += t1;
    while ((low ^ (low + range)) < (1u << 24)) {
      low <<= 8;
      range = (range << 8) | 0xFFu;
      offset = (offset << 8) | next_byte();
    }
    return bit;
  }
};

inline uint32_t ready_prob(const uint16_t* row) { return (row[0] + row[1] + 1u) >> 5; }

}  // namespace

uint32_t decode_residual_codes_fast(ResidualCodeModel& m, const uint8_t* in, const uint8_t* end,
                                    uint8_t* codes, uint32_t count) {
  if (count == 0) return 0;
  const size_t left = static_cast<size_t>(end - in);
  if (left < 2) return 0;
  const uint32_t n = in[0] + 256u * in[1];
  if (n > left - 2) return 0;
  FastCoder coder(in + 2, in + 2 + n);

  uint16_t* const probs = m.node_probs;
  uint16_t* const apm = m.node_apm;
  // Entries 64..127 stand for the leaves and are never used.
  uint16_t ready[128] = {};
  for (uint32_t node = 1; node < 64; ++node)
    ready[node] = static_cast<uint16_t>(ready_prob(apm + node * 9 + (probs[node] >> 13)));

  const uint32_t top_bucket = 31u - static_cast<uint32_t>(std::countl_zero(count));
  uint32_t zeros = 0;
  uint32_t i = 0;
  for (;;) {
    uint32_t node = 1;
    uint32_t p = ready[1];
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 6
#endif
    for (uint32_t level = 0; level < 6; ++level) {
      const uint32_t p0 = ready[2 * node], p1 = ready[2 * node + 1];
      const uint32_t y = coder.decide(p);
      // The plain update of the node's value and its two map points.
      const uint32_t v = probs[node];
      uint16_t* const row = apm + node * 9 + (v >> 13);
      const uint32_t a0 = row[0], a1 = row[1];
      const uint32_t v2 = static_cast<uint16_t>(v + (((y << 16) + 4u - v) >> 3));
      probs[node] = static_cast<uint16_t>(v2);
      row[0] = static_cast<uint16_t>(a0 + ((y * 65662u - a0) >> 7));
      row[1] = static_cast<uint16_t>(a1 + ((y * 65662u - a1) >> 7));
      ready[node] = static_cast<uint16_t>(ready_prob(apm + node * 9 + (v2 >> 13)));
      node = 2 * node + y;
      p = p0 ^ ((p0 ^ p1) & (0u - y));
    }
    const uint32_t code = 127u - node;
    codes[i++] = static_cast<uint8_t>(code);
    if (i == count) return n + 2;
    if (code != 0) {
      zeros = 0;
      continue;
    }
    if (++zeros < 7) continue;

    // A run of zero codes, as in the plain loop.
    uint32_t j = 0;
    while (j < top_bucket) {
      const uint32_t r = m.run_probs[j];
      const uint32_t y = coder.decide(r >> 4);
      m.run_probs[j] = static_cast<uint16_t>(r + (((y << 16) + 16u - r) >> 5));
      if (y == 0) break;
      ++j;
    }
    const uint32_t raw = std::max(j, 1u);
    uint32_t v = 0;
    for (uint32_t b = raw; b-- > 0;) v = (v << 1) | coder.decide(2048);
    uint32_t run = j == 0 ? v : (1u << j) + v;
    run = std::min(run, count - i);
    std::fill(codes + i, codes + i + run, uint8_t{0});
    i += run;
    if (i == count) return n + 2;
  }
}

}  // namespace px
