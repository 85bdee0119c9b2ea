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

// The byte end: the byte in s.partial_byte is complete. Pushes it to the
// match model, makes the selection for the next byte, moves every context to
// the slot of its new key and starts the next byte at its first bit.
PX_FORCE_INLINE void byte_end(CmModel& m, CmBitState& s) {
  using K = CmModel;
  const uint32_t c = s.partial_byte - 256u;
  m.match_model.push_byte(c);

  // The tables and the new keys are kept in locals: the slot claims write
  // through a byte pointer, which would otherwise make them be read again
  // after each of them.
  uint8_t* const table = m.hash_table;
  uint8_t* const order1_table = m.order1_table;
  uint8_t* const word_table = m.word_table;
  const uint32_t mask = m.hash_mask;
  const uint32_t bytes = (s.last_bytes << 8) | c;
  const uint32_t row2 = (bytes << 8) & 0xFFFF00u;
  const uint32_t key3 = order3_key_of(bytes);
  s.final_cell_base = 32 * c;
  s.slot_base[K::kOrder1] = order1_table;
  s.slot_pos[K::kOrder1] = 256 * c;
  s.last_bytes = bytes;
  s.order4_key = bytes;
  s.order2_row = row2;
  s.order3_key = key3;
  s.slot_pos[K::kOrder2] = row2;
  // The whole 256-byte row: the second nibble's states lie in one of its
  // later lines.
  const uint8_t* const row = m.order2_table + row2;
  for (uint32_t line = 0; line < 256; line += 64) prefetch_line(row + line);
  const uint32_t h3 = slot_hash(key3);
  const uint32_t b3 = (h3 << 6) & mask;
  prefetch_line(table + b3);

  const uint32_t w6 = roll_window(m.window6_hash, m.window6_ring, m.window6_index, c,
                                  hash_out_table6, kHash6Multiplier);
  m.window6_hash = w6;
  s.window6_key = w6;

  // Model selection. Everything below tests `flags`, the selection as made
  // here; the word step may clear kSelWord in `selection_flags`, which then
  // governs the bits of the byte now starting (and its nibble step), but not
  // the rest of this byte end.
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

  const bool use4 = (flags & kSelOrder4) != 0;
  const bool use6 = use4 && (flags & kSelWindow6) != 0;
  const bool use10 = (flags & kSelWindow10) != 0;
  const bool use24 = use10 && (flags & kSelWindow24) != 0;
  uint32_t h4 = 0, h6 = 0, b4 = 0, b6 = 0;
  if (use4) {
    h4 = slot_hash(bytes);
    b4 = (h4 << 6) & mask;
    prefetch_line(table + b4);
    if (use6) {
      h6 = window_hash_mix(w6);
      b6 = (h6 << 6) & mask;
      prefetch_line(table + b6);
    }
  }
  const uint32_t w10 = roll_window(m.window10_hash, m.window10_ring, m.window10_index, c,
                                   hash_out_table10, kHash10Multiplier);
  const uint32_t w24 = roll_window(m.window24_hash, m.window24_ring, m.window24_index, c,
                                   hash_out_table24, kHash24Multiplier);
  m.window10_hash = w10;
  m.window24_hash = w24;
  uint32_t h10 = 0, h24 = 0, b10 = 0, b24 = 0;
  if (use10) {
    s.window10_key = w10;
    h10 = window_hash_mix(w10);
    b10 = (h10 << 6) & mask;
    prefetch_line(table + b10);
    if (use24) {
      s.window24_key = w24;
      h24 = window_hash_mix(w24);
      b24 = (h24 << 6) & mask;
      prefetch_line(table + b24);
    }
  }

  // Word context: letters (case folded) and, in text with short gaps
  // between spaces, bytes of 128 and more.
  uint32_t hw = 0, bw = 0;
  bool hashed_word = false;
  {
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
        hashed_word = true;
        hw = slot_hash(value);
        bw = (hw << 6) & mask;
        prefetch_line(table + bw);
      } else {
        pos = word_slot_offset(K::kWordSlots * value);
        // The word's 17 slots span about 300 bytes.
        const uint8_t* const at = word_table + pos;
        for (uint32_t off = 0; off < 320; off += 64) prefetch_line(at + off);
      }
    }
    s.word_value = value;
    s.word_state = state;
    if (!hashed_word) {
      s.slot_base[K::kWord] = word_table;
      s.slot_pos[K::kWord] = pos;
    }
  }

  s.top_bits_history = (c & 0xE0u) + ((s.top_bits_history << 3) & 0x1FFF8u);

  if (!use10) {
    s.sparse_cursor = bytes & 0xFF00u;
    s.order1_error_average = (15u * s.order1_error_average + s.order1_error_sum + 8) >> 4;
    s.sparse_error_average = (15u * s.sparse_error_average + s.sparse_error_sum + 8) >> 4;
    s.order1_error_sum = s.sparse_error_sum = 0;
  }
  s.slot_base[K::kWindow10] = s.slot_base[K::kWindow24] = order1_table;
  s.slot_pos[K::kWindow10] = s.slot_pos[K::kWindow24] = 0;
  s.partial_byte = 1;
  s.bit_count = 0;

  m.match_model.update_byte();

  // Slot lookups, in this order (a later one may take over a slot that an
  // earlier one returned).
  s.slot_pos[K::kOrder3] = b3 + 4 + claim(table + b3, h3 >> 24);
  if (use4) {
    s.slot_pos[K::kOrder4] = b4 + 4 + claim(table + b4, h4 >> 24);
    if (use6) s.slot_pos[K::kWindow6] = b6 + 4 + claim(table + b6, h6 >> 24);
  }
  if (hashed_word) {
    s.slot_base[K::kWord] = table;
    s.slot_pos[K::kWord] = bw + 4 + claim(table + bw, hw >> 24);
  }
  if (use10) {
    s.slot_base[K::kWindow10] = table;
    s.slot_pos[K::kWindow10] = b10 + 4 + claim(table + b10, h10 >> 24);
    if (use24) {
      s.slot_base[K::kWindow24] = table;
      s.slot_pos[K::kWindow24] = b24 + 4 + claim(table + b24, h24 >> 24);
    }
  }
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
