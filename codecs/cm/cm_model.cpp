#include "codecs/cm/cm_model.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "codecs/cm/cm_kernel.h"
#include "modelling/binary_decoder.h"
#include "modelling/counter_tables.h"
#include "modelling/stretch_squash.h"

namespace px {

namespace {

constexpr uint32_t kSlotBytes = CmModel::kSlotStates;  // states per nibble slot in a direct row

inline uint64_t round_up64(uint64_t n) { return (n + 63) & ~uint64_t{63}; }

// Slot number (17 per word) to the offset of its node-0 state in word_table.
inline uint32_t word_slot_offset(uint32_t slot) { return CmModel::kWordRowBytes * (slot >> 2) + (slot & 3); }

inline uint8_t next_state(uint8_t state, uint32_t bit) { return bit_history_next_state[state][bit]; }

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
// Kept out of line: most claims find their slot.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
uint32_t replace_slot(uint8_t* bucket, uint32_t check) {
  // Smallest of (state << 2 | slot): the smallest state, and of equal states
  // the lowest slot.
  uint32_t best = uint32_t{bucket[4]} << 2;
  for (uint32_t i = 1; i < 4; ++i) {
    const uint32_t v = (uint32_t{bucket[4 + i]} << 2) | i;
    best = v < best ? v : best;
  }
  const uint32_t victim = best & 3u;
  if constexpr (std::endian::native == std::endian::little) {
    // Every fourth byte of the bucket from byte `victim` on, eight bytes at a
    // time: the check byte, cleared here too, is written right after.
    const uint64_t keep = ~(uint64_t{0x000000FF000000FFu} << (8 * victim));
    auto clear = [&](uint32_t at) {
      uint64_t w;
      std::memcpy(&w, bucket + at, 8);
      w &= keep;
      std::memcpy(bucket + at, &w, 8);
    };
    // Written out: the compiler turns the eight steps into a few vector ones.
    clear(0);
    clear(8);
    clear(16);
    clear(24);
    clear(32);
    clear(40);
    clear(48);
    clear(56);
  } else {
    for (uint32_t k = 0; k < 15; ++k) bucket[4 + victim + 4 * k] = 0;
  }
  bucket[victim] = static_cast<uint8_t>(check);
  return victim;
}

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

}  // namespace

uint32_t claim_slot(uint8_t* bucket, uint32_t check) { return claim(bucket, check); }

uint32_t find_second_nibble_slot(uint8_t* hash_table, uint32_t slot, uint32_t x) {
  const uint32_t bucket = second_nibble_bucket(slot, x);
  return bucket + 4 + claim(hash_table + bucket, x);
}

uint32_t CmModel::find_slot(uint32_t h) {
  const uint32_t bucket = (h << 6) & hash_mask;
  return bucket + 4 + claim(hash_table + bucket, h >> 24);
}

bool CmModel::allocate(uint32_t hash_bits, uint32_t match_bits) {
  const uint32_t hb = hash_bits & 31u;
  hash_mask = static_cast<uint32_t>((uint64_t{1} << hb) - 1);
  if (!hash_memory.allocate((uint64_t{1} << hb) + kSpareHashBytes, 64)) return false;
  hash_table = hash_memory.data();
  if (!order2_memory.allocate(kOrder2Bytes, 64)) return false;
  order2_table = order2_memory.data();

  // Every other table in one block, each at a 64-byte boundary.
  const uint64_t map_bytes = 256 * 4;
  uint64_t offsets[10];
  const uint64_t sizes[10] = {kOrder1Bytes,        kWordTableBytes,
                              kSparseBytes,        kTopBitsBytes,
                              kBitHistoryBytes,    uint64_t{kApmSize} * 4,
                              uint64_t{kFinalCells} * sizeof(FinalMixerCell),
                              uint64_t{kMixerWeightSets} * kMixerStride * 2,
                              8 * map_bytes,       2 * map_bytes};
  uint64_t total = 0;
  for (int i = 0; i < 10; ++i) {
    offsets[i] = total;
    total += round_up64(sizes[i]);
  }
  if (!table_memory.allocate(total, 64)) return false;
  uint8_t* at = table_memory.data();
  order1_table = at + offsets[0];
  word_table = at + offsets[1];
  sparse_table = at + offsets[2];
  top_bits_table = at + offsets[3];
  bit_history_table = at + offsets[4];
  apm = reinterpret_cast<uint32_t*>(at + offsets[5]);
  final_mixer = reinterpret_cast<FinalMixerCell*>(at + offsets[6]);
  mixer_weights = reinterpret_cast<int16_t*>(at + offsets[7]);
  for (uint32_t k = 0; k < 8; ++k) {
    counter_maps[k].counters = reinterpret_cast<uint32_t*>(at + offsets[8] + k * map_bytes);
    counter_maps[k].size = 256;
  }
  sparse_counters.counters = reinterpret_cast<uint32_t*>(at + offsets[9]);
  sparse_counters.size = 256;
  top_bits_counters.counters = reinterpret_cast<uint32_t*>(at + offsets[9] + map_bytes);
  top_bits_counters.size = 256;

  return match_model.allocate(static_cast<uint32_t>(uint64_t{1} << (match_bits & 31u)));
}

void CmModel::reset() {
  slot_base[kOrder1] = order1_table;
  slot_base[kOrder2] = order2_table;
  for (uint32_t k = kOrder3; k <= kWord; ++k) slot_base[k] = hash_table;
  for (uint32_t& p : slot_pos) p = 0;

  for (CounterMap& m : counter_maps) m.reset();
  std::memset(sparse_table, 0, kSparseBytes);
  sparse_cursor = 0;
  sparse_state = 0;
  sparse_counters.reset();
  std::memset(top_bits_table, 0, kTopBitsBytes);
  top_bits_cursor = 0;
  top_bits_state = 0;
  top_bits_counters.reset();

  std::memset(bit_history_table, 128, kBitHistoryUsed);
  bit_history_cursor = 0;
  bit_history_value = 128;

  reset_apm();

  error_fast = error_slow = 127;
  window24_hash = window10_hash = window6_hash = 0;
  std::memset(window24_ring, 0, sizeof window24_ring);
  std::memset(window10_ring, 0, sizeof window10_ring);
  std::memset(window6_ring, 0, sizeof window6_ring);
  window24_index = window10_index = window6_index = 0;

  match_model.reset();

  // order1/order2/word/hash tables: zero-filled by the allocator.
  std::memset(slot_states, 0, sizeof slot_states);
  std::memset(order1_table, 0, kOrder1Bytes);

  final_cell_base = order2_row = order3_key = order4_key = 0;
  window6_key = window10_key = window24_key = 0;
  word_value = top_bits_history = bit_history = last_bytes = 0;
  probability = 2048;
  partial_byte = 1;
  sparse_input8 = 0;
  bit_count = last_expected_length = error_history = word_state = 0;
  selection_flags = error_sum = 0;
  sparse_error_average = order1_error_average = 0;
  order1_error_sum = sparse_error_sum = 0;
  std::memset(mixer_inputs, 0, sizeof mixer_inputs);
  std::memset(mixer_weights, 0, size_t{kMixerWeightSets} * kMixerStride * 2);
  current_weights = mixer_weights;
  known_context_count = refinement_context = word_term = 0;
}

void CmModel::reset_apm() {
  for (uint32_t k = 0; k < kApmColumns; ++k)
    apm[k] = (uint32_t{squash_table[157 + 315 * k]} << 20) | 8u;
  for (uint32_t i = kApmColumns; i < kApmSize; ++i) apm[i] = apm[i % kApmColumns];
  apm_cursor = 0;
  apm_value = apm[0];
  final_inputs[0] = final_inputs[1] = 0;
  final_output = 0;
  final_cursor = 0;
  for (uint32_t i = 0; i < kFinalCells; ++i) final_mixer[i] = FinalMixerCell{};
}

void CmModel::learn(uint32_t y) {
  const uint32_t a = magnitude(coding_error(y, probability));
  error_history = static_cast<uint8_t>(next_error_history(error_history, a));
  error_sum = static_cast<uint8_t>(next_error_sum(error_sum, a));
  bit_history = next_bit_history(bit_history, y);

  const uint32_t flags = selection_flags;
  auto learn_slot = [&](uint32_t k) {
    counter_maps[k].update(y, kSlotLimit[k]);
    slot_state(k) = next_state(slot_states[k], y);
  };
  learn_slot(kOrder1);
  learn_slot(kOrder2);
  learn_slot(kOrder3);
  if (flags & kSelOrder4) {
    learn_slot(kOrder4);
    if (flags & kSelWindow6) learn_slot(kWindow6);
  }
  if (flags & kSelWord) learn_slot(kWord);
  if (flags & kSelWindow10) {
    learn_slot(kWindow10);
    if (flags & kSelWindow24) learn_slot(kWindow24);
  } else {
    order1_error_sum = static_cast<uint8_t>(next_input_error_sum(order1_error_sum, y, mixer_inputs[0] >> 4));
    sparse_error_sum = static_cast<uint8_t>(next_input_error_sum(sparse_error_sum, y, sparse_input8));
    sparse_table[sparse_cursor] = next_state(sparse_state, y);
    sparse_counters.update(y, 255);
    top_bits_table[top_bits_cursor] = next_state(top_bits_state, y);
    top_bits_counters.update(y, 255);
    if (flags & kSelBitHistory) {
      const uint32_t v = bit_history_value;
      bit_history_table[bit_history_cursor] = update_counter8(v, y, 16, 5);
    }
  }
}

void CmModel::advance(uint32_t y) {
  partial_byte = static_cast<uint16_t>(2 * partial_byte + y);
  if (partial_byte > 255) {
    byte_end();
    return;
  }
  ++bit_count;
  if (bit_count == 4) {
    nibble_step();
    return;
  }
  const uint32_t step = node_step(y, bit_count);
  sparse_cursor += step;
  slot_pos[kOrder1] += step;
  slot_pos[kOrder2] += step;
  for (uint32_t k = kOrder3; k <= kWord; ++k) slot_pos[k] += 4 * step;
}

void CmModel::byte_end() {
  const uint32_t c = partial_byte - 256u;
  match_model.push_byte(c);

  // The hash table and the new keys are kept in locals: the slot claims
  // write through a byte pointer, which would otherwise make every member
  // be read again after each of them.
  uint8_t* const table = hash_table;
  const uint32_t mask = hash_mask;
  const uint32_t bytes = (last_bytes << 8) | c;
  const uint32_t row2 = (bytes << 8) & 0xFFFF00u;
  const uint32_t key3 = order3_key_of(bytes);
  final_cell_base = 32 * c;
  slot_base[kOrder1] = order1_table;
  slot_pos[kOrder1] = 256 * c;
  last_bytes = bytes;
  order4_key = bytes;
  order2_row = row2;
  order3_key = key3;
  slot_pos[kOrder2] = row2;
  // The whole 256-byte row: the second nibble's states lie in one of its
  // later lines.
  const uint8_t* const row = order2_table + row2;
  for (uint32_t line = 0; line < 256; line += 64) prefetch_line(row + line);
  const uint32_t h3 = slot_hash(key3);
  const uint32_t b3 = (h3 << 6) & mask;
  prefetch_line(table + b3);

  const uint32_t w6 = roll_window(window6_hash, window6_ring, window6_index, c, hash_out_table6,
                                  kHash6Multiplier);
  window6_hash = w6;
  window6_key = w6;

  // Model selection. Everything below tests `flags`, the selection as made
  // here; the word step may clear kSelWord in `selection_flags`, which then
  // governs the bits of the byte now starting (and its nibble step), but not
  // the rest of this byte end.
  uint32_t flags = selection_flags;
  if (last_expected_length <= 31) {
    const uint32_t k = error_sum < 128 ? error_sum : 127u;
    const uint32_t m = k + 3u * error_fast;
    const uint32_t fast = m >> 2;
    const uint32_t n = fast + 3u * error_slow + 2;
    error_fast = static_cast<uint8_t>(fast);
    error_slow = static_cast<uint8_t>(n >> 2);
    flags = model_select_flags[((m >> 5) << 4) + (n >> 5)];
    selection_flags = static_cast<uint8_t>(flags);
  }
  error_sum = 0;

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
  const uint32_t w10 = roll_window(window10_hash, window10_ring, window10_index, c,
                                   hash_out_table10, kHash10Multiplier);
  const uint32_t w24 = roll_window(window24_hash, window24_ring, window24_index, c,
                                   hash_out_table24, kHash24Multiplier);
  window10_hash = w10;
  window24_hash = w24;
  uint32_t h10 = 0, h24 = 0, b10 = 0, b24 = 0;
  if (use10) {
    window10_key = w10;
    h10 = window_hash_mix(w10);
    b10 = (h10 << 6) & mask;
    prefetch_line(table + b10);
    if (use24) {
      window24_key = w24;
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
      } else if (c >= 128 && match_model.word_gap_average <= 19) {
        v = c;
        word_byte = true;
      }
    }
    uint32_t value = 0, state = 0, pos = 0;
    if (word_byte) {
      const uint32_t ws = word_state;
      value = 27 * word_value + v;
      state = ((ws | ((ws == 0 && v >= 128) ? 1u : 0u)) + 2) & 0xFFu;
      if (state >= 128) selection_flags = static_cast<uint8_t>(flags & ~uint32_t{kSelWord});
      if (value > kLargestShortWord) {
        hashed_word = true;
        hw = slot_hash(value);
        bw = (hw << 6) & mask;
        prefetch_line(table + bw);
      } else {
        pos = word_slot_offset(kWordSlots * value);
        // The word's 17 slots span about 300 bytes.
        const uint8_t* const at = word_table + pos;
        for (uint32_t off = 0; off < 320; off += 64) prefetch_line(at + off);
      }
    }
    word_value = value;
    word_state = static_cast<uint8_t>(state);
    if (!hashed_word) {
      slot_base[kWord] = word_table;
      slot_pos[kWord] = pos;
    }
  }

  top_bits_history = (c & 0xE0u) + ((top_bits_history << 3) & 0x1FFF8u);

  if (!use10) {
    sparse_cursor = bytes & 0xFF00u;
    order1_error_average = static_cast<uint8_t>((15u * order1_error_average + order1_error_sum + 8) >> 4);
    sparse_error_average = static_cast<uint8_t>((15u * sparse_error_average + sparse_error_sum + 8) >> 4);
    order1_error_sum = sparse_error_sum = 0;
  }
  slot_base[kWindow10] = slot_base[kWindow24] = order1_table;
  slot_pos[kWindow10] = slot_pos[kWindow24] = 0;
  partial_byte = 1;
  bit_count = 0;

  match_model.update_byte();

  // Slot lookups, in this order (a later one may take over a slot that an
  // earlier one returned).
  slot_pos[kOrder3] = b3 + 4 + claim(table + b3, h3 >> 24);
  if (use4) {
    slot_pos[kOrder4] = b4 + 4 + claim(table + b4, h4 >> 24);
    if (use6) slot_pos[kWindow6] = b6 + 4 + claim(table + b6, h6 >> 24);
  }
  if (hashed_word) {
    slot_base[kWord] = table;
    slot_pos[kWord] = bw + 4 + claim(table + bw, hw >> 24);
  }
  if (use10) {
    slot_base[kWindow10] = table;
    slot_pos[kWindow10] = b10 + 4 + claim(table + b10, h10 >> 24);
    if (use24) {
      slot_base[kWindow24] = table;
      slot_pos[kWindow24] = b24 + 4 + claim(table + b24, h24 >> 24);
    }
  }
}

void CmModel::nibble_step() {
  const uint32_t p = partial_byte;
  const uint32_t n = p - 16;
  const uint32_t second = kSlotBytes + kSlotBytes * n;
  const uint32_t flags = selection_flags;
  uint8_t* const table = hash_table;
  const uint32_t bytes = last_bytes;
  const uint32_t o2 = order2_row + second;
  slot_pos[kOrder1] = 256 * (bytes & 0xFFu) + second;
  slot_pos[kOrder2] = o2;
  prefetch_line(order2_table + o2);

  const bool use4 = (flags & kSelOrder4) != 0;
  const bool use6 = use4 && (flags & kSelWindow6) != 0;
  const bool use_word = (flags & kSelWord) != 0;
  const uint32_t wv = word_value;
  const bool hashed_word = use_word && wv > kLargestShortWord;
  const bool use10 = (flags & kSelWindow10) != 0;
  const bool use24 = use10 && (flags & kSelWindow24) != 0;

  // Each context in use moves to the bucket of its second-nibble slot; the
  // buckets depend only on the first-nibble positions, so all of them are
  // requested before the first is read.
  auto to_bucket = [&](uint32_t k, uint32_t key) {
    const uint32_t b = second_nibble_bucket(slot_pos[k], key & 0xFFu);
    slot_pos[k] = b;
    prefetch_line(table + b);
  };
  to_bucket(kOrder3, order3_key ^ p);
  if (use4) {
    to_bucket(kOrder4, order4_key ^ p);
    if (use6) to_bucket(kWindow6, window6_key ^ p);
  }
  if (hashed_word) to_bucket(kWord, wv ^ p);
  if (use10) {
    to_bucket(kWindow10, window10_key ^ p);
    if (use24) to_bucket(kWindow24, window24_key ^ p);
  } else {
    sparse_cursor = (bytes & 0xFF00u) + second;
  }
  if (use_word && !hashed_word) {
    slot_base[kWord] = word_table;
    slot_pos[kWord] = word_slot_offset(kWordSlots * wv + 1 + n);
  }

  // Lookups in the fixed order: order 3, order 4, window 6, word, window 10,
  // window 24.
  auto lookup = [&](uint32_t k, uint32_t key) {
    const uint32_t b = slot_pos[k];
    slot_pos[k] = b + 4 + claim(table + b, key & 0xFFu);
  };
  lookup(kOrder3, order3_key ^ p);
  if (use4) {
    lookup(kOrder4, order4_key ^ p);
    if (use6) lookup(kWindow6, window6_key ^ p);
  }
  if (hashed_word) lookup(kWord, wv ^ p);
  if (use10) {
    lookup(kWindow10, window10_key ^ p);
    if (use24) lookup(kWindow24, window24_key ^ p);
  }
}

void CmModel::predict(uint32_t y) {
  const uint32_t len =
      match_model.predict_bit(partial_byte, y, 8u - bit_count, mixer_inputs + 8);
  // Returns 1 when the context has been seen (its state is not 0). The
  // known-context count runs along the chain of contexts while each one is
  // known; counted without branches, as the states change with every bit.
  auto read_slot = [&](uint32_t k) {
    const uint8_t s = slot_state(k);
    slot_states[k] = s;
    mixer_inputs[kSlotInput[k]] = static_cast<int16_t>(counter_maps[k].select(s));
    return s != 0 ? 1u : 0u;
  };
  read_slot(kOrder1);
  const uint32_t s1 = read_slot(kOrder2);
  uint32_t chain = s1 & read_slot(kOrder3);
  mixer_inputs[3] = mixer_inputs[4] = mixer_inputs[5] = mixer_inputs[6] = 0;
  uint32_t known = s1 + chain;
  const uint32_t flags = selection_flags;
  if (flags & kSelOrder4) {
    chain &= read_slot(kOrder4);
    known += chain;
    if (flags & kSelWindow6) {
      chain &= read_slot(kWindow6);
      known += chain;
    }
  }
  slot_states[kWindow10] = slot_states[kWord] = 0;
  if (flags & kSelWord) read_slot(kWord);
  if (flags & kSelWindow10) {
    chain &= read_slot(kWindow10);
    known += chain;
    if (flags & kSelWindow24) {
      chain &= read_slot(kWindow24);
      known += chain;
    }
  } else {
    if (flags & kSelBitHistory) {
      bit_history_cursor = bit_history;
      bit_history_value = bit_history_table[bit_history];
      mixer_inputs[4] = bit_history_input(bit_history_value);
    }
    sparse_state = sparse_table[sparse_cursor];
    sparse_counters.select(sparse_state);
    const int32_t sparse = counter_input(sparse_counters.value);
    sparse_input8 = static_cast<int8_t>(sparse >> 4);
    const bool off = sparse_input_off(known, len, order1_error_average, sparse_error_average);
    mixer_inputs[7] = static_cast<int16_t>(off ? 0 : sparse);
    if (top_bits_input_off(bit_count, known)) {
      top_bits_cursor = kTopBitsOff;
      top_bits_state = top_bits_table[kTopBitsOff];
      top_bits_counters.select(top_bits_state);
    } else {
      top_bits_cursor = partial_byte ^ top_bits_history;
      top_bits_state = top_bits_table[top_bits_cursor];
      mixer_inputs[6] = static_cast<int16_t>(top_bits_counters.select(top_bits_state));
    }
  }
  last_expected_length = static_cast<uint8_t>(len);
  known_context_count = known;
  refinement_context = refinement_row(error_history, partial_byte, known);
  word_term = word_term_of(slot_states[kWord], word_level_of(word_state));
}

void CmModel::train_apm(uint32_t y, uint32_t limit) { apm_train(apm, apm_cursor, apm_value, y, limit); }

uint32_t CmModel::lookup_apm(uint32_t pm, uint32_t r) {
  return apm_lookup(apm, pm, r, apm_cursor, apm_value);
}

// The whole per-bit step is compiled as one function (flatten), the steps
// stay callable on their own for the tests.
#if defined(__GNUC__)
__attribute__((flatten))
#endif
void CmModel::update(uint32_t y) {
  mixer_train_plain(current_weights, mixer_inputs, coding_error(y, probability));

  learn(y);
  advance(y);
  // The refinement row (either half, by the known-context count still to
  // come) and the final cell of the next bit are fixed now; request them
  // while the contexts are read and mixed.
  {
    const uint32_t row = refinement_row(error_history, partial_byte, 0);
    prefetch_line(apm + kApmColumns * row);
    prefetch_line(apm + kApmColumns * (row + 2048));
    prefetch_line(final_mixer + final_cell_of(final_cell_base, bit_count, error_history, 0));
  }
  predict(y);

  const uint32_t k = known_context_count;
  const uint32_t len = last_expected_length;
  current_weights = mixer_weights + weight_set_of(len, k, word_term) * kMixerStride;
  const uint32_t pm = mixer_probability(mixer_dot_plain(current_weights, mixer_inputs));

  train_apm(y, apm_count_limit(k, selection_flags));
  const uint32_t pa = lookup_apm(pm, refinement_context);
  const uint32_t p1 = refined_probability(pm, pa);

  // Final mixer: learn, then mix the stretched refined probability in the
  // cell of (previous byte, bit position, last error large, last bit).
  probability = final_mix(final_mixer, final_cursor, final_inputs[0], final_inputs[1], final_output,
                          final_cell_of(final_cell_base, bit_count, error_history, y), p1, y);
}

// Decoded in chunks, each checked for a stream that ran dry: the model's
// state does not depend on where a block is cut into calls of code_block, so
// the chunks cost nothing but the check, and a block that states a huge size
// over a short payload fails within one chunk of its payload's end.
inline constexpr uint32_t cm_dry_check_bytes = 65536;

bool CmModel::decode_block(const uint8_t* payload, uint32_t payload_size, uint8_t* out,
                           uint32_t unpacked_size) {
  BinaryDecoder decoder;
  decoder.init(payload, payload + payload_size);
  for (uint32_t done = 0; done < unpacked_size;) {
    const uint32_t n = std::min(unpacked_size - done, cm_dry_check_bytes);
    code_block(decoder, out + done, n);
    done += n;
    if (decoder.ran_dry()) return false;
  }
  return true;
}

void reset_cm_refinement(CmModel& model) { model.reset_apm(); }

Status decode_cm_block(CmModel& model, ByteView payload, uint8_t* out, uint32_t unpacked_size) {
  return model.decode_block(payload.data(), static_cast<uint32_t>(payload.size()), out,
                            unpacked_size)
             ? Status::ok
             : Status::truncated;
}

void CmModelDeleter::operator()(CmModel* model) const noexcept { delete model; }

CmModelPtr create_cm_model(uint32_t hash_bits, uint32_t match_bits, uint32_t match_history_size) {
  if (match_history_size < 2) return nullptr;
  CmModelPtr model(new (std::nothrow) CmModel);
  if (!model) return nullptr;
  if (!model->allocate(hash_bits, match_bits)) return nullptr;
  if (!model->match_model.allocate_history(match_history_size)) return nullptr;
  model->reset();
  return model;
}

}  // namespace px
