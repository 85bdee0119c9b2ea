// The byte end and the nibble step of the context-mixing model, with the
// slot claims of its hashed contexts, written once on the per-bit state
// (`CmBitState`) and the model's tables.
//
// An implementation header, included where the steps are compiled: by
// cm_model.cpp for the reference step (which hands them the model's own
// state) and by cm_kernel.h for the fast per-byte path (which hands them its
// local copy). They are inlined into the byte loop so that the local copy
// never leaves it: passed to an out-of-line function, its fields would have
// to be kept in memory, and every store of a state byte in the loop would
// make them be read again. For the same reason their parts are functions,
// not lambdas capturing by reference: a closure holds the address of the
// state, and that alone keeps the byte loop's whole object in memory (4 %
// more instructions per bit).
//
// The per-bit state is read and written only through `s`, the tables only
// through `m`; in the reference step both are the same object.
#pragma once

#include <bit>
#include <cstdint>

#include "codecs/cm/cm_model.h"
#include "codecs/cm/cm_tables.h"
#include "common/attributes.h"
#include "modelling/model_helpers.h"

namespace px {

namespace cm_steps {

// Slot number (17 per word) to the offset of its node-0 state in word_table.
inline uint32_t word_slot_offset(uint32_t slot) {
  return CmModel::kWordRowBytes * (slot >> 2) + (slot & 3);
}

// Rolling hash step over a window ring (see cm_tables.h).
template <uint32_t N>
inline uint32_t roll_window(uint32_t hash, uint8_t (&ring)[N], uint8_t& index, uint32_t c,
                            const uint32_t* removal, uint32_t multiplier) {
  const uint32_t at = index;
  hash = (hash + c - removal[ring[at]]) * multiplier;
  index = static_cast<uint8_t>(at + 1 == N ? 0 : at + 1);
  ring[at] = static_cast<uint8_t>(c);
  return hash;
}

// A 64-byte bucket holds four slots: bytes 0..3 are their check bytes, and
// the 15 node states of slot i lie at 4 + i + 4k (k = 0..14), interleaved.
//
// Takes over the victim slot for `check`: the lowest-numbered slot with the
// smallest node-0 state. Its check byte is set and its 15 states cleared.
// Out of line (cm_model.cpp): most claims find their slot.
uint32_t replace_slot(uint8_t* bucket, uint32_t check);

// Claims the slot for `check` in a bucket: the first slot whose check byte
// equals it, else a replaced one. Returns 0..3.
inline uint32_t claim(uint8_t* bucket, uint32_t check) {
  // The four check bytes compared at once: a byte of x is zero where the
  // check matches. z has the top bit set in the lowest such byte (a borrow
  // may also mark bytes above it, never below), and is 0 when none matches.
  const uint32_t checks = uint32_t{bucket[0]} | (uint32_t{bucket[1]} << 8) |
                          (uint32_t{bucket[2]} << 16) | (uint32_t{bucket[3]} << 24);
  const uint32_t x = checks ^ (check * 0x01010101u);
  const uint32_t z = (x - 0x01010101u) & ~x & 0x80808080u;
  if (z != 0) return static_cast<uint32_t>(std::countr_zero(z)) >> 3;
  return replace_slot(bucket, check);
}

// Bucket of the second-nibble slot for byte x: (x | 1) buckets after the one
// holding the first-nibble slot at `slot`.
inline uint32_t second_nibble_bucket(uint32_t slot, uint32_t x) {
  return (slot + (x | 1u) * 64u) & ~63u;
}

// A hashed context's bucket for the byte now starting: the key's hash (its
// top byte is the slot's check byte) and the bucket's offset in the hash
// table.
struct BucketKey {
  uint32_t hash = 0;
  uint32_t bucket = 0;
};

// The bucket of `hash`, requested from memory: the claims that read the
// buckets come at the end of the byte end, after all of them are requested.
PX_FORCE_INLINE BucketKey request_bucket(uint8_t* table, uint32_t mask, uint32_t hash) {
  const uint32_t bucket = (hash << 6) & mask;
  prefetch_line(table + bucket);
  return {hash, bucket};
}

// Claims the first-nibble slot of a key in its bucket; returns the offset of
// the slot's node-0 state.
PX_FORCE_INLINE uint32_t claim_first_nibble_slot(uint8_t* table, BucketKey key) {
  return key.bucket + 4 + claim(table + key.bucket, key.hash >> 24);
}

// The buckets of the hashed contexts for the byte now starting, and which of
// them are in use. Held in the byte end's registers: the slot claims write
// through a byte pointer, which would make values kept in the state be read
// again after each claim.
struct ByteEndKeys {
  BucketKey order3, order4, window6, word, window10, window24;
  bool use4 = false, use6 = false, use10 = false, use24 = false;
  bool hashed_word = false;
};

// The direct rows of the byte now starting: order 1 by the last byte, order
// 2 by the last two (its whole 256-byte row is requested: the second
// nibble's states lie in one of its later lines); and the order-3 key, whose
// bucket is requested.
PX_FORCE_INLINE BucketKey start_direct_rows(CmModel& m, CmBitState& s, uint32_t c, uint32_t bytes) {
  using K = CmModel;
  const uint32_t row2 = (bytes << 8) & 0xFFFF00u;
  const uint32_t key3 = order3_key_of(bytes);
  s.final_cell_base = 32 * c;
  s.slot_base[K::kOrder1] = m.order1_table;
  s.slot_pos[K::kOrder1] = 256 * c;
  s.last_bytes = bytes;
  s.order4_key = bytes;
  s.order2_row = row2;
  s.order3_key = key3;
  s.slot_pos[K::kOrder2] = row2;
  const uint8_t* const row = m.order2_table + row2;
  for (uint32_t line = 0; line < 256; line += 64) prefetch_line(row + line);
  return request_bucket(m.hash_table, m.hash_mask, slot_hash(key3));
}

// Model selection: while no long match is expected, the byte's error sum
// moves the fast and slow error averages, and the table maps them to the
// sub-models of the next byte. Returns the selection as made here; the word
// step may still clear kSelWord in `selection_flags`, which then governs the
// bits of the byte now starting (and its nibble step), but not the rest of
// this byte end.
PX_FORCE_INLINE uint32_t select_models(CmBitState& s) {
  uint32_t flags = s.selection_flags;
  if (s.last_expected_length <= 31) {
    const uint32_t k = s.error_sum < 128 ? s.error_sum : 127u;
    const uint32_t mf = k + 3u * s.error_fast;
    const uint32_t fast = mf >> 2;
    const uint32_t n = fast + 3u * s.error_slow + 2;
    s.error_fast = fast;
    s.error_slow = n >> 2;
    flags = model_select_flags[((mf >> 5) << 4) + (n >> 5)];
    s.selection_flags = flags;
  }
  s.error_sum = 0;
  return flags;
}

// The window contexts' keys, and the buckets of every hashed context the
// selection switches on but order 3 and the word: order 4 by the last four
// bytes, window 6 (only with order 4), window 10 and window 24 (only with
// window 10). The rolling hashes of windows 10 and 24 move with every byte,
// whether their contexts are on or not.
PX_FORCE_INLINE void request_window_buckets(CmModel& m, CmBitState& s, uint32_t flags,
                                            uint32_t bytes, uint32_t w6, ByteEndKeys& keys) {
  uint8_t* const table = m.hash_table;
  const uint32_t mask = m.hash_mask;
  keys.use4 = (flags & kSelOrder4) != 0;
  keys.use6 = keys.use4 && (flags & kSelWindow6) != 0;
  keys.use10 = (flags & kSelWindow10) != 0;
  keys.use24 = keys.use10 && (flags & kSelWindow24) != 0;
  if (keys.use4) {
    keys.order4 = request_bucket(table, mask, slot_hash(bytes));
    if (keys.use6) keys.window6 = request_bucket(table, mask, window_hash_mix(w6));
  }
  const uint32_t c = bytes & 0xFFu;
  const uint32_t w10 = roll_window(m.window10_hash, m.window10_ring, m.window10_index, c,
                                   hash_out_table10, kHash10Multiplier);
  const uint32_t w24 = roll_window(m.window24_hash, m.window24_ring, m.window24_index, c,
                                   hash_out_table24, kHash24Multiplier);
  m.window10_hash = w10;
  m.window24_hash = w24;
  if (keys.use10) {
    s.window10_key = w10;
    keys.window10 = request_bucket(table, mask, window_hash_mix(w10));
    if (keys.use24) {
      s.window24_key = w24;
      keys.window24 = request_bucket(table, mask, window_hash_mix(w24));
    }
  }
}

// The word step. The word context's bytes are letters (case folded) and, in
// text with short gaps between spaces, bytes of 128 and more; any other byte
// (or a selection without the word context) ends the word. A word of up to
// kLargestShortWord has its slots in word_table (about 300 bytes, all
// requested); a longer one is hashed, and its bucket requested.
PX_FORCE_INLINE void word_step(CmModel& m, CmBitState& s, uint32_t flags, uint32_t c,
                               ByteEndKeys& keys) {
  using K = CmModel;
  uint32_t v = 0;
  bool word_byte = false;
  if (flags & kSelWord) {
    // c | 0x20 is a lower-case letter exactly when c is a letter.
    const uint32_t folded = c | 0x20u;
    if (folded - 'a' < 26u) {
      v = folded - 96;
      word_byte = true;
    } else if (c >= 128 && m.match_model.word_gap_average <= 19) {
      v = c;
      word_byte = true;
    }
  }
  uint32_t value = 0, state = 0, pos = 0;
  if (word_byte) {
    const uint32_t ws = s.word_state;
    value = 27 * s.word_value + v;
    state = ((ws | ((ws == 0 && v >= 128) ? 1u : 0u)) + 2) & 0xFFu;
    if (state >= 128) s.selection_flags = flags & ~uint32_t{kSelWord};
    if (value > K::kLargestShortWord) {
      keys.hashed_word = true;
      keys.word = request_bucket(m.hash_table, m.hash_mask, slot_hash(value));
    } else {
      pos = word_slot_offset(K::kWordSlots * value);
      const uint8_t* const at = m.word_table + pos;
      for (uint32_t off = 0; off < 320; off += 64) prefetch_line(at + off);
    }
  }
  s.word_value = value;
  s.word_state = state;
  if (!keys.hashed_word) {
    s.slot_base[K::kWord] = m.word_table;
    s.slot_pos[K::kWord] = pos;
  }
}

// The per-byte histories and averages, and the next byte's first bit: the
// top bits of the last bytes; without window 10 the sparse context's row
// and the error averages of the order-1 and sparse inputs; windows 10 and
// 24 parked at offset 0 of the order-1 table until their claims (they are
// read only when switched on).
PX_FORCE_INLINE void start_next_byte(CmModel& m, CmBitState& s, bool use10, uint32_t c,
                                     uint32_t bytes) {
  using K = CmModel;
  s.top_bits_history = (c & 0xE0u) + ((s.top_bits_history << 3) & 0x1FFF8u);
  if (!use10) {
    s.sparse_cursor = bytes & 0xFF00u;
    s.order1_error_average = (15u * s.order1_error_average + s.order1_error_sum + 8) >> 4;
    s.sparse_error_average = (15u * s.sparse_error_average + s.sparse_error_sum + 8) >> 4;
    s.order1_error_sum = s.sparse_error_sum = 0;
  }
  s.slot_base[K::kWindow10] = s.slot_base[K::kWindow24] = m.order1_table;
  s.slot_pos[K::kWindow10] = s.slot_pos[K::kWindow24] = 0;
  s.partial_byte = 1;
  s.bit_count = 0;
}

// The first-nibble slot claims, in this order (a later one may take over a
// slot that an earlier one returned): order 3, order 4, window 6, the hashed
// word, window 10, window 24.
PX_FORCE_INLINE void claim_first_nibble_slots(CmModel& m, CmBitState& s, const ByteEndKeys& keys) {
  using K = CmModel;
  uint8_t* const table = m.hash_table;
  s.slot_pos[K::kOrder3] = claim_first_nibble_slot(table, keys.order3);
  if (keys.use4) {
    s.slot_pos[K::kOrder4] = claim_first_nibble_slot(table, keys.order4);
    if (keys.use6) s.slot_pos[K::kWindow6] = claim_first_nibble_slot(table, keys.window6);
  }
  if (keys.hashed_word) {
    s.slot_base[K::kWord] = table;
    s.slot_pos[K::kWord] = claim_first_nibble_slot(table, keys.word);
  }
  if (keys.use10) {
    s.slot_base[K::kWindow10] = table;
    s.slot_pos[K::kWindow10] = claim_first_nibble_slot(table, keys.window10);
    if (keys.use24) {
      s.slot_base[K::kWindow24] = table;
      s.slot_pos[K::kWindow24] = claim_first_nibble_slot(table, keys.window24);
    }
  }
}

// kLeft bits before a byte ends (s.partial_byte holds its first 8 - kLeft
// bits), requests what its byte end will read for every value of the bits
// still to come: the first line of the order-2 row and the first-nibble
// buckets of the hashed contexts in `flags`, the current selection (the one
// the byte end makes is most often the same). A hint only: it changes no
// state.
template <uint32_t kLeft>
PX_FORCE_INLINE void request_byte_end_lines(const CmModel& m, const CmBitState& s, uint32_t flags) {
  uint8_t* const table = m.hash_table;
  const uint32_t mask = m.hash_mask;
  const uint32_t c0 = (s.partial_byte << kLeft) & 0xFFu;
  const uint32_t bytes0 = (s.last_bytes << 8) | c0;
  auto request = [table, mask](uint32_t hash) { prefetch_line(table + ((hash << 6) & mask)); };
  // A rolling window hash after byte c0; after c0 + d it is d multipliers
  // more.
  auto rolled = [c0](uint32_t hash, const uint8_t* ring, uint32_t index, const uint32_t* removal,
                     uint32_t multiplier) {
    return (hash + c0 - removal[ring[index]]) * multiplier;
  };
  const bool use4 = (flags & kSelOrder4) != 0;
  const bool use6 = use4 && (flags & kSelWindow6) != 0;
  const bool use10 = (flags & kSelWindow10) != 0;
  const bool use24 = use10 && (flags & kSelWindow24) != 0;
  const uint32_t w6 =
      rolled(m.window6_hash, m.window6_ring, m.window6_index, hash_out_table6, kHash6Multiplier);
  const uint32_t w10 = rolled(m.window10_hash, m.window10_ring, m.window10_index, hash_out_table10,
                              kHash10Multiplier);
  const uint32_t w24 = rolled(m.window24_hash, m.window24_ring, m.window24_index, hash_out_table24,
                              kHash24Multiplier);
  for (uint32_t d = 0; d < (1u << kLeft); ++d) {
    const uint32_t bytes = bytes0 | d;
    prefetch_line(m.order2_table + ((bytes << 8) & 0xFFFF00u));
    request(slot_hash(order3_key_of(bytes)));
    if (use4) request(slot_hash(bytes));
    if (use6) request(window_hash_mix(w6 + d * kHash6Multiplier));
    if (use10) request(window_hash_mix(w10 + d * kHash10Multiplier));
    if (use24) request(window_hash_mix(w24 + d * kHash24Multiplier));
  }
}

// The byte end: the byte in s.partial_byte is complete. Pushes it to the
// match model, makes the selection for the next byte, moves every context to
// the slot of its new key and starts the next byte at its first bit. Every
// bucket is requested before the match model's byte update and the claims,
// which read them.
PX_FORCE_INLINE void byte_end(CmModel& m, CmBitState& s) {
  const uint32_t c = s.partial_byte - 256u;
  m.match_model.push_byte(c);
  const uint32_t bytes = (s.last_bytes << 8) | c;
  ByteEndKeys keys;
  keys.order3 = start_direct_rows(m, s, c, bytes);
  const uint32_t w6 = roll_window(m.window6_hash, m.window6_ring, m.window6_index, c,
                                  hash_out_table6, kHash6Multiplier);
  m.window6_hash = w6;
  s.window6_key = w6;
  const uint32_t flags = select_models(s);
  request_window_buckets(m, s, flags, bytes, w6, keys);
  word_step(m, s, flags, c, keys);
  start_next_byte(m, s, keys.use10, c, bytes);
  m.match_model.update_byte();
  claim_first_nibble_slots(m, s, keys);
}

// Moves hashed context k to the bucket of its second-nibble slot for the
// check byte `key`, and requests the bucket: the buckets depend only on the
// first-nibble positions, so all of them are requested before the first is
// read.
PX_FORCE_INLINE void to_second_nibble_bucket(CmBitState& s, uint8_t* table, uint32_t k,
                                             uint32_t key) {
  const uint32_t b = second_nibble_bucket(s.slot_pos[k], key & 0xFFu);
  s.slot_pos[k] = b;
  prefetch_line(table + b);
}

// Claims the slot of hashed context k, now at the start of its bucket, for
// the check byte `key`.
PX_FORCE_INLINE void claim_second_nibble_slot(CmBitState& s, uint8_t* table, uint32_t k,
                                              uint32_t key) {
  const uint32_t b = s.slot_pos[k];
  s.slot_pos[k] = b + 4 + claim(table + b, key & 0xFFu);
}

// The nibble step, after the fourth bit of a byte: every context moves to
// its second-nibble slot.
PX_FORCE_INLINE void nibble_step(CmModel& m, CmBitState& s) {
  using K = CmModel;
  const uint32_t p = s.partial_byte;
  const uint32_t n = p - 16;
  const uint32_t second = K::kSlotStates + K::kSlotStates * n;
  const uint32_t flags = s.selection_flags;
  uint8_t* const table = m.hash_table;
  const uint32_t bytes = s.last_bytes;
  const uint32_t o2 = s.order2_row + second;
  s.slot_pos[K::kOrder1] = 256 * (bytes & 0xFFu) + second;
  s.slot_pos[K::kOrder2] = o2;
  prefetch_line(m.order2_table + o2);

  const bool use4 = (flags & kSelOrder4) != 0;
  const bool use6 = use4 && (flags & kSelWindow6) != 0;
  const bool use_word = (flags & kSelWord) != 0;
  const uint32_t wv = s.word_value;
  const bool hashed_word = use_word && wv > K::kLargestShortWord;
  const bool use10 = (flags & kSelWindow10) != 0;
  const bool use24 = use10 && (flags & kSelWindow24) != 0;

  // Each hashed context in use moves to the bucket of its second-nibble slot.
  to_second_nibble_bucket(s, table, K::kOrder3, s.order3_key ^ p);
  if (use4) {
    to_second_nibble_bucket(s, table, K::kOrder4, s.order4_key ^ p);
    if (use6) to_second_nibble_bucket(s, table, K::kWindow6, s.window6_key ^ p);
  }
  if (hashed_word) to_second_nibble_bucket(s, table, K::kWord, wv ^ p);
  if (use10) {
    to_second_nibble_bucket(s, table, K::kWindow10, s.window10_key ^ p);
    if (use24) to_second_nibble_bucket(s, table, K::kWindow24, s.window24_key ^ p);
  } else {
    s.sparse_cursor = (bytes & 0xFF00u) + second;
  }
  if (use_word && !hashed_word) {
    s.slot_base[K::kWord] = m.word_table;
    s.slot_pos[K::kWord] = word_slot_offset(K::kWordSlots * wv + 1 + n);
  }

  // Lookups in the fixed order: order 3, order 4, window 6, word, window 10,
  // window 24.
  claim_second_nibble_slot(s, table, K::kOrder3, s.order3_key ^ p);
  if (use4) {
    claim_second_nibble_slot(s, table, K::kOrder4, s.order4_key ^ p);
    if (use6) claim_second_nibble_slot(s, table, K::kWindow6, s.window6_key ^ p);
  }
  if (hashed_word) claim_second_nibble_slot(s, table, K::kWord, wv ^ p);
  if (use10) {
    claim_second_nibble_slot(s, table, K::kWindow10, s.window10_key ^ p);
    if (use24) claim_second_nibble_slot(s, table, K::kWindow24, s.window24_key ^ p);
  }
}

}  // namespace cm_steps

}  // namespace px
