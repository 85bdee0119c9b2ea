// The fast literal coder of the LZ model: the literal step of the fast form
// of the block loop (`code_block<Kernel::sse2>`, which every kernel level
// above `reference` runs; a build without SSE2 in its baseline, the 32-bit
// one, runs its scalar code).
//
// An implementation header: included only where a coder instantiates the
// fast form of the block loop (lz_model.cpp for the decoder, the test-side
// encoder), not by the model's header.
//
// It computes exactly what the plain `LzModel::code_literal` (lz_steps.h)
// computes, the reference it is checked against; the tests check that both
// forms write the same payloads and leave the same model. It is organised for
// speed: the eight bits unrolled, the mixer and its training on SSE2
// vectors where the build has them, the 8-bit steps, counter rates and
// state moves read from the model's own copies of the tables, and the
// decoder on a local copy.
#pragma once

#include <cstdint>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/lz/lz_model.h"
#include "codecs/lz/lz_steps.h"
#include "modelling/dot_product.h"
#include "modelling/model_helpers.h"

namespace px {

namespace lz_detail {

// y ? if1 : if0 for a decoded bit y (0 or 1), without a branch: a value
// chosen by a decision is as hard to predict as the decision.
PX_FORCE_INLINE uint32_t lz_pick(uint32_t y, uint32_t if1, uint32_t if0) {
  return if0 ^ ((if0 ^ if1) & (0u - y));
}

#if defined(__SSE2__)
inline int32_t literal_mix_sse2(__m128i w, __m128i x) { return dot_product_sse2(w, x); }

// The mixer's output as code_literal_bit (lz_steps.h) clamps it, t = (dot >>
// 16) + 2048 within 0..4095, formed in the vector register the dot product
// ends in (the move to a general register then comes last, and the clamp
// is two lane operations instead of two compares and moves). |dot| < 2^29
// (eight products of a 16-bit weight and an input within +-2047), so t
// lies within -6144..10240 before the clamp and its low 16-bit lane holds
// it exactly; the high lane, 0 or -1, clamps to 0.
inline uint32_t literal_mix_clamped_sse2(__m128i w, __m128i x) {
  __m128i s = _mm_madd_epi16(w, x);
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  s = _mm_add_epi32(_mm_srai_epi32(s, 16), _mm_set1_epi32(2048));
  s = _mm_min_epi16(_mm_max_epi16(s, _mm_setzero_si128()), _mm_set1_epi32(4095));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

// The same weight update in 16-bit lanes. (x * 16 e) >> 16 is floor(x e / 2^12)
// and the rounded halving of that is floor((8 x e + 2^15) / 2^16): the high
// half of the product (2x)(4e) plus the top bit of its low half. |2x| <= 4096
// and |4e| < 16384 fit 16 bits, so the product is exact; the step is below
// 2^11, and the saturating add is the limit to 16 bits.
inline __m128i literal_train_sse2_e4(__m128i w, __m128i x, int16_t four_e) {
  const __m128i x2 = _mm_add_epi16(x, x);
  const __m128i e4 = _mm_set1_epi16(four_e);
  const __m128i step =
      _mm_add_epi16(_mm_mulhi_epi16(x2, e4), _mm_srli_epi16(_mm_mullo_epi16(x2, e4), 15));
  return _mm_adds_epi16(w, step);
}

inline __m128i literal_train_sse2(__m128i w, __m128i x, int32_t e) {
  return literal_train_sse2_e4(w, x, static_cast<int16_t>(4 * e));
}
#endif

// code_literal_bit from the clamped mixer output t: the same probability,
// bit and APM update. The probability's floor step (p <= 2047 gives p + 1)
// is tested on the sum before its shift, beside the shift instead of after
// it.
template <class Coder>
PX_FORCE_INLINE uint32_t code_literal_bit_clamped(Coder& coder, uint32_t t, uint16_t* A,
                                                  const uint16_t (&squash8)[256], uint32_t bit,
                                                  uint32_t& p) {
  const uint32_t u = 11 * t;
  const uint32_t a = interpolate(A, u >> 12, u & 4095);
  const uint32_t sum = squash8[t >> 4] + 3 * a + 2;
  p = (sum >> 2) + (sum < 4 * 2048 ? 1u : 0u);

  uint32_t y = coder.code_bit(p, bit);
#if defined(__GNUC__)
  __asm__("" : "+r"(y));  // one path after the decision, as in code_literal_bit
#endif

  update_apm(A[(u >> 12) + ((u >> 11) & 1)], y, 65598, 6);
  return y;
}

}  // namespace lz_detail

template <class Coder>
uint32_t LzModel::code_literal_fast(Coder& coder_ref, const LiteralSite& site, uint32_t byte,
                                    LzLiteralCache& cache) {
  using namespace lz_detail;
  // The decoder runs on a local copy: the byte-sized stores of the updates
  // could otherwise alias its registers and force a reload after each one.
  std::conditional_t<Coder::is_decoder, Coder, Coder&> coder = coder_ref;
  auto [hash_byte, b1, continuation_byte, rep_context, hash_context, cont_context] =
      start_literal(position_hash, site);
  uint8_t* __restrict const states = order2_states[256 * site.c2 + b1];
  uint8_t* __restrict const probs_c1 = literal_probs_c1[b1];
  uint8_t* __restrict const probs_c2 = literal_probs_c2[site.c2];
  // Two four-bit counters a byte: node m of this context is half m & 1 of
  // byte m >> 1 of its 128-byte row.
  uint8_t* __restrict const nibbles =
      nibble_counters + 128 * (64 * (site.c3 >> 5) + 8 * (site.c2 >> 5) + (b1 >> 5));
  int16_t* const weight_sets = mixer_weights[site.flags & 3];

  uint32_t c0 = 1;
  uint32_t node = 0;
  uint32_t large_error = 0;
  int16_t* W = weight_sets + 32 * (cont_context >> 8);
#if defined(__SSE2__)
  // The weight set stays in a register from one bit to the next while the
  // bits keep to it: a load would wait for the store of its update.
  __m128i wv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(W));
#endif

#pragma GCC unroll 8
  for (uint32_t k = 0; k < 8; ++k) {
    const uint32_t s = states[node];
    uint8_t& nibble_byte = nibbles[node >> 1];
    const uint32_t nibble_shift = (node & 1) * 4;
    const uint32_t n = (nibble_byte >> nibble_shift) & 15u;
    const uint32_t S0 = state_probs[s];
    const uint32_t cp = continuation_probs[cont_context];
    const uint32_t np = nibble_counter_probs[n];

    // The eight inputs in the order of the plain form.
    const int16_t x0 = cache.state_stretch[s];
    const int16_t x1 = cache.nibble_stretch[n];
    const int16_t x2 = tables.stretch8[probs_c1[node]];
    const int16_t x3 = tables.stretch8[probs_c2[node]];
    const int16_t x4 = tables.stretch8[cp];
    const int16_t x5 = tables.restretch8[cp];
    const int16_t x6 = tables.stretch8[rep_byte_probs[rep_context]];
    const int16_t x7 = tables.stretch8[hash_byte_probs[hash_context]];
#if defined(__SSE2__)
    const __m128i xv = _mm_setr_epi16(x0, x1, x2, x3, x4, x5, x6, x7);
    uint32_t p = 0;
    const uint32_t y = code_literal_bit_clamped(coder, literal_mix_clamped_sse2(wv, xv),
                                                literal_apm[2 * cont_context + large_error],
                                                tables.squash8, (byte >> (7 - k)) & 1u, p);
#else
    const int16_t x[8] = {x0, x1, x2, x3, x4, x5, x6, x7};
    const int32_t dot = literal_mix_plain(W, x);
    uint32_t p = 0;
    const uint32_t y = code_literal_bit(coder, dot, literal_apm[2 * cont_context + large_error],
                                        tables.squash8, (byte >> (7 - k)) & 1u, p);
#endif
#if defined(__SSE2__)
    // 4 (4095 y - p), both outcomes' values formed before the bit is known
    // and one selected (the weights' update is on the path to the next bit).
    const uint32_t four_e = lz_pick(y, 4 * (4095 - p), 0u - 4 * p);
    const __m128i wn = literal_train_sse2_e4(wv, xv, static_cast<int16_t>(four_e));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(W), wn);
#else
    literal_train_plain(W, x, static_cast<int32_t>(4095 * y) - static_cast<int32_t>(p));
#endif
    hash_byte_probs[hash_context] = tables.step84[y][hash_byte_probs[hash_context]];
    rep_byte_probs[rep_context] = tables.step43[y][rep_byte_probs[rep_context]];
    probs_c1[node] = tables.step43[y][probs_c1[node]];
    probs_c2[node] = tables.step43[y][probs_c2[node]];
    const uint16_t np_new = update_counter16(np, y, 32, 6);
    nibble_counter_probs[n] = np_new;
    cache.nibble_stretch[n] = tables.stretch8[np_new >> 8];
    nibble_byte = tables.nibble_next[2 * y + (node & 1)][nibble_byte];
    states[node] = tables.next_state[s][y];
    const uint32_t S_new =
        train_counter(S0, y, 127, static_cast<uint32_t>(tables.counter_rate[S0 & 255]));
    state_probs[s] = S_new;
    cache.state_stretch[s] = tables.stretch8[S_new >> 24];
    continuation_probs[cont_context] = tables.step22[y][cp];

    c0 = 2 * c0 + y;
    if (k == 7) break;
    const uint32_t kn = k + 1;

    large_error = (4096 * y - p + 1280) > 2561 ? 1u : 0u;
    advance_literal_contexts(kn, y, c0, site.rep_byte, hash_byte, continuation_byte, node,
                             rep_context, hash_context, cont_context);
    int16_t* const W_next = weight_sets + 32 * (cont_context >> 8);
#if defined(__SSE2__)
    if (W_next == W)
      wv = wn;
    else
      wv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(W_next));
#endif
    W = W_next;
  }
  if constexpr (Coder::is_decoder) coder_ref = coder;
  return c0 - 256;
}

// The literal-or-match decision as `code_is_literal` (lz_steps.h) codes it,
// with its two APM positions read from tables and the probability's floor
// step tested beside its shift: the decision starts every symbol, and its
// steps follow one another.
template <class Coder>
uint32_t LzModel::code_is_literal_fast(Coder& coder, uint32_t rep_byte, uint32_t flags,
                                       uint32_t history_class, uint32_t last_bytes, uint32_t bit) {
  using namespace lz_detail;
  uint8_t& F = is_literal_probs[rep_byte][flags & 7];
  const uint32_t f = F;
  const uint32_t a = tables.is_literal_a[f];
  uint16_t* const A = is_literal_apm1[16 * history_class + flags];
  const uint32_t p1 = (16u * f + 3 * interpolate(A, a >> 12, a & 4095) + 2) >> 2;
  const uint32_t b = tables.is_literal_b[p1 >> 4];
  uint16_t* const B = is_literal_apm2[16 * (flags & 3) + (last_bytes & 15)];
  const uint32_t sum = p1 + 3 * interpolate(B, b >> 12, b & 4095) + 2;
  const uint32_t p = (sum >> 2) + (sum < 4 * 2048 ? 1u : 0u);
  const uint32_t y = coder.code_bit(p, bit);
  F = tables.step43[y][f];
  update_apm(A[(a >> 12) + ((a >> 11) & 1)], y, 65550, 4);
  update_apm(B[(b >> 12) + ((b >> 11) & 1)], y, 65566, 5);
  return y;
}

// The distance as `code_distance` (lz_steps.h) codes it, bit for bit and
// update for update, laid out for speed: the five slot decisions unrolled,
// each slot's first APM point from a table and both points stored from the
// values read for the prediction, the top bits written out for their two
// cases, the four low bits unrolled for every bucket that has all four.
template <class Coder>
uint32_t LzModel::code_distance_fast(Coder& coder, uint32_t length_code, uint32_t distance) {
  using lz_detail::lz_pick;
  const uint32_t want_slot = 31 - bucket_of(distance);
  uint16_t* const slots = slot_probs[slot_context_table[length_code < 15 ? length_code : 15]];
  // A slot node's coding probability, from its probability and its APM row.
  const auto predict = [&](uint32_t at) {
    const uint32_t P = slots[at];
    const uint16_t* const A = slot_apm[at] + tables.slot_point[P >> 8];
    uint32_t p = ((P >> 4) + 3 * ((static_cast<uint32_t>(A[0]) + A[1] + 1) >> 5) + 2) >> 2;
    if (p <= 2047) ++p;
    return p;
  };
  uint32_t node = 1;
  uint32_t p = predict(1);
#pragma GCC unroll 5
  for (uint32_t j = 0; j < 5; ++j) {
    // Both children's probabilities are formed while this node is decided:
    // the decision then only selects one.
    uint32_t p0 = 0, p1 = 0;
    if (j < 4) {
      p0 = predict(2 * node);
      p1 = predict(2 * node + 1);
    }
    const uint32_t y = coder.code_bit(p, (want_slot >> (4 - j)) & 1u);
    const uint32_t P = slots[node];
    uint16_t* const A = slot_apm[node] + tables.slot_point[P >> 8];
    slots[node] = update_counter16(P, y, 16, 5);
    A[0] = static_cast<uint16_t>(step_toward(A[0], y * 65550, 4));
    A[1] = static_cast<uint16_t>(step_toward(A[1], y * 65550, 4));
    node = 2 * node + y;
    if (j < 4) p = lz_pick(y, p1, p0);
  }
  const uint32_t n = 63 - node;  // bucket: nodes 32..63 are slots 0..31

  // Top bits below the implicit leading 1: one for buckets 0 and 1 (bucket
  // 0 has no leading 1), two above.
  uint16_t* const tree = distance_tree_probs[n];
  uint32_t v;
  if (n <= 1) {
    const uint32_t P = tree[1];
    const uint32_t y = coder.code_bit(P >> 4, distance & 1u);
    tree[1] = update_counter16(P, y, 8, 4);
    return 2 * n + y;
  }
  {
    const uint32_t P = tree[1], Q0 = tree[2], Q1 = tree[3];
    const uint32_t y = coder.code_bit(P >> 4, (distance >> (n - 1)) & 1u);
    tree[1] = update_counter16(P, y, 8, 4);
    const uint32_t Q = lz_pick(y, Q1, Q0);
    const uint32_t y2 = coder.code_bit(Q >> 4, (distance >> (n - 2)) & 1u);
    tree[2 + y] = update_counter16(Q, y2, 8, 4);
    v = 4 + 2 * y + y2;
  }
  if (n == 2) return v;

  // Up to four low bits, least significant first, one shared tree.
  uint32_t low = 0;
  uint32_t lnode = 1;
  if (n >= 6) {
    uint32_t P = distance_low_probs[1];
#pragma GCC unroll 4
    for (uint32_t k = 0; k < 4; ++k) {
      uint32_t P0 = 0, P1 = 0;
      if (k < 3) {
        P0 = distance_low_probs[2 * lnode];
        P1 = distance_low_probs[2 * lnode + 1];
      }
      const uint32_t y = coder.code_bit(P >> 4, (distance >> k) & 1u);
      distance_low_probs[lnode] = update_counter16(P, y, 16, 5);
      low += y << k;
      lnode = 2 * lnode + y;
      if (k < 3) P = lz_pick(y, P1, P0);
    }
  } else {
    for (uint32_t k = 0; k < n - 2; ++k) {
      const uint32_t P = distance_low_probs[lnode];
      const uint32_t y = coder.code_bit(P >> 4, (distance >> k) & 1u);
      distance_low_probs[lnode] = update_counter16(P, y, 16, 5);
      low += y << k;
      lnode = 2 * lnode + y;
    }
    return (v << (n - 2)) + low;
  }
  if (n < 7) return 16 * v + low;

  // The middle bits go between the top bits and the four low bits.
  const uint32_t h = n - 6;
  uint16_t* mid_probs = distance_mid_probs[n - 6];
  uint16_t* const mid_end = mid_probs + h;
  uint32_t mid = 0;
  uint32_t at = n - 3;
  for (; mid_probs != mid_end; ++mid_probs, --at) {
    const uint32_t P = *mid_probs;
    const uint32_t y = coder.code_bit(P >> 4, (distance >> at) & 1u);
    *mid_probs = update_counter16(P, y, 32, 6);
    mid = 2 * mid + y;
  }
  return (v << (h + 4)) + 16 * mid + low;
}

}  // namespace px
