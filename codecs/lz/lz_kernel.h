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

}  // namespace lz_detail

template <class Coder>
uint32_t LzModel::code_literal_fast(Coder& coder_ref, const LiteralSite& site, uint32_t byte) {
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
    uint32_t p = 0;
    const uint32_t y = code_literal_bit(coder, dot, literal_apm[2 * cont_context + large_error],
                                        tables.squash8, (byte >> (7 - k)) & 1u, p);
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
    state_probs[s] =
        train_counter(S0, y, 127, static_cast<uint32_t>(tables.counter_rate[S0 & 255]));
    continuation_probs[cont_context] = tables.step22[y][cp];

    c0 = 2 * c0 + y;
    if (k == 7) break;
    const uint32_t kn = k + 1;

    large_error = (4096 * y - p + 1280) > 2561 ? 1u : 0u;
    advance_literal_contexts(kn, y, c0, site.rep_byte, hash_byte, continuation_byte, node,
                             rep_context, hash_context, cont_context);
  }
  if constexpr (Coder::is_decoder) coder_ref = coder;
  return c0 - 256;
}

}  // namespace px
