// The context-mixing codec: one adaptive model that predicts every bit of
// the blocks decoded under a method record of method 7.
//
// Per bit, in `CmModel::update`: the mixer learns from the bit just coded,
// every context that predicted it learns, the contexts move to the node of
// the next bit (new contexts at a byte end, second-nibble slots after the
// fourth bit), twelve inputs are built, mixed with a weight set chosen by the
// expected match length, the number of confident contexts and the word
// state, refined by an interpolating table (APM) and a final two-weight
// mixer, and the result is the probability of the next bit.
//
// The per-bit code is written once: `code_block` takes the arithmetic coder
// as a template parameter, so the program runs it with `BinaryDecoder` and
// the test suite with its encoder.
//
// Context positions are kept as offsets into their tables (`slot_base` +
// `slot_pos`), never as pointers: positions of switched-off contexts keep
// moving with the bits and are only read again after a lookup has set them.
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/cm/cm_codec.h"
#include "codecs/cm/cm_tables.h"
#include "codecs/cm/counter_map.h"
#include "codecs/cm/match_model.h"
#include "codecs/cm/mixer.h"
#include "codecs/cm/zeroed_buffer.h"
#include "modelling/counter_tables.h"
#include "modelling/stretch_squash.h"

namespace px {

struct FinalMixerCell {
  int32_t bias_weight = 0;          // weight of the constant input 512
  int32_t input_weight = 0x800000;  // weight of the stretched probability
};

// Bucket hashes of context keys.
inline uint32_t slot_hash(uint32_t key) { return key * 0x0200A007u ^ (key >> 11); }
inline uint32_t window_hash_mix(uint32_t h) { return h ^ ((h >> 11) | (h << 21)); }
// Order-3 key of a history whose newest byte is its low byte.
inline uint32_t order3_key_of(uint32_t history) {
  return (history << 8) ^ (history & 0xFFu) ^ 0xFFFFFF00u;
}

// Slot for byte x in the bucket (x | 1) buckets after the one holding the
// first-nibble slot at offset `slot` of `hash_table`. Returns the offset of
// its node-0 state.
uint32_t find_second_nibble_slot(uint8_t* hash_table, uint32_t slot, uint32_t x);

// Claims the slot with check value `check` in the 64-byte bucket at
// `bucket`: the first slot whose check byte equals it, else the lowest-
// numbered slot with the smallest node-0 state, cleared. Returns 0..3.
uint32_t claim_slot(uint8_t* bucket, uint32_t check);

struct CmModel {
  static constexpr uint32_t kSpareHashBytes = 16449;
  static constexpr uint32_t kOrder1Bytes = 65536;
  static constexpr uint32_t kOrder2Bytes = 16777216;
  static constexpr uint32_t kWordTableBytes = 5023500;
  static constexpr uint32_t kSparseBytes = 65536;
  static constexpr uint32_t kTopBitsBytes = 131072;
  static constexpr uint32_t kBitHistoryBytes = 131075;
  static constexpr uint32_t kApmRows = 4096;
  static constexpr uint32_t kApmColumns = 13;
  static constexpr uint32_t kApmSize = kApmRows * kApmColumns;  // 53248
  static constexpr uint32_t kFinalCells = 8192;
  static constexpr uint32_t kTopBitsOff = 123;  // top-bits entry used while that input is off
  static constexpr uint32_t kLargestShortWord = 19682;  // "zzz": words up to it use word_table

  // Contexts behind the eight state slots.
  enum Slot : uint32_t { kOrder1, kOrder2, kOrder3, kOrder4, kWindow6, kWindow10, kWindow24, kWord };

  uint8_t* hash_table = nullptr;  // 2^hash_bits + kSpareHashBytes, 64-byte buckets
  uint32_t hash_mask = 0;
  uint8_t* slot_base[8] = {};  // table that each slot currently lies in
  uint32_t slot_pos[8] = {};   // offset of the slot's current state in that table
  uint32_t final_cell_base = 0;
  uint32_t order2_row = 0;
  uint32_t order3_key = 0;
  uint32_t order4_key = 0;
  uint32_t window6_key = 0;
  uint32_t window10_key = 0;
  uint32_t window24_key = 0;
  uint32_t word_value = 0;
  uint32_t top_bits_history = 0;
  uint32_t bit_history = 0;
  uint32_t last_bytes = 0;
  uint32_t probability = 2048;
  uint16_t partial_byte = 1;
  int8_t sparse_input8 = 0;
  uint8_t bit_count = 0;
  uint8_t last_expected_length = 0;
  uint8_t error_history = 0;
  uint8_t word_state = 0;
  uint8_t selection_flags = 0;
  uint8_t error_sum = 0;
  uint8_t sparse_error_average = 0;
  uint8_t order1_error_average = 0;
  uint8_t error_fast = 127;
  uint8_t error_slow = 127;
  uint8_t order1_error_sum = 0;
  uint8_t sparse_error_sum = 0;
  uint8_t slot_states[8] = {};
  uint32_t window24_hash = 0;
  uint8_t window24_ring[24] = {};
  uint8_t window24_index = 0;
  uint32_t window10_hash = 0;
  uint8_t window10_ring[10] = {};
  uint8_t window10_index = 0;
  uint32_t window6_hash = 0;
  uint8_t window6_ring[6] = {};
  uint8_t window6_index = 0;
  uint8_t* sparse_table = nullptr;
  uint32_t sparse_cursor = 0;  // offset into sparse_table
  uint8_t sparse_state = 0;
  CounterMap sparse_counters;
  uint8_t* top_bits_table = nullptr;
  uint32_t top_bits_cursor = 0;  // offset into top_bits_table
  uint8_t top_bits_state = 0;
  CounterMap top_bits_counters;
  uint8_t* bit_history_table = nullptr;
  uint32_t bit_history_cursor = 0;  // offset into bit_history_table
  uint8_t bit_history_value = 128;
  CounterMap counter_maps[8];
  alignas(16) int16_t mixer_inputs[kMixerStride] = {};
  int16_t* mixer_weights = nullptr;  // kMixerWeightSets rows of kMixerStride
  int16_t* current_weights = nullptr;
  MatchModel match_model;
  FinalMixerCell* final_mixer = nullptr;
  uint32_t final_cursor = 0;  // index into final_mixer
  int32_t final_inputs[2] = {0, 0};
  uint32_t final_output = 0;
  uint32_t final_cell_count = kFinalCells;
  uint32_t* apm = nullptr;
  uint32_t apm_cursor = 0;  // index into apm
  uint32_t apm_value = 0;
  uint32_t apm_size = kApmSize;
  uint8_t* order1_table = nullptr;
  uint8_t* order2_table = nullptr;
  uint8_t* word_table = nullptr;

  // Results of the context side for the mixing stages of the same bit.
  uint32_t known_context_count = 0;
  uint32_t refinement_context = 0;
  uint32_t word_term = 0;

  // Codes blocks with the plain per-bit reference step (`update`) instead of
  // the fast per-byte form (cm_kernel.h). Both give the same bits; the tests
  // compare them.
  bool use_reference_path = false;

  ZeroedBuffer hash_memory;
  ZeroedBuffer order2_memory;
  ZeroedBuffer table_memory;  // every other table of the model, one block

  bool allocate(uint32_t hash_bits, uint32_t match_bits);
  // Full reset. Runs once, on freshly allocated (zero-filled) tables, so the
  // tables whose reset value is 0 are not cleared again.
  void reset();
  // Re-initialises the refinement table and the final mixer only.
  void reset_apm();

  // Hashed slot for slot hash h; returns the offset of its node-0 state.
  uint32_t find_slot(uint32_t h);

  // Learns the bit y just coded and leaves in `probability` the probability
  // of a 1 for the next bit.
  void update(uint32_t y);

  // Codes n bytes: a decoder writes them to data, an encoder reads them.
  template <class Coder>
  void code_block(Coder& coder, uint8_t* data, uint32_t n) {
    // The fast form starts at a byte boundary, where every block starts.
    if (!use_reference_path && partial_byte == 1) {
      code_block_fast(coder, data, n);
      return;
    }
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t c = Coder::is_decoder ? 0u : data[i];
      for (int j = 7; j >= 0; --j) update(coder.code_bit_wide(probability, (c >> j) & 1u));
      if constexpr (Coder::is_decoder) data[i] = static_cast<uint8_t>(last_bytes);
    }
  }

  // The same, through the fast per-byte form (defined in cm_kernel.h).
  template <class Coder>
  void code_block_fast(Coder& coder, uint8_t* data, uint32_t n);

  // Decodes exactly unpacked_size bytes to out; bytes past the payload read
  // as 0. False when the stream ran dry (the block's stated size needs far
  // more than its payload); the bytes written so far stay as they are.
  bool decode_block(const uint8_t* payload, uint32_t payload_size, uint8_t* out,
                    uint32_t unpacked_size);

  // Steps of `update`, exposed for tests.
  void learn(uint32_t y);
  void advance(uint32_t y);
  void byte_end();
  void nibble_step();
  void predict(uint32_t y);
  // Refinement table: training of the entry chosen last, then the lookup for
  // mixer output pm in row r. Returns the refined probability pa.
  void train_apm(uint32_t y, uint32_t limit);
  uint32_t lookup_apm(uint32_t pm, uint32_t r);

  uint8_t& slot_state(uint32_t k) { return slot_base[k][slot_pos[k]]; }
};

// Count limit of the refinement entry trained with a bit: 2^(k+5), or
// 2^(k+13) under kSelApmLimit, capped at 255; one less with exactly four
// known contexts.
inline uint32_t apm_count_limit(uint32_t known_contexts, uint32_t flags) {
  const uint32_t exponent = known_contexts + 5 + ((flags & kSelApmLimit) ? 8u : 0u);
  return (exponent >= 8 ? 255u : (1u << exponent)) - (known_contexts == 4 ? 1u : 0u);
}

// The refinement and final-mixing stages of a bit, shared by the per-bit
// reference step and the fast per-byte path (which passes its local copies
// of the fields).
//
// Refinement table: trains the entry chosen last (`value` as read from
// apm[cursor]) with the coded bit. The count moves one step towards the
// limit, or drops to it: min(n + 1, limit); the adaptation leaves the low
// byte alone, so it is replaced.
inline void apm_train(uint32_t* apm, uint32_t cursor, uint32_t value, uint32_t bit, uint32_t limit) {
  const uint32_t n = value & 0xFFu;
  const uint32_t delta = ((bit << 23) - (value >> 9)) * static_cast<uint32_t>(counter_rate_table[n]);
  const uint32_t count = n + 1 < limit ? n + 1 : limit;
  apm[cursor] = ((value & ~0xFFu) + (delta & ~0xFFu)) | count;
}

// Refinement table lookup for mixer output pm in row r: interpolates
// between the two nearest of the row's 13 entries and chooses the nearer
// one for training. Returns the refined probability.
inline uint32_t apm_lookup(const uint32_t* apm, uint32_t pm, uint32_t r, uint32_t& cursor,
                           uint32_t& value) {
  const uint32_t t = 12 * pm;
  const uint32_t j = CmModel::kApmColumns * r + (t >> 12);
  const uint32_t f = t & 0xFFFu;
  const uint32_t pa = ((4096 - f) * (apm[j] >> 12) + f * (apm[j + 1] >> 12)) >> 20;
  cursor = j + ((t >> 11) & 1u);
  value = apm[cursor];
  return pa;
}

// Final mixer: learns the coded bit in the cell used last (`cursor`, with
// its two inputs and output), then mixes the stretched refined probability
// p1 in cell `next`. Returns the probability of a 1 for the next bit.
inline uint32_t final_mix(FinalMixerCell* cells, uint32_t& cursor, int32_t& input0, int32_t& input1,
                          uint32_t& output, uint32_t next, uint32_t p1, uint32_t bit) {
  FinalMixerCell& old_cell = cells[cursor];
  const int32_t e = (static_cast<int32_t>(bit * 4096) - static_cast<int32_t>(output)) >> 4;
  // The weights wrap as 32-bit values; the products are formed unsigned.
  old_cell.bias_weight = static_cast<int32_t>(static_cast<uint32_t>(old_cell.bias_weight) +
                                              static_cast<uint32_t>(input0) * static_cast<uint32_t>(e));
  old_cell.input_weight = static_cast<int32_t>(static_cast<uint32_t>(old_cell.input_weight) +
                                               static_cast<uint32_t>(input1) * static_cast<uint32_t>(e));
  const int32_t x = 2 * static_cast<int32_t>(stretch_table[p1]) - 4096;
  input0 = 512;
  input1 = x;
  cursor = next;
  const FinalMixerCell& cell = cells[next];
  int32_t o = (((cell.bias_weight >> 16) * 512 + (cell.input_weight >> 16) * x + 128) >> 8) + 2048;
  if (o < 0) o = 0;
  if (o > 4095) o = 4095;
  output = squash_table[o];
  uint32_t p = (p1 + 3 * output + 2) >> 2;
  if (p <= 2047) ++p;
  return p;
}

}  // namespace px

#include "codecs/cm/cm_kernel.h"
