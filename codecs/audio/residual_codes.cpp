#include "codecs/audio/residual_codes.h"

#include "modelling/model_helpers.h"

namespace px {

void ResidualCodeModel::reset() {
  std::fill(std::begin(node_probs), std::end(node_probs), uint16_t{32768});
  std::fill(std::begin(run_probs), std::end(run_probs), uint16_t{32768});
  init_apm_rows(node_apm, 64, 9, 512, 511);
}

namespace {

// A code stream's framing: a 16-bit little-endian length, then that many
// bytes. Returns the bytes the stream takes with its length field, 0 when
// nothing is to be decoded or the stream does not fit.
uint32_t code_stream_length(const uint8_t* in, const uint8_t* end, uint32_t count) {
  if (count == 0) return 0;
  const size_t left = static_cast<size_t>(end - in);
  if (left < 2) return 0;
  const uint32_t n = in[0] + 256u * in[1];
  return n > left - 2 ? 0 : n + 2;
}

}  // namespace

uint32_t decode_residual_codes(ResidualCodeModel& m, const uint8_t* in, const uint8_t* end,
                               uint8_t* codes, uint32_t count) {
  const uint32_t framed = code_stream_length(in, end, count);
  if (framed == 0) return 0;
  const uint32_t n = framed - 2;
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

namespace {

// Per code: the bits to read (extra bits and sign; none for code 0) and the
// magnitude less one before the extra bits are put in, so that the magnitude
// is (high | extra) + 1 for every non-zero code; code 0 gets all ones, which
// the + 1 turns into 0.
struct ResidualCodeEntry {
  uint32_t high;
  uint32_t bits;
};
constexpr std::array<ResidualCodeEntry, 64> residual_code_entries = [] {
  std::array<ResidualCodeEntry, 64> t{};
  t[0] = {0xFFFFFFFFu, 0};
  for (uint32_t code = 1; code < 64; ++code) {
    const uint32_t pair = residual_code_groups[code - 1] >> 1;
    const ResidualGroupParams g = residual_group_params[pair];
    const uint32_t high =
        g.extra_bits == 0 ? code - 1u
                          : ((code - 1u - g.base_code) << g.extra_bits) + residual_group_bases[pair];
    t[code] = {high, g.extra_bits + 1u};
  }
  return t;
}();

// Low n bits, n = 0..32.
constexpr std::array<uint32_t, 33> low_masks = [] {
  std::array<uint32_t, 33> t{};
  for (uint32_t n = 1; n <= 32; ++n) t[n] = n == 32 ? 0xFFFFFFFFu : (1u << n) - 1u;
  return t;
}();

}  // namespace

// The reader's own steps on local copies of its fields: n = 0 reads nothing
// (bits_left >= 0 always holds), and a word with four bytes before the end
// is loaded in one go.
void decode_residuals_fast(int32_t* residuals, uint32_t count, const uint8_t* codes,
                           BitReader& bits) {
  uint32_t left = bits.bits_left, word = bits.word;
  size_t cur = bits.cur;
  const uint8_t* const start = bits.start;
  const size_t size = bits.size;
  for (uint32_t i = 0; i < count; ++i) {
    const ResidualCodeEntry e = residual_code_entries[codes[i] & 63u];
    const uint32_t n = e.bits;
    uint32_t got;
    if (left >= n) [[likely]] {
      left -= n;
      got = (word >> left) & low_masks[n];
    } else {
      const uint32_t m = n - left;  // 1..32
      uint32_t w = 0;
      if (cur + 4 <= size) {
        w = (uint32_t{start[cur]} << 24) | (uint32_t{start[cur + 1]} << 16) |
            (uint32_t{start[cur + 2]} << 8) | start[cur + 3];
        cur += 4;
      } else if (cur < size) {
        for (size_t k = 0; k < 4; ++k) w = (w << 8) | (cur + k < size ? start[cur + k] : 0u);
        cur += 4;
      }
      const uint32_t head = m < 32 ? word << m : 0u;
      got = (head | (w >> (32 - m))) & low_masks[n];
      word = w;
      left = 32 - m;
    }
    const uint32_t sign = 0u - (got & 1u);
    const uint32_t mag = (e.high | (got >> 1)) + 1u;
    residuals[i] = static_cast<int32_t>((mag ^ sign) - sign);
  }
  bits.bits_left = left;
  bits.word = word;
  bits.cur = cur;
}

// The fast decoding loop. It differs from the plain one only in how it
// reaches the same numbers sooner:
//   - The coder is held as low, range = high - low and offset = code - low
//     (low <= code <= high always holds), so a decision is one multiply and
//     one compare: it is a 1 exactly when offset <= ((range >> 12) * p).
//     Renormalising needs the top bytes of low and high to agree, which
//     implies range < 2^24: that cheaper test comes first.
//   - The tree is copied into a working form for the call, one record per
//     node with its value, its map row and its 12-bit probability (the
//     interpolated pair of points the value selects) kept ready, in 32-bit
//     fields; it is copied back at the end. The ready probability is
//     refreshed after the node's own update (only a node's own decisions
//     change its value and its row), so a decision needs one load instead
//     of two dependent ones, and both children's are loaded while the
//     current decision is still being made.
//   - The model updates are the plain ones (all values stay within 16 bits,
//     the masks do the plain code's narrowing) and lie off the path from one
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
    range = t ^ ((t ^ (range - t - 1)) & zero);
    offset -= t1;
    low += t1;
    if (range < (1u << 24)) [[unlikely]] {
      while ((low ^ (low + range)) < (1u << 24)) {
        low <<= 8;
        range = (range << 8) | 0xFFu;
        offset = (offset << 8) | next_byte();
      }
    }
    return bit;
  }
};

struct alignas(64) FastNode {
  uint32_t value;
  uint32_t ready;
  uint32_t row[9];
};

inline uint32_t ready_prob(const uint32_t* points) { return (points[0] + points[1] + 1u) >> 5; }

}  // namespace

uint32_t decode_residual_codes_fast(ResidualCodeModel& m, const uint8_t* in, const uint8_t* end,
                                    uint8_t* codes, uint32_t count) {
  const uint32_t framed = code_stream_length(in, end, count);
  if (framed == 0) return 0;
  const uint32_t n = framed - 2;
  FastCoder coder(in + 2, in + 2 + n);

  // Records 64..127 stand for the leaves: only their ready probability is
  // ever read, and never used.
  FastNode nodes[128];
  for (uint32_t node = 64; node < 128; ++node) nodes[node].ready = 0;
  for (uint32_t node = 1; node < 64; ++node) {
    FastNode& f = nodes[node];
    f.value = m.node_probs[node];
    for (uint32_t k = 0; k < 9; ++k) f.row[k] = m.node_apm[node * 9 + k];
    f.ready = ready_prob(f.row + (f.value >> 13));
  }

  const uint32_t top_bucket = bucket_of(count);
  uint32_t zeros = 0;
  uint32_t i = 0;
  for (;;) {
    uint32_t node = 1;
    uint32_t p = nodes[1].ready;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 6
#endif
    for (uint32_t level = 0; level < 6; ++level) {
      const uint32_t p0 = nodes[2 * node].ready, p1 = nodes[2 * node + 1].ready;
      const uint32_t y = coder.decide(p);
      FastNode& f = nodes[node];
      const uint32_t v = f.value;
      uint32_t* const points = f.row + (v >> 13);
      const uint32_t a0 = points[0], a1 = points[1];
      const uint32_t v2 = (v + (((y << 16) + 4u - v) >> 3)) & 0xFFFFu;
      const uint32_t target = (0u - y) & 65662u;
      f.value = v2;
      points[0] = (a0 + ((target - a0) >> 7)) & 0xFFFFu;
      points[1] = (a1 + ((target - a1) >> 7)) & 0xFFFFu;
      f.ready = ready_prob(f.row + (v2 >> 13));
      node = 2 * node + y;
      p = p0 ^ ((p0 ^ p1) & (0u - y));
    }
    const uint32_t code = 127u - node;
    codes[i++] = static_cast<uint8_t>(code);
    if (i == count) break;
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
      m.run_probs[j] = update_counter16(r, y, 16, 5);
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
    if (i == count) break;
  }

  for (uint32_t node = 1; node < 64; ++node) {
    const FastNode& f = nodes[node];
    m.node_probs[node] = static_cast<uint16_t>(f.value);
    for (uint32_t k = 0; k < 9; ++k) m.node_apm[node * 9 + k] = static_cast<uint16_t>(f.row[k]);
  }
  return n + 2;
}

}  // namespace px
