// The LZ codec: LZ77 with four recent distances, where every decision (literal
// or match, the kind of match, length, distance and each literal bit) is coded
// with the binary decoder's narrow split under adaptive probabilities.
//
// Blocks decode straight into the history buffer, and positions and distances
// count within the history, so a match can reach back into every earlier
// non-audio block. One `LzModel` holds all adaptive state; it is created by
// the first LZ block of a run and is never reset, so every later LZ block goes
// on from the probabilities, states, weights and hash entries the earlier ones
// left. What restarts with every block is listed at `LzModel::code_block`.
//
// The model is written once as "predict p, code the bit, update" against a
// coder template parameter: the program runs it with `BinaryDecoder`, the
// test suite runs the very same code with its `BinaryEncoder`. When encoding,
// a parser supplies the symbol to code at each position; when decoding, the
// parser is never asked and the coder's bits decide.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/lz/lz_codec.h"
#include "modelling/binary_decoder.h"
#include "modelling/counter_tables.h"
#include "modelling/dot_product.h"
#include "modelling/model_helpers.h"

namespace px {

struct LzModel;

// The model sits on large pages where the system offers them, so it is
// released by its own allocator.
struct LzModelDeleter {
  void operator()(LzModel* model) const noexcept;
};
using LzModelPtr = std::unique_ptr<LzModel, LzModelDeleter>;

// A model in its initial state; empty when it cannot be allocated.
LzModelPtr create_lz_model();

// Creates `model` on first use (out_of_memory if it cannot be allocated),
// then decodes the block into `out` inside the history. `corrupt` on a malformed payload (a match source before the
// history start, a length class past the last valid one, a match longer than
// what is left of its chunk, a payload that ran dry); a valid payload always
// gives exactly `unpacked_size` bytes. `payload` holds the bytes that are present; the rest
// of the stated payload reads as 0.
Status decode_lz_block(LzModelPtr& model, ByteView payload, uint8_t* out, uint32_t unpacked_size,
                       const uint8_t* history_start, bool reference = false);

// A block is cut into chunks of this many bytes (the last one shorter); no
// match crosses the end of a chunk.
inline constexpr uint32_t lz_chunk_size = 32768;

// Lengths are coded in unary classes; class 14 already holds lengths beyond a
// chunk, so a valid stream never goes past it.
inline constexpr uint32_t lz_last_length_class = 14;

// Row of `slot_probs` by min(length - 2, 15): short matches get their own
// distance statistics, long ones share.
inline constexpr uint8_t slot_context_table[16] = {0, 1, 2, 3, 4, 5, 6, 6,
                                                   7, 7, 7, 7, 7, 8, 8, 8};

// History class of the last eight literal-or-match decisions (bit 0 the
// latest, 1 = literal): a run of four or more literals r gives 2r + 1, a run
// of four or more matches z gives 2z, anything else the last three decisions.
constexpr uint8_t lz_history_class(uint32_t h) {
  uint32_t ones = 0;
  while (ones < 8 && ((h >> ones) & 1u) != 0) ++ones;
  uint32_t zeros = 0;
  while (zeros < 8 && ((h >> zeros) & 1u) == 0) ++zeros;
  if (ones >= 4) return static_cast<uint8_t>(2 * ones + 1);
  if (zeros >= 4) return static_cast<uint8_t>(2 * zeros);
  return static_cast<uint8_t>(h & 7u);
}

inline constexpr std::array<uint8_t, 256> history_class_table = [] {
  std::array<uint8_t, 256> t{};
  for (uint32_t h = 0; h < 256; ++h) t[h] = lz_history_class(h);
  return t;
}();

// One symbol as a parser hands it to the encoder. `distance` is the distance
// minus one (a match with value v copies from v + 1 bytes back) and is only
// read for kind 0; kinds 1 to 4 reuse recent distance kind - 1.
struct LzSymbol {
  uint32_t is_literal = 1;
  uint32_t literal = 0;
  uint32_t kind = 0;
  uint32_t length = 0;
  uint32_t distance = 0;
};

// The parser the decoder passes: never asked, since the coder decides.
struct LzNoParser {
  LzSymbol next_symbol(uint64_t, uint32_t, const uint32_t (&)[4]) { return {}; }
};

// Copies of a match: the result is always that of a forward byte-by-byte copy
// from `dist` bytes back, also when source and destination overlap (a
// distance below the length repeats a pattern).
inline void copy_match_plain(uint8_t* dst, size_t dist, uint32_t length) {
  const uint8_t* src = dst - dist;
  for (uint32_t k = 0; k < length; ++k) dst[k] = src[k];
}

inline void copy_match_fast(uint8_t* dst, size_t dist, uint32_t length) {
  const uint8_t* src = dst - dist;
  if (dist >= length) {
    std::memcpy(dst, src, length);
  } else if (dist >= 8) {
    // Each 8-byte step reads only bytes written before it.
    uint32_t k = 0;
    for (; k + 8 <= length; k += 8) std::memcpy(dst + k, src + k, 8);
    for (; k < length; ++k) dst[k] = src[k];
  } else if (dist == 1) {
    std::memset(dst, src[0], length);
  } else {
    for (uint32_t k = 0; k < length; ++k) dst[k] = src[k];
  }
}

struct LzModel {
  // Probabilities are those of a 1 bit: 8-bit v means v/256, 16-bit v/65536.
  int16_t mixer_weights[12][8];              // literal mixer, row = weight set
  uint8_t literal_probs_c1[256][256];        // by last byte, byte-tree node
  uint8_t continuation_probs[768];           // by continuation context
  uint8_t literal_probs_c2[256][256];        // by byte two back, node
  uint16_t literal_apm[1536][12];            // 2 * continuation context + large error
  uint8_t nibble_counters[65536];            // two four-bit counters a byte
  uint16_t nibble_counter_probs[16];         // by four-bit counter value
  uint8_t rep_byte_probs[1024];              // by byte at the most recent distance
  uint8_t hash_byte_probs[4096];             // by byte the position hash predicts
  uint8_t order2_states[65536][256];         // bit-history states by last two bytes
  uint32_t state_probs[256];                 // probability (24 bits) + count (8)
  uint16_t length_unary_probs[32];           // 16..31 for kind 1, 0..15 otherwise
  uint16_t length_tree_probs[16][32];        // row = length class
  uint16_t slot_probs[9][32];                // row from slot_context_table
  uint16_t slot_apm[32][17];                 // row = slot tree node
  uint16_t distance_mid_probs[32][26];       // row = bucket - 6
  uint16_t distance_tree_probs[32][4];       // row = bucket
  uint16_t distance_low_probs[16];           // one tree shared by every bucket
  uint16_t match_kind_probs[2048];
  uint8_t is_literal_probs[256][8];          // by rep byte, equality flags & 7
  uint16_t is_literal_apm1[288][5];          // 16 * history class + flags
  uint16_t is_literal_apm2[64][10];          // 16 * (flags & 3) + (last bytes & 15)
  uint32_t position_hash[65536];             // last position of each 3-byte hash

  // Copies of the shared tables the literal coder reads (and the stretch of
  // (stretch8(i) + 2048) / 16, its restretched continuation input), filled
  // by `init`: inside the model they are reached from the model's address
  // with a fixed offset, which spares a register and an address computation
  // per lookup in the hottest loop. They hold no adaptive state.
  struct LiteralTables {
    int16_t stretch8[256];
    int16_t restretch8[256];
    uint16_t squash8[256];
    int32_t counter_rate[256];
    uint8_t next_state[256][2];
    // A byte of two four-bit counters after coding bit y with the low
    // (half 0) or high (half 1) one: [2 y + half][byte].
    uint8_t nibble_next[4][256];
    // 8-bit probability v after bit y, [y][v], for the three step rules the
    // literal coder uses (rounding, rate) = (4, 3), (8, 4) and (2, 2).
    uint8_t step43[2][256];
    uint8_t step84[2][256];
    uint8_t step22[2][256];
  } tables;

  // Gives every field its initial value. Runs once, when the model is made.
  void init();

  // Decodes `payload` (bytes past `payload_size` read as 0) into exactly
  // `unpacked_size` bytes at `out`, which lies at or after `history_start` in
  // the history buffer; the 64 bytes before `history_start` are readable
  // (zeroed). False on a stream that breaks a limit no valid stream breaks; the
  // bytes written so far are then left as they are.
  // `reference` runs the plain reference path of `code_block`.
  bool decode_block(const uint8_t* payload, uint32_t payload_size, uint8_t* out,
                    uint32_t unpacked_size, const uint8_t* history_start, bool reference = false);
  // The reference path, compiled in a file of its own (lz_reference.cpp):
  // beside the fast one in one file it changes how the compiler inlines the
  // fast block loop, which then costs some 6 % more instructions.
  bool decode_block_reference(const uint8_t* payload, uint32_t payload_size, uint8_t* out,
                              uint32_t unpacked_size, const uint8_t* history_start);

  // The block loop shared by decoder and encoder. Per-block state restarts
  // here every time: the coder, the recent distances (all 1), the
  // literal-or-match history (255, eight literals), the last bytes (0) and
  // the chunk countdown. The symbols are written at `out` in both modes (the
  // encoder thus checks its parser's matches by reproducing them). `Fast`
  // selects the bulk copies and prefetches; false runs the plain reference
  // path, which must give the same bytes.
  template <class Coder, class Parser, bool Fast = true>
  bool code_block(Coder& coder, Parser& parser, uint8_t* out, uint32_t unpacked_size,
                  const uint8_t* history_start);

  template <class Coder>
  uint32_t code_is_literal(Coder& coder, uint32_t rep_byte, uint32_t flags, uint32_t history_class,
                           uint32_t last_bytes, uint32_t bit);
  template <class Coder>
  uint32_t code_match_kind(Coder& coder, uint32_t flags, uint32_t history, uint32_t kind);
  // Returns the length, or 0 when the unary class runs past the last valid one.
  template <class Coder>
  uint32_t code_length(Coder& coder, uint32_t kind, uint32_t length);
  template <class Coder>
  uint32_t code_distance(Coder& coder, uint32_t length_code, uint32_t distance);
  // `q` is the literal's position; rep_byte, c2, c3, flags and context_hash
  // are the symbol's contexts; `byte` is the literal to encode. The plain
  // form is the reference; the fast form gives the same bits and state.
  template <class Coder>
  uint32_t code_literal_fast(Coder& coder, const uint8_t* q, const uint8_t* history_start,
                             uint32_t rep_byte, uint32_t c2, uint32_t c3, uint32_t flags,
                             uint32_t context_hash, uint32_t last_bytes, uint32_t history,
                             uint32_t chunk_left, uint32_t byte);
  template <class Coder>
  uint32_t code_literal(Coder& coder, const uint8_t* q, const uint8_t* history_start,
                        uint32_t rep_byte, uint32_t c2, uint32_t c3, uint32_t flags,
                        uint32_t context_hash, uint32_t last_bytes, uint32_t history,
                        uint32_t chunk_left, uint32_t byte);
};

// ---------------------------------------------------------------------------
// Implementation of the shared coding steps.

namespace lz_detail {

// 8-bit probability step: v += (256 y - v + rounding) >> rate, flooring.
inline void update8(uint8_t& v, uint32_t y, uint32_t rounding, uint32_t rate) {
  v = update_counter8(v, y, rounding, rate);
}

// APM point step toward `target` * y (the targets above 65536 let an entry
// reach 65535): v += (target y - v) >> rate, flooring.
inline void update_apm(uint16_t& v, uint32_t y, uint32_t target, uint32_t rate) {
  v = static_cast<uint16_t>(step_toward(v, y * target, rate));
}

// Linear interpolation between two APM points, fraction f of 4096.
inline uint32_t interpolate(const uint16_t* row, uint32_t col, uint32_t f) {
  return (static_cast<uint32_t>(row[col]) * (4096u - f) + static_cast<uint32_t>(row[col + 1]) * f) >> 16;
}

inline int32_t stretch8(uint32_t p8) { return stretch8_table[p8]; }

// The literal mixer: dot product of eight weights and eight stretched inputs,
// and the weight update w += (((x * 16 e) >> 16) + 1) >> 1, limited to 16
// bits, with e = 4095 y - p. The plain forms are the reference.
inline int32_t literal_mix_plain(const int16_t* w, const int16_t* x) {
  return dot_product_plain(w, x, 8);
}

inline void literal_train_plain(int16_t* w, const int16_t* x, int32_t e) {
  const int32_t err = e * 16;
  for (int i = 0; i < 8; ++i) {
    int32_t v = w[i] + ((((x[i] * err) >> 16) + 1) >> 1);
    v = v < -32768 ? -32768 : (v > 32767 ? 32767 : v);
    w[i] = static_cast<int16_t>(v);
  }
}

#if defined(__SSE2__)
inline int32_t literal_mix_sse2(__m128i w, __m128i x) { return dot_product_sse2(w, x); }

// The same weight update in 16-bit lanes. (x * 16 e) >> 16 is floor(x e / 2^12)
// and the rounded halving of that is floor((8 x e + 2^15) / 2^16): the high
// half of the product (2x)(4e) plus the top bit of its low half. |2x| <= 4096
// and |4e| < 16384 fit 16 bits, so the product is exact; the step is below
// 2^11, and the saturating add is the limit to 16 bits.
inline __m128i literal_train_sse2(__m128i w, __m128i x, int32_t e) {
  const __m128i x2 = _mm_add_epi16(x, x);
  const __m128i e4 = _mm_set1_epi16(static_cast<int16_t>(4 * e));
  const __m128i step =
      _mm_add_epi16(_mm_mulhi_epi16(x2, e4), _mm_srli_epi16(_mm_mullo_epi16(x2, e4), 15));
  return _mm_adds_epi16(w, step);
}
#endif

// The byte that followed the last occurrence of the 3-byte context hash at
// q, and how far back the contexts agree (0: no prediction); the hash entry
// then names q. Entries only name earlier positions; the bound keeps a stale
// entry (another history) from reading ahead.
struct HashPrediction {
  uint32_t byte = 0;
  uint32_t quality = 0;
};

inline HashPrediction predict_from_hash(uint32_t* position_hash, uint32_t context_hash,
                                        const uint8_t* q, const uint8_t* history_start,
                                        uint32_t c3) {
  const uint32_t q_offset = static_cast<uint32_t>(q - history_start);
  const uint32_t old = position_hash[context_hash];
  position_hash[context_hash] = q_offset;
  HashPrediction r;
  if (old != 0 && old < q_offset) {
    const uint8_t* h = history_start + old;
    if (h[-1] == q[-1] && h[-2] == q[-2] && h[-3] == c3) {
      r.byte = h[0];
      const uint32_t e4 = h[-4] == q[-4] ? 1u : 0u;
      const uint32_t e5 = h[-5] == q[-5] ? 1u : 0u;
      r.quality = 1 + e4 + (e4 & e5);
    }
  }
  return r;
}

// Moves a literal's contexts on to bit k (1..7), c0 holding the bits so far
// behind a leading 1 and y the last of them: the node of the 15-node first-
// nibble tree or of the second nibble, the rep and hash contexts (bit
// position, the predicted byte's next bit, whether every bit so far agreed
// with it), and the continuation context.
inline void advance_literal_contexts(uint32_t k, uint32_t y, uint32_t c0, uint32_t rep_byte,
                                     uint32_t hash_byte, uint32_t continuation_byte,
                                     uint32_t& node, uint32_t& rep_context,
                                     uint32_t& hash_context, uint32_t& cont_context) {
  if (k == 4)
    node = 15 * (c0 - 15);
  else
    node += (y + 1) << ((k & 3) - 1);
  rep_context = (rep_context & ~15u) + 4 * (k >> 1) + 2 * ((rep_byte >> (7 - k)) & 1u) +
                (c0 == ((256 + rep_byte) >> (8 - k)) ? 1u : 0u);
  hash_context = (hash_context & ~31u) + 4 * k + 2 * ((hash_byte >> (7 - k)) & 1u) +
                 (c0 == ((256 + hash_byte) >> (8 - k)) ? 1u : 0u);
  if (cont_context < 512) {
    cont_context = (cont_context & 768) + c0;
  } else if (y == (cont_context & 1)) {
    const uint32_t e = (continuation_byte >> (7 - k)) & 1u;
    cont_context = 512 + e + (c0 < 128 ? 2 * c0 : 0);
  } else {
    cont_context = 256 + c0;
  }
}

}  // namespace lz_detail

template <class Coder>
uint32_t LzModel::code_is_literal(Coder& coder, uint32_t rep_byte, uint32_t flags,
                                  uint32_t history_class, uint32_t last_bytes, uint32_t bit) {
  using namespace lz_detail;
  uint8_t& F = is_literal_probs[rep_byte][flags & 7];
  const uint32_t a = static_cast<uint32_t>(4 * stretch8(F) + 8192);
  uint16_t* A = is_literal_apm1[16 * history_class + flags];
  const uint32_t a1 = interpolate(A, a >> 12, a & 4095);
  const uint32_t p1 = (16u * F + 3 * a1 + 2) >> 2;
  const uint32_t b = static_cast<uint32_t>(9 * stretch8(p1 >> 4) + 18432);
  uint16_t* B = is_literal_apm2[16 * (flags & 3) + (last_bytes & 15)];
  const uint32_t a2 = interpolate(B, b >> 12, b & 4095);
  uint32_t p = (p1 + 3 * a2 + 2) >> 2;
  if (p <= 2047) ++p;
  const uint32_t y = coder.code_bit(p, bit);
  update8(F, y, 4, 3);
  update_apm(A[(a >> 12) + ((a >> 11) & 1)], y, 65550, 4);
  update_apm(B[(b >> 12) + ((b >> 11) & 1)], y, 65566, 5);
  return y;
}

template <class Coder>
uint32_t LzModel::code_match_kind(Coder& coder, uint32_t flags, uint32_t history, uint32_t kind) {
  const uint32_t base = 128 * flags + 8 * (history & 15);
  for (uint32_t j = 0; j < 4; ++j) {
    // The first decision does not see the fourth equality flag.
    uint16_t& P = match_kind_probs[j == 0 ? (base & 1023) : base + j];
    uint32_t p = P >> 4u;
    if (p <= 2047) ++p;
    const uint32_t y = coder.code_bit(p, kind == j ? 1u : 0u);
    P = update_counter16(P, y, 16, 5);
    if (y) return j;
  }
  return 4;
}

template <class Coder>
uint32_t LzModel::code_length(Coder& coder, uint32_t kind, uint32_t length) {
  const uint32_t want = length >= 2 ? length - 2 : 0;
  const uint32_t want_class = bucket_of(want);
  uint16_t* unary = length_unary_probs + (kind == 1 ? 16 : 0);
  uint32_t i = 0;
  for (;;) {
    const uint32_t y = coder.code_bit(unary[i] >> 4u, i < want_class ? 1u : 0u);
    unary[i] = update_counter16(unary[i], y, 16, 5);
    if (!y) break;
    // An exhausted payload decodes endless 1s; stop at the first class that
    // no valid stream uses.
    if (++i > lz_last_length_class) return 0;
  }
  // Class 0 is one bit (codes 0, 1); class i >= 1 is i bits below an
  // implicit leading 1, the first up to four through a tree, the rest raw.
  const uint32_t nbits = i > 0 ? i : 1;
  const uint32_t tree_bits = nbits < 4 ? nbits : 4;
  uint32_t code = i > 0 ? 1 : 0;
  uint32_t node = kind == 0 ? 3 : 1;
  uint16_t* tree = length_tree_probs[i];
  uint32_t k = nbits;
  for (uint32_t t = 0; t < tree_bits; ++t) {
    --k;
    const uint32_t y = coder.code_bit(tree[node] >> 4u, (want >> k) & 1u);
    tree[node] = update_counter16(tree[node], y, 8, 4);
    code = 2 * code + y;
    node = 2 * node + y;
  }
  while (k > 0) {
    --k;
    code = 2 * code + coder.code_bit(2048, (want >> k) & 1u);
  }
  return code + 2;
}

template <class Coder>
uint32_t LzModel::code_distance(Coder& coder, uint32_t length_code, uint32_t distance) {
  using namespace lz_detail;
  const uint32_t want_bucket = bucket_of(distance);
  const uint32_t want_slot = 31 - want_bucket;

  // Five-bit slot tree, each node refined by its own APM row.
  uint16_t* slots = slot_probs[slot_context_table[length_code < 15 ? length_code : 15]];
  uint32_t node = 1;
  for (uint32_t j = 0; j < 5; ++j) {
    const uint32_t P = slots[node];
    const uint32_t e = static_cast<uint32_t>(stretch8(P >> 8) + 2048) >> 8;
    uint16_t* A = slot_apm[node];
    uint32_t p = ((P >> 4) + 3 * ((static_cast<uint32_t>(A[e]) + A[e + 1] + 1) >> 5) + 2) >> 2;
    if (p <= 2047) ++p;
    const uint32_t y = coder.code_bit(p, (want_slot >> (4 - j)) & 1u);
    slots[node] = update_counter16(P, y, 16, 5);
    update_apm(A[e], y, 65550, 4);
    update_apm(A[e + 1], y, 65550, 4);
    node = 2 * node + y;
  }
  const uint32_t n = 31 - (node - 32);  // bucket

  // Top bits below the implicit leading 1 (bucket 0 has no leading 1).
  uint32_t v = n >= 1 ? 1 : 0;
  const uint32_t top_bits = n <= 1 ? 1 : 2;
  const uint32_t top_pos = (n >= 1 ? n : 1) - 1;
  uint16_t* tree = distance_tree_probs[n];
  node = 1;
  for (uint32_t t = 0; t < top_bits; ++t) {
    const uint32_t y = coder.code_bit(tree[node] >> 4u, (distance >> (top_pos - t)) & 1u);
    tree[node] = update_counter16(tree[node], y, 8, 4);
    v = 2 * v + y;
    node = 2 * node + y;
  }
  if (n >= 3) {
    // Up to four low bits, least significant first, one shared tree.
    const uint32_t m = n - 2 < 4 ? n - 2 : 4;
    v <<= m;
    node = 1;
    for (uint32_t k = 0; k < m; ++k) {
      const uint32_t y = coder.code_bit(distance_low_probs[node] >> 4u, (distance >> k) & 1u);
      distance_low_probs[node] = update_counter16(distance_low_probs[node], y, 16, 5);
      v += y << k;
      node = 2 * node + y;
    }
  }
  if (n >= 7) {
    // The middle bits go between the top bits and the four low bits.
    const uint32_t h = n - 6;
    uint16_t* mid_probs = distance_mid_probs[n - 6];
    uint32_t mid = 0;
    for (uint32_t k = 0; k < h; ++k) {
      const uint32_t y = coder.code_bit(mid_probs[k] >> 4u, (distance >> (n - 3 - k)) & 1u);
      mid_probs[k] = update_counter16(mid_probs[k], y, 32, 6);
      mid = 2 * mid + y;
    }
    v = ((v & ~15u) << h) + 16 * mid + (v & 15u);
  }
  return v;
}

template <class Coder>
uint32_t LzModel::code_literal(Coder& coder, const uint8_t* q, const uint8_t* history_start,
                               uint32_t rep_byte, uint32_t c2, uint32_t c3, uint32_t flags,
                               uint32_t context_hash, uint32_t last_bytes, uint32_t history,
                               uint32_t chunk_left, uint32_t byte) {
  using namespace lz_detail;
  const HashPrediction hash = predict_from_hash(position_hash, context_hash, q, history_start, c3);
  const uint32_t hash_byte = hash.byte;
  const uint32_t hash_quality = hash.quality;

  // b1 is the last byte written, but 0 for the first symbol of a block.
  const uint32_t b1 = last_bytes & 255;
  const uint32_t continuation_byte = last_bytes >> 8;
  uint8_t* const states = order2_states[256 * c2 + b1];
  uint8_t* const probs_c1 = literal_probs_c1[b1];
  uint8_t* const probs_c2 = literal_probs_c2[c2];
  const uint32_t nibble_context = 256 * (64 * (c3 >> 5) + 8 * (c2 >> 5) + (b1 >> 5));

  uint32_t rep_context = 64 * flags + 16 * (chunk_left & 3) + 2 * (rep_byte >> 7) + 1;
  uint32_t hash_context = 128 * (b1 & 31) + 32 * hash_quality + 2 * (hash_byte >> 7) + 1;
  // 0..255 after a literal; after a match 512..767 while the bits follow the
  // byte that would have continued it, 256..511 once they have left it.
  uint32_t cont_context = (history & 1) ? 1 : 514 + (continuation_byte >> 7);
  uint32_t c0 = 1;
  uint32_t node = 0;  // 15-node tree for the first nibble, one per value for the second
  uint32_t large_error = 0;

  for (uint32_t k = 0;;) {
    const uint32_t s = states[node];
    const uint32_t nibble_index = nibble_context + node;
    uint8_t& nibble_byte = nibble_counters[nibble_index >> 1];
    const uint32_t nibble_shift = (nibble_index & 1) * 4;
    const uint32_t n = (nibble_byte >> nibble_shift) & 15u;
    uint32_t& S = state_probs[s];

    alignas(16) int16_t x[8];
    x[0] = stretch8_table[S >> 24];
    x[1] = stretch8_table[nibble_counter_probs[n] >> 8];
    x[2] = stretch8_table[probs_c1[node]];
    x[3] = stretch8_table[probs_c2[node]];
    x[4] = stretch8_table[continuation_probs[cont_context]];
    x[5] = stretch8_table[static_cast<uint32_t>(x[4] + 2048) >> 4];
    x[6] = stretch8_table[rep_byte_probs[rep_context]];
    x[7] = stretch8_table[hash_byte_probs[hash_context]];

    int16_t* const W = mixer_weights[(flags & 3) + 4 * (cont_context >> 8)];
    const int32_t dot = literal_mix_plain(W, x);
    int32_t t = (dot >> 16) + 2048;
    t = t < 0 ? 0 : (t > 4095 ? 4095 : t);

    const uint32_t u = 11 * static_cast<uint32_t>(t);
    uint16_t* const A = literal_apm[2 * cont_context + large_error];
    const uint32_t a = interpolate(A, u >> 12, u & 4095);
    uint32_t p = (squash8_table[static_cast<uint32_t>(t) >> 4] + 3 * a + 2) >> 2;
    if (p <= 2047) ++p;

    uint32_t y = coder.code_bit(p, (byte >> (7 - k)) & 1u);
#if defined(__GNUC__)
    // The decision is a branch: without this the compiler derives every
    // value that depends on y once per outcome and keeps both copies alive
    // (spilled) up to where the paths meet again.
    __asm__("" : "+r"(y));
#endif

    update_apm(A[(u >> 12) + ((u >> 11) & 1)], y, 65598, 6);
    const int32_t error = static_cast<int32_t>(4095 * y) - static_cast<int32_t>(p);
    literal_train_plain(W, x, error);
    update8(hash_byte_probs[hash_context], y, 8, 4);
    update8(rep_byte_probs[rep_context], y, 4, 3);
    update8(probs_c1[node], y, 4, 3);
    update8(probs_c2[node], y, 4, 3);
    nibble_counter_probs[n] = update_counter16(nibble_counter_probs[n], y, 32, 6);
    const uint32_t n_new = y ? n + ((18 - n) >> 2) : n - ((n + 3) >> 2);
    nibble_byte = static_cast<uint8_t>((nibble_byte & ~(15u << nibble_shift)) | (n_new << nibble_shift));
    states[node] = bit_history_next_state[s][y];
    S = train_counter(S, y, 127);
    update8(continuation_probs[cont_context], y, 2, 2);

    c0 = 2 * c0 + y;
    ++k;
    if (k == 8) break;

    large_error = (4096 * y - p + 1280) > 2561 ? 1u : 0u;
    advance_literal_contexts(k, y, c0, rep_byte, hash_byte, continuation_byte, node, rep_context,
                             hash_context, cont_context);
  }
  return c0 - 256;
}

template <class Coder>
uint32_t LzModel::code_literal_fast(Coder& coder_ref, const uint8_t* q, const uint8_t* history_start,
                                    uint32_t rep_byte, uint32_t c2, uint32_t c3, uint32_t flags,
                                    uint32_t context_hash, uint32_t last_bytes, uint32_t history,
                                    uint32_t chunk_left, uint32_t byte) {
  using namespace lz_detail;
  // The decoder runs on a local copy: the byte-sized stores of the updates
  // could otherwise alias its registers and force a reload after each one.
  std::conditional_t<Coder::is_decoder, Coder, Coder&> coder = coder_ref;
  const HashPrediction hash = predict_from_hash(position_hash, context_hash, q, history_start, c3);
  const uint32_t hash_byte = hash.byte;
  const uint32_t hash_quality = hash.quality;

  const uint32_t b1 = last_bytes & 255;
  const uint32_t continuation_byte = last_bytes >> 8;
  uint8_t* __restrict const states = order2_states[256 * c2 + b1];
  uint8_t* __restrict const probs_c1 = literal_probs_c1[b1];
  uint8_t* __restrict const probs_c2 = literal_probs_c2[c2];
  // Two four-bit counters a byte: node m of this context is half m & 1 of
  // byte m >> 1 of its 128-byte row.
  uint8_t* __restrict const nibbles =
      nibble_counters + 128 * (64 * (c3 >> 5) + 8 * (c2 >> 5) + (b1 >> 5));
  int16_t* const weight_sets = mixer_weights[flags & 3];

  // The rep and hash contexts' low bits are the bit position, the predicted
  // byte's next bit, and whether every bit so far agreed with it.
  uint32_t rep_context = 64 * flags + 16 * (chunk_left & 3) + 2 * (rep_byte >> 7) + 1;
  uint32_t hash_context = 128 * (b1 & 31) + 32 * hash_quality + 2 * (hash_byte >> 7) + 1;
  uint32_t cont_context = (history & 1) ? 1 : 514 + (continuation_byte >> 7);
  uint32_t c0 = 1;
  uint32_t node = 0;
  uint32_t large_error = 0;

#pragma GCC unroll 8
  for (uint32_t k = 0; k < 8; ++k) {
    const uint32_t s = states[node];
    uint8_t& nibble_byte = nibbles[node >> 1];
    const uint32_t nibble_shift = (node & 1) * 4;
    const uint32_t n = (nibble_byte >> nibble_shift) & 15u;
    const uint32_t S0 = state_probs[s];
    const uint32_t cp = continuation_probs[cont_context];
    const uint32_t np = nibble_counter_probs[n];
    int16_t* const W = weight_sets + 32 * (cont_context >> 8);

    // The eight inputs in the order of the plain form.
    const int16_t x0 = tables.stretch8[S0 >> 24];
    const int16_t x1 = tables.stretch8[np >> 8];
    const int16_t x2 = tables.stretch8[probs_c1[node]];
    const int16_t x3 = tables.stretch8[probs_c2[node]];
    const int16_t x4 = tables.stretch8[cp];
    const int16_t x5 = tables.restretch8[cp];
    const int16_t x6 = tables.stretch8[rep_byte_probs[rep_context]];
    const int16_t x7 = tables.stretch8[hash_byte_probs[hash_context]];
#if defined(__SSE2__)
    const __m128i xv = _mm_setr_epi16(x0, x1, x2, x3, x4, x5, x6, x7);
    const __m128i wv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(W));
    const int32_t dot = literal_mix_sse2(wv, xv);
#else
    const int16_t x[8] = {x0, x1, x2, x3, x4, x5, x6, x7};
    const int32_t dot = literal_mix_plain(W, x);
#endif
    int32_t t = (dot >> 16) + 2048;
    t = t < 0 ? 0 : (t > 4095 ? 4095 : t);

    const uint32_t u = 11 * static_cast<uint32_t>(t);
    uint16_t* const A = literal_apm[2 * cont_context + large_error];
    const uint32_t a = interpolate(A, u >> 12, u & 4095);
    uint32_t p = (tables.squash8[static_cast<uint32_t>(t) >> 4] + 3 * a + 2) >> 2;
    if (p <= 2047) ++p;

    uint32_t y = coder.code_bit(p, (byte >> (7 - k)) & 1u);
#if defined(__GNUC__)
    // The decision is a branch: without this the compiler derives every
    // value that depends on y once per outcome and keeps both copies alive
    // (spilled) up to where the paths meet again.
    __asm__("" : "+r"(y));
#endif

    update_apm(A[(u >> 12) + ((u >> 11) & 1)], y, 65598, 6);
    const int32_t error = static_cast<int32_t>(4095 * y) - static_cast<int32_t>(p);
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(W), literal_train_sse2(wv, xv, error));
#else
    literal_train_plain(W, x, error);
#endif
    hash_byte_probs[hash_context] = tables.step84[y][hash_byte_probs[hash_context]];
    rep_byte_probs[rep_context] = tables.step43[y][rep_byte_probs[rep_context]];
    probs_c1[node] = tables.step43[y][probs_c1[node]];
    probs_c2[node] = tables.step43[y][probs_c2[node]];
    nibble_counter_probs[n] = update_counter16(np, y, 32, 6);
    nibble_byte = tables.nibble_next[2 * y + (node & 1)][nibble_byte];
    states[node] = tables.next_state[s][y];
    state_probs[s] = train_counter(S0, y, 127, static_cast<uint32_t>(tables.counter_rate[S0 & 255]));
    continuation_probs[cont_context] = tables.step22[y][cp];

    c0 = 2 * c0 + y;
    if (k == 7) break;
    const uint32_t kn = k + 1;

    large_error = (4096 * y - p + 1280) > 2561 ? 1u : 0u;
    advance_literal_contexts(kn, y, c0, rep_byte, hash_byte, continuation_byte, node, rep_context,
                             hash_context, cont_context);
  }
  if constexpr (Coder::is_decoder) coder_ref = coder;
  return c0 - 256;
}

template <class Coder, class Parser, bool Fast>
bool LzModel::code_block(Coder& coder, Parser& parser, uint8_t* out, uint32_t unpacked_size,
                         const uint8_t* history_start) {
  const uint64_t block_offset = static_cast<uint64_t>(out - history_start);
  uint32_t recent[4] = {1, 1, 1, 1};  // distances minus one, entry 0 the latest
  uint32_t history = 255;             // last eight decisions, 1 = literal
  uint32_t last_bytes = 0;            // last byte written (+ continuation byte << 8 after a match)
  uint32_t done = 0;

  while (done < unpacked_size) {
    const uint32_t left = unpacked_size - done;
    uint32_t chunk_left = left < lz_chunk_size ? left : lz_chunk_size;
    while (chunk_left != 0) {
      uint8_t* const q = out + done;
      const uint64_t q_offset = block_offset + done;
      // Bytes before q: earlier blocks, or the zeroed guard before the first.
      const uint32_t c1 = q[-1], c2 = q[-2], c3 = q[-3], c4 = q[-4];
      const uint32_t context_hash = (197 * c3 + c2 + 256 * c1) & 0xFFFFu;
      if constexpr (Fast) {
        // A literal reads all four lines of its order-2 row (the second
        // nibble's tree lies in one of the later ones) and the hash entry;
        // start those loads before the literal-or-match decision.
        const uint8_t* row = order2_states[256 * c2 + (last_bytes & 255)];
        for (int line = 0; line < 256; line += 64) prefetch_line(row + line);
        prefetch_line(&position_hash[context_hash]);
      }
      // recent[0] is 1 or a distance already checked against the history
      // start, so R - 4 stays within the history or its guard.
      const uint8_t* const R = q - (static_cast<size_t>(recent[0]) + 1);
      const uint32_t rep_byte = R[0];
      const uint32_t flags = (c1 == R[-1] ? 1u : 0u) | (c2 == R[-2] ? 2u : 0u) |
                             (c3 == R[-3] ? 4u : 0u) | (c4 == R[-4] ? 8u : 0u);

      LzSymbol sym;
      if constexpr (!Coder::is_decoder) sym = parser.next_symbol(q_offset, chunk_left, recent);

      if (code_is_literal(coder, rep_byte, flags, history_class_table[history], last_bytes,
                          sym.is_literal)) {
        uint32_t byte;
        if constexpr (Fast)
          byte = code_literal_fast(coder, q, history_start, rep_byte, c2, c3, flags, context_hash,
                                   last_bytes, history, chunk_left, sym.literal);
        else
          byte = code_literal(coder, q, history_start, rep_byte, c2, c3, flags, context_hash,
                              last_bytes, history, chunk_left, sym.literal);
        *q = static_cast<uint8_t>(byte);
        history = ((history << 1) | 1) & 255;
        last_bytes = byte;
        --chunk_left;
        ++done;
        continue;
      }

      position_hash[context_hash] = static_cast<uint32_t>(q_offset);
      const uint32_t kind = code_match_kind(coder, flags, history, sym.kind);
      const uint32_t length = code_length(coder, kind, sym.length);
      if (length == 0 || length > chunk_left) return false;
      uint32_t v;
      if (kind == 0) {
        v = code_distance(coder, length - 2, sym.distance);
        recent[3] = recent[2];
        recent[2] = recent[1];
        recent[1] = recent[0];
      } else {
        v = recent[kind - 1];
        for (uint32_t j = kind - 1; j > 0; --j) recent[j] = recent[j - 1];
      }
      recent[0] = v;
      // 64-bit, so that v = 2^32 - 1 cannot wrap to a copy from q itself.
      if (static_cast<uint64_t>(v) + 1 > q_offset) return false;
      const size_t dist = static_cast<size_t>(v) + 1;
      if constexpr (Fast) {
        prefetch_line(q - dist);
        copy_match_fast(q, dist, length);
      } else {
        copy_match_plain(q, dist, length);
      }
      uint8_t* const q_end = q + length;
      history = (history << 1) & 255;
      last_bytes = 256u * *(q_end - dist) + q_end[-1];
      chunk_left -= length;
      done += length;
    }
    // Once per chunk: a payload that ran dry (its stated size needs far more
    // than its bytes) fails the block instead of decoding on from zeros.
    if constexpr (Coder::is_decoder)
      if (coder.ran_dry()) return false;
  }
  return true;
}

}  // namespace px
