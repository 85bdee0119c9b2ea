// The LZ model's coding steps and its block loop, written once for every
// coder and for both forms of the loop: the literal-or-match decision, the
// match kind, the length and the distance, the match copies (the plain byte
// loop and the bulk copies), the hash prediction and the contexts of a
// literal, and the literal coder in its plain reference form. The block
// loop's form is its `Kernel` parameter: `reference` runs the plain steps,
// `sse2` the bulk copies, the prefetches and the fast literal coder of
// lz_kernel.h.
//
// An implementation header, included only where a coder instantiates the
// block loop: by lz_reference.cpp (the reference decoder) directly, and
// through lz_kernel.h, which every file that instantiates the fast form
// includes, by lz_model.cpp (the fast decoder) and the test-side encoder.
// The model's header does not include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codecs/lz/lz_model.h"
#include "common/attributes.h"
#include "modelling/counter_tables.h"
#include "modelling/dot_product.h"
#include "modelling/model_helpers.h"
#include "modelling/stretch_squash.h"

namespace px {

// Copies of a match: the result is always that of a forward byte-by-byte copy
// from `dist` bytes back, also when source and destination overlap (a
// distance below the length repeats a pattern).
inline void copy_match_plain(uint8_t* dst, size_t dist, uint32_t length) {
  const uint8_t* src = dst - dist;
  for (uint32_t k = 0; k < length; ++k) dst[k] = src[k];
}

// `room` is how many bytes from `dst` on may be written (at least `length`):
// a short match at a distance of 16 or more is copied as 16 bytes when the
// room allows, without a library call. The decoder gives the rest of its
// block, whose bytes past the match are rewritten by the symbols after it
// before anything reads them.
inline void copy_match_fast(uint8_t* dst, size_t dist, uint32_t length, size_t room) {
  const uint8_t* src = dst - dist;
  if (length <= 16 && dist >= 16 && room >= 16) {
    std::memcpy(dst, src, 16);
  } else if (dist >= length) {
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

// ---------------------------------------------------------------------------
// Rules the steps share.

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
  return (static_cast<uint32_t>(row[col]) * (4096u - f) +
          static_cast<uint32_t>(row[col + 1]) * f) >>
         16;
}

// A literal bit from the mixer's dot product, the same in both literal
// forms: the mixer's output, clamped to the stretch domain, is refined by
// the literal APM row `A`, mixed 1:3 with its squashed value, kept off the
// middle and coded; the APM point nearer the output learns the bit. `p`
// receives the coding probability (the caller's error term needs it).
template <class Coder>
PX_FORCE_INLINE uint32_t code_literal_bit(Coder& coder, int32_t dot, uint16_t* A,
                                          const uint16_t (&squash8)[256], uint32_t bit,
                                          uint32_t& p) {
  int32_t t = (dot >> 16) + 2048;
  t = t < 0 ? 0 : (t > 4095 ? 4095 : t);

  const uint32_t u = 11 * static_cast<uint32_t>(t);
  const uint32_t a = interpolate(A, u >> 12, u & 4095);
  p = (squash8[static_cast<uint32_t>(t) >> 4] + 3 * a + 2) >> 2;
  if (p <= 2047) ++p;

  uint32_t y = coder.code_bit(p, bit);
#if defined(__GNUC__)
  // The decision is a branch: without this the compiler derives every value
  // that depends on y once per outcome and keeps both copies alive (spilled)
  // up to where the paths meet again.
  __asm__("" : "+r"(y));
#endif

  update_apm(A[(u >> 12) + ((u >> 11) & 1)], y, 65598, 6);
  return y;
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
                                     uint32_t hash_byte, uint32_t continuation_byte, uint32_t& node,
                                     uint32_t& rep_context, uint32_t& hash_context,
                                     uint32_t& cont_context) {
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

// Where a literal starts, in both forms of its coder: the byte the position
// hash predicts, the last byte (b1: 0 for the first symbol of a block), the
// byte a match would have continued with, and the first bit's rep, hash and
// continuation contexts.
struct LiteralStart {
  uint32_t hash_byte, b1, continuation_byte;
  uint32_t rep_context, hash_context, cont_context;
};

inline LiteralStart start_literal(uint32_t* position_hash, const LiteralSite& site) {
  const HashPrediction hash =
      predict_from_hash(position_hash, site.context_hash, site.q, site.history_start, site.c3);
  LiteralStart start;
  start.hash_byte = hash.byte;
  start.b1 = site.last_bytes & 255;
  start.continuation_byte = site.last_bytes >> 8;
  // The rep and hash contexts' low bits are the bit position, the predicted
  // byte's next bit, and whether every bit so far agreed with it.
  start.rep_context = 64 * site.flags + 16 * (site.chunk_left & 3) + 2 * (site.rep_byte >> 7) + 1;
  start.hash_context = 128 * (start.b1 & 31) + 32 * hash.quality + 2 * (hash.byte >> 7) + 1;
  // 0..255 after a literal; after a match 512..767 while the bits follow the
  // byte that would have continued it, 256..511 once they have left it.
  start.cont_context = (site.history & 1) ? 1 : 514 + (start.continuation_byte >> 7);
  return start;
}

}  // namespace lz_detail

// ---------------------------------------------------------------------------
// The coding steps.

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
Status LzModel::code_length(Coder& coder, uint32_t kind, uint32_t symbol_length, uint32_t& length) {
  const uint32_t want = symbol_length >= 2 ? symbol_length - 2 : 0;
  const uint32_t want_class = bucket_of(want);
  uint16_t* unary = length_unary_probs + (kind == 1 ? 16 : 0);
  uint32_t i = 0;
  for (;;) {
    const uint32_t y = coder.code_bit(unary[i] >> 4u, i < want_class ? 1u : 0u);
    unary[i] = update_counter16(unary[i], y, 16, 5);
    if (!y) break;
    // An exhausted payload decodes endless 1s; stop at the first class that
    // no valid stream uses.
    if (++i > lz_last_length_class) return Status::corrupt;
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
  length = code + 2;
  return Status::ok;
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
uint32_t LzModel::code_literal(Coder& coder, const LiteralSite& site, uint32_t byte) {
  using namespace lz_detail;
  auto [hash_byte, b1, continuation_byte, rep_context, hash_context, cont_context] =
      start_literal(position_hash, site);
  uint8_t* const states = order2_states[256 * site.c2 + b1];
  uint8_t* const probs_c1 = literal_probs_c1[b1];
  uint8_t* const probs_c2 = literal_probs_c2[site.c2];
  const uint32_t nibble_context = 256 * (64 * (site.c3 >> 5) + 8 * (site.c2 >> 5) + (b1 >> 5));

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

    int16_t* const W = mixer_weights[(site.flags & 3) + 4 * (cont_context >> 8)];
    const int32_t dot = literal_mix_plain(W, x);
    uint32_t p = 0;
    const uint32_t y = code_literal_bit(coder, dot, literal_apm[2 * cont_context + large_error],
                                        squash8_table, (byte >> (7 - k)) & 1u, p);
    const int32_t error = static_cast<int32_t>(4095 * y) - static_cast<int32_t>(p);
    literal_train_plain(W, x, error);
    update8(hash_byte_probs[hash_context], y, 8, 4);
    update8(rep_byte_probs[rep_context], y, 4, 3);
    update8(probs_c1[node], y, 4, 3);
    update8(probs_c2[node], y, 4, 3);
    nibble_counter_probs[n] = update_counter16(nibble_counter_probs[n], y, 32, 6);
    const uint32_t n_new = y ? n + ((18 - n) >> 2) : n - ((n + 3) >> 2);
    nibble_byte =
        static_cast<uint8_t>((nibble_byte & ~(15u << nibble_shift)) | (n_new << nibble_shift));
    states[node] = bit_history_next_state[s][y];
    S = train_counter(S, y, 127);
    update8(continuation_probs[cont_context], y, 2, 2);

    c0 = 2 * c0 + y;
    ++k;
    if (k == 8) break;

    large_error = (4096 * y - p + 1280) > 2561 ? 1u : 0u;
    advance_literal_contexts(k, y, c0, site.rep_byte, hash_byte, continuation_byte, node,
                             rep_context, hash_context, cont_context);
  }
  return c0 - 256;
}

// ---------------------------------------------------------------------------
// The block loop.

template <Kernel K, class Coder, class Parser>
Status LzModel::code_block(Coder& coder, Parser& parser, uint8_t* out, uint32_t unpacked_size,
                           const uint8_t* history_start) {
  static_assert(K == Kernel::reference || K == Kernel::sse2,
                "the block loop has a plain reference form and a fast form");
  constexpr bool fast = K != Kernel::reference;
  const uint64_t block_offset = static_cast<uint64_t>(out - history_start);
  uint32_t recent[4] = {1, 1, 1, 1};  // distances minus one, entry 0 the latest
  uint32_t history = 255;             // last eight decisions, 1 = literal
  uint32_t last_bytes = 0;            // last byte written (+ continuation byte << 8 after a match)
  uint32_t done = 0;
  LzLiteralCache cache;
  if constexpr (fast) fill_literal_cache(cache);

  while (done < unpacked_size) {
    const uint32_t left = unpacked_size - done;
    uint32_t chunk_left = left < lz_chunk_size ? left : lz_chunk_size;
    while (chunk_left != 0) {
      uint8_t* const q = out + done;
      const uint64_t q_offset = block_offset + done;
      // Bytes before q: earlier blocks, or the zeroed guard before the first.
      const uint32_t c1 = q[-1], c2 = q[-2], c3 = q[-3], c4 = q[-4];
      const uint32_t context_hash = (197 * c3 + c2 + 256 * c1) & 0xFFFFu;
      if constexpr (fast) {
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

      uint32_t is_literal;
      if constexpr (fast)
        is_literal = code_is_literal_fast(coder, rep_byte, flags, history_class_table[history],
                                          last_bytes, sym.is_literal);
      else
        is_literal = code_is_literal(coder, rep_byte, flags, history_class_table[history],
                                     last_bytes, sym.is_literal);
      if (is_literal) {
        const LiteralSite site{q,     history_start, rep_byte,   c2,      c3,
                               flags, context_hash,  last_bytes, history, chunk_left};
        uint32_t byte;
        if constexpr (fast)
          byte = code_literal_fast(coder, site, sym.literal, cache);
        else
          byte = code_literal(coder, site, sym.literal);
        *q = static_cast<uint8_t>(byte);
        history = ((history << 1) | 1) & 255;
        last_bytes = byte;
        --chunk_left;
        ++done;
        continue;
      }

      position_hash[context_hash] = static_cast<uint32_t>(q_offset);
      const uint32_t kind = code_match_kind(coder, flags, history, sym.kind);
      uint32_t length;
      if (const Status s = code_length(coder, kind, sym.length, length); s != Status::ok) return s;
      if (length > chunk_left) return Status::corrupt;
      uint32_t v;
      if (kind == 0) {
        if constexpr (fast)
          v = code_distance_fast(coder, length - 2, sym.distance);
        else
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
      if (static_cast<uint64_t>(v) + 1 > q_offset) return Status::corrupt;
      const size_t dist = static_cast<size_t>(v) + 1;
      if constexpr (fast) {
        prefetch_line(q - dist);
        // An encoder's parser reads the plain bytes ahead of q: it gets no
        // room past the match.
        copy_match_fast(q, dist, length, Coder::is_decoder ? unpacked_size - done : length);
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
      if (coder.ran_dry()) return Status::truncated;
  }
  return Status::ok;
}

namespace lz_detail {

// The decoder on the reference form of the block loop, compiled in a file of
// its own (lz_reference.cpp); only `decode_lz_block` calls it, when the
// run's kernels say `reference`.
Status decode_reference(LzModel& model, ByteView payload, uint8_t* out, uint32_t unpacked_size,
                        const uint8_t* history_start);

}  // namespace lz_detail

}  // namespace px
