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
// This header owns the model: its building (`create_cm_model`, with the
// bytes it asks for), its tables and per-bit state, the plain per-bit
// reference step `update` and its parts, the block entry (`decode_block`,
// `code_block`, where the run's `Kernels` choose between the reference step
// and the fast per-byte form of cm_kernel.h), and the context rules both
// forms call.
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

#include "codecs/cm/cm_tables.h"
#include "codecs/cm/counter_map.h"
#include "codecs/cm/match_model.h"
#include "codecs/cm/mixer.h"
#include "codecs/cm/zeroed_buffer.h"
#include "common/attributes.h"
#include "common/kernel.h"
#include "common/stage.h"
#include "modelling/counter_tables.h"
#include "modelling/stretch_squash.h"

namespace px {

struct CmModel;

// Released by the codec, where the model's type is complete.
struct CmModelDeleter {
  void operator()(CmModel* model) const noexcept;
};
using CmModelPtr = std::unique_ptr<CmModel, CmModelDeleter>;

// Builds a model from a method record's parameters into `model`; hash_bits
// and match_bits are taken modulo 32. `corrupt` for a match history below 2
// bytes (the format needs two), `out_of_memory` when the tables cannot be
// had; `model` is then left empty.
Status create_cm_model(uint32_t hash_bits, uint32_t match_bits, uint32_t match_history_size,
                       CmModelPtr& model);

// The bytes of every table a model built from these parameters allocates
// (computed from the same sizes the allocation uses).
uint64_t cm_model_bytes(uint32_t hash_bits, uint32_t match_bits, uint32_t match_history_size);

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

// The state the per-bit step reads and writes, besides the tables: held by
// the model (as its base), copied into the byte loop by the fast per-byte
// path for as long as it runs, and handed by reference to the byte end and the
// nibble step (cm_steps.h), which both paths share. Small values are held
// as 32-bit words: the fast path keeps them in registers.
struct CmBitState {
  uint8_t* slot_base[8] = {};    // table that each slot currently lies in
  uint32_t slot_pos[8] = {};     // offset of the slot's current state in that table
  uint32_t slot_states[8] = {};  // each slot's state as read at the prediction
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
  uint32_t partial_byte = 1;
  int32_t sparse_input8 = 0;
  uint32_t bit_count = 0;
  uint32_t last_expected_length = 0;
  uint32_t error_history = 0;
  uint32_t word_state = 0;
  uint32_t selection_flags = 0;
  uint32_t error_sum = 0;
  uint32_t sparse_error_average = 0;
  uint32_t order1_error_average = 0;
  uint32_t error_fast = 127;
  uint32_t error_slow = 127;
  uint32_t order1_error_sum = 0;
  uint32_t sparse_error_sum = 0;
  uint32_t sparse_cursor = 0;  // offset into sparse_table
  uint32_t sparse_state = 0;
  uint32_t top_bits_cursor = 0;  // offset into top_bits_table
  uint32_t top_bits_state = 0;
  uint32_t bit_history_cursor = 0;  // offset into bit_history_table
  uint32_t bit_history_value = 128;
  int16_t* current_weights = nullptr;
  uint32_t apm_cursor = 0;  // index into apm
  uint32_t apm_value = 0;
  uint32_t final_cursor = 0;  // index into final_mixer
  int32_t final_inputs[2] = {0, 0};
  uint32_t final_output = 0;

  // Results of the context side for the mixing stages of the same bit.
  uint32_t known_context_count = 0;
  uint32_t refinement_context = 0;
  uint32_t word_term = 0;
};

struct CmModel : CmBitState {
  // Table sizes. Each is the format's figure; where it is larger than what
  // the indexing needs, the need is computed from its parts and checked
  // below the struct.
  //
  // Hashed slots: 64-byte buckets of four slots of 15 states. A
  // second-nibble bucket lies up to 255 buckets past its first-nibble one,
  // which may be the last of the 2^hash_bits bytes, so at least
  // 255 * 64 spare bytes follow them.
  static constexpr uint32_t kBucketBytes = 64;
  static constexpr uint32_t kSpareHashBytes = 16449;
  // Direct rows: a nibble slot of 15 states, the first nibble's slot and
  // its 16 second-nibble slots one after the other, 255 bytes in a row of
  // 256; order 1 by the last byte, order 2 by the last two.
  static constexpr uint32_t kSlotStates = 15;
  static constexpr uint32_t kRowBytes = 256;
  static constexpr uint32_t kOrder1Bytes = 256 * kRowBytes;
  static constexpr uint32_t kOrder2Bytes = 65536 * kRowBytes;  // 2^24
  // Short words: 17 slots a word (first nibble, 16 second nibbles), four
  // slots interleaved in each 60-byte row. The format's table has rows for
  // 19700 words; values go up to kLargestShortWord.
  static constexpr uint32_t kLargestShortWord = 19682;  // "zzz": words up to it use word_table
  static constexpr uint32_t kWordSlots = 17;
  static constexpr uint32_t kWordRowBytes = 4 * kSlotStates;                           // 60
  static constexpr uint32_t kWordTableBytes = 19700 * kWordSlots / 4 * kWordRowBytes;  // 5023500
  // The sparse context: the byte before the last byte and the row offset.
  static constexpr uint32_t kSparseBytes = 256 * kRowBytes;
  // Top bits of the last four bytes (17 bits) xor the partial byte.
  static constexpr uint32_t kTopBitsBytes = 1u << 17;
  // The last 17 coded bits; the format's table has 3 bytes more.
  static constexpr uint32_t kBitHistoryUsed = 1u << 17;
  static constexpr uint32_t kBitHistoryBytes = kBitHistoryUsed + 3;  // 131075
  // Refinement rows: 3 error bits, the partial byte (8 bits) and the
  // known-context half; 13 interpolation points each.
  static constexpr uint32_t kApmRows = 2 * 8 * 256;  // 4096
  static constexpr uint32_t kApmColumns = 13;
  static constexpr uint32_t kApmSize = kApmRows * kApmColumns;  // 53248
  // Final cells: 32 per previous byte (bit position, large last error,
  // last bit).
  static constexpr uint32_t kFinalCells = 256 * 8 * 2 * 2;  // 8192
  static constexpr uint32_t kTopBitsOff = 123;  // top-bits entry used while that input is off

  // Contexts behind the eight state slots.
  enum Slot : uint32_t {
    kOrder1,
    kOrder2,
    kOrder3,
    kOrder4,
    kWindow6,
    kWindow10,
    kWindow24,
    kWord
  };

  uint8_t* hash_table = nullptr;  // 2^hash_bits + kSpareHashBytes, 64-byte buckets
  uint32_t hash_mask = 0;
  uint8_t* sparse_table = nullptr;
  CounterMap sparse_counters;
  uint8_t* top_bits_table = nullptr;
  CounterMap top_bits_counters;
  uint8_t* bit_history_table = nullptr;
  CounterMap counter_maps[8];
  alignas(16) int16_t mixer_inputs[kMixerStride] = {};
  int16_t* mixer_weights = nullptr;  // kMixerWeightSets rows of kMixerStride
  MatchModel match_model;
  FinalMixerCell* final_mixer = nullptr;
  uint32_t* apm = nullptr;
  // Rolling hashes of the last 6, 10 and 24 bytes, over rings of those
  // bytes. Kept out of the per-bit state: the rings are indexed at run time.
  uint32_t window24_hash = 0;
  uint32_t window10_hash = 0;
  uint32_t window6_hash = 0;
  uint8_t window24_ring[24] = {};
  uint8_t window10_ring[10] = {};
  uint8_t window6_ring[6] = {};
  uint8_t window24_index = 0;
  uint8_t window10_index = 0;
  uint8_t window6_index = 0;
  uint8_t* order1_table = nullptr;
  uint8_t* order2_table = nullptr;
  uint8_t* word_table = nullptr;

  ZeroedBuffer hash_memory;
  ZeroedBuffer order2_memory;
  ZeroedBuffer table_memory;  // every other table of the model, one block

  // Allocates every table but the match history; `out_of_memory` when they
  // cannot be had.
  Status allocate(uint32_t hash_bits, uint32_t match_bits);
  // Full reset. Runs once, on freshly allocated (zero-filled) tables, so the
  // tables whose reset value is 0 are not cleared again.
  void reset();
  // Re-initialises the refinement table and the final mixer only.
  void reset_apm();

  // Learns the bit y just coded and leaves in `probability` the probability
  // of a 1 for the next bit.
  void update(uint32_t y);

  // Codes n bytes: a decoder writes them to data, an encoder reads them.
  // `Kernel::reference` runs the plain reference form, the per-bit step
  // `update` bit by bit; every level above it runs the fast per-byte form
  // (cm_kernel.h), whose mixer uses SSE2 where the build has it in its
  // baseline (mixer.h: a property of the build, not a choice of the run),
  // and `Kernel::avx2` its copy compiled for the AVX2 level.
  // Both forms give the same bits and leave the same model, so a model may
  // code one block with one and the next with the other.
  template <class Coder>
  void code_block(Coder& coder, uint8_t* data, uint32_t n, Kernels kernels) {
    // The fast form starts at a byte boundary, where every block starts, and
    // runs the selections it has a byte loop for (all the table yields).
    if (!kernels.reference() && partial_byte == 1 && has_byte_loop(selection_flags)) {
      code_block_fast(coder, data, n, kernels.level);
      return;
    }
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t c = Coder::is_decoder ? 0u : data[i];
      for (int j = 7; j >= 0; --j) update(coder.code_bit_wide(probability, (c >> j) & 1u));
      if constexpr (Coder::is_decoder) data[i] = static_cast<uint8_t>(last_bytes);
    }
  }

  // Decodes exactly unpacked_size bytes to out with the form `kernels`
  // selects; `payload` holds the bytes present in the archive, the rest of
  // the stated payload reads as 0. The model keeps its state for the next
  // block. `truncated` when the payload ran dry (the block's stated size
  // needs far more bytes than its payload has); the bytes written so far
  // stay as they are.
  Status decode_block(ByteView payload, uint8_t* out, uint32_t unpacked_size, Kernels kernels);

  // The parts of `update`, in the order it runs them (public so that the
  // tests can drive them one at a time).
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

 private:
  // The fast per-byte form of code_block (defined in cm_kernel.h, which the
  // instantiating file includes).
  template <class Coder>
  void code_block_fast(Coder& coder, uint8_t* data, uint32_t n, Kernel level);
};

// What the indexing needs of each table.
// A second-nibble bucket ends at most 255 buckets and one bucket past the
// start of the last first-nibble bucket, 2^hash_bits - 64; with hash_bits
// below 6 every first-nibble bucket is bucket 0.
static_assert(CmModel::kSpareHashBytes >= 255 * CmModel::kBucketBytes);
static_assert(1 + CmModel::kSpareHashBytes >= 256 * CmModel::kBucketBytes);
// The last state of the last second-nibble slot of a direct row.
static_assert(CmModel::kSlotStates * (1 + 16) <= CmModel::kRowBytes);
// The last state of the last slot of the largest short word.
static_assert(CmModel::kWordRowBytes *
                      ((CmModel::kWordSlots * (CmModel::kLargestShortWord + 1) - 1) / 4) +
                  3 + 4 * (CmModel::kSlotStates - 1) <
              CmModel::kWordTableBytes);
// The highest weight set: both match-length classes, six known contexts
// (order 2 and the chain of order 3, order 4, window 6, 10 and 24) and the
// highest word term.
static_assert(4 * (1 + 1 + 3 * 6) + 3 < kMixerWeightSets);

// ---------------------------------------------------------------------------
// The context rules of a bit, written once: the per-bit reference step
// (cm_model.cpp) and the fast per-byte path (cm_kernel.h) both call them,
// the latter on its local copies of the fields.

// Mixer input of the context behind each slot, and the count limit of its
// counters.
inline constexpr uint32_t kSlotInput[8] = {0, 1, 2, 3, 4, 7, 6, 5};
inline constexpr uint32_t kSlotLimit[8] = {128, 254, 254, 255, 255, 255, 255, 255};

// Signed error of the prediction p (12 bits) for the coded bit y.
PX_FORCE_INLINE int32_t coding_error(uint32_t y, uint32_t p) {
  return static_cast<int32_t>(y * 4095) - static_cast<int32_t>(p);
}
PX_FORCE_INLINE uint32_t magnitude(int32_t v) { return static_cast<uint32_t>(v < 0 ? -v : v); }

// The error history (one bit per coded bit: the error was large), the error
// sum of the byte (which drives the selection at the byte end) and the
// history of the last 17 coded bits.
PX_FORCE_INLINE uint32_t next_error_history(uint32_t history, uint32_t error_magnitude) {
  return ((history << 1) | (error_magnitude > 1280 ? 1u : 0u)) & 0xFFu;
}
PX_FORCE_INLINE uint32_t next_error_sum(uint32_t sum, uint32_t error_magnitude) {
  return (sum + (error_magnitude >> 7)) & 0xFFu;
}
PX_FORCE_INLINE uint32_t next_bit_history(uint32_t history, uint32_t y) {
  return ((history << 1) + y) & 0x1FFFFu;
}

// Error sums over the byte of the order-1 input and the sparse input, both
// taken at 8 bits (the sparse input is a probability, not a stretch),
// without window 10.
PX_FORCE_INLINE uint32_t next_input_error_sum(uint32_t sum, uint32_t y, int32_t input8) {
  const int32_t target = static_cast<int32_t>(y * 256) - 128;
  return (sum + (magnitude(target - input8) >> 3)) & 0xFFu;
}

// Step of the node offsets after bit y of the first or second nibble (not
// after its last bit): the node tree of a nibble is stored level by level.
PX_FORCE_INLINE uint32_t node_step(uint32_t y, uint32_t bit_count) {
  return (y + 1) << ((bit_count & 3u) - 1);
}

// The 12-bit probability of a 32-bit counter, centred on 0: the sparse
// input is the probability itself, not its stretch.
PX_FORCE_INLINE int32_t counter_input(uint32_t counter) {
  return static_cast<int32_t>(counter >> 20) - 2048;
}

// The bit-history input: the 8-bit probability of the bit history's entry,
// centred.
PX_FORCE_INLINE int16_t bit_history_input(uint32_t value) {
  return static_cast<int16_t>((static_cast<int32_t>(value) - 128) * 16);
}

// The sparse input is switched off (0) while the chain of known contexts is
// long, a match is expected, or the order-1 input has done better.
PX_FORCE_INLINE bool sparse_input_off(uint32_t known, uint32_t expected_length,
                                      uint32_t order1_error_average,
                                      uint32_t sparse_error_average) {
  return known > 2 || expected_length > 4 || order1_error_average <= sparse_error_average ||
         sparse_error_average > 110;
}

// The top-bits input is off (its map then reads the fixed entry kTopBitsOff)
// from the sixth bit of a byte on, or with more than three known contexts.
PX_FORCE_INLINE bool top_bits_input_off(uint32_t bit_count, uint32_t known) {
  return bit_count > 4 || known > 3;
}

// Weight-set term of the word context: 0 while it is unknown or the word
// holds high bytes (bit 0 of word_state), else 1..3 by the word's length.
PX_FORCE_INLINE uint32_t word_level_of(uint32_t word_state) {
  return (word_state & 1u)
             ? 0u
             : 1u + static_cast<uint32_t>(word_state > 3) + static_cast<uint32_t>(word_state > 9);
}
PX_FORCE_INLINE uint32_t word_term_of(uint32_t word_slot_state, uint32_t word_level) {
  return word_slot_state != 0 ? word_level : 0u;
}

// Row of the refinement table: the last three error bits and the partial
// byte, in the upper half with more than three known contexts.
PX_FORCE_INLINE uint32_t refinement_row(uint32_t error_history, uint32_t partial, uint32_t known) {
  return ((error_history & 7u) << 8) + partial + (known > 3 ? 2048u : 0u);
}

// Weight set of the mixer: by the expected match length (three classes), the
// number of known contexts and the word term.
PX_FORCE_INLINE uint32_t weight_set_of(uint32_t expected_length, uint32_t known,
                                       uint32_t word_term) {
  return 4 * ((expected_length > 9 ? 1u : 0u) + (expected_length > 4 ? 1u : 0u) + 3 * known) +
         word_term;
}

// The mixer's dot product as a 12-bit probability.
PX_FORCE_INLINE uint32_t mixer_probability(int32_t dot) {
  int32_t p = (dot >> 16) + 2048;
  if (p < 0) p = 0;
  if (p > 4095) p = 4095;
  return static_cast<uint32_t>(p);
}

// The refined probability fed to the final mixer: a quarter of the mixer's
// output (sampled at 8 bits) and three quarters of the refinement table's.
PX_FORCE_INLINE uint32_t refined_probability(uint32_t pm, uint32_t pa) {
  return (squash8_table[pm >> 4] + 3 * pa + 2) >> 2;
}

// Final-mixer cell of a bit: the previous byte (its 32 cells from `base`),
// the bit position, whether the last error was large, and the coded bit.
PX_FORCE_INLINE uint32_t final_cell_of(uint32_t base, uint32_t bit_count, uint32_t error_history,
                                       uint32_t y) {
  return base + 4u * bit_count + 2u * (error_history & 1u) + y;
}

// Count limit of the refinement entry trained with a bit: 2^(k+5), or
// 2^(k+13) under kSelApmLimit, capped at 255; one less with exactly four
// known contexts.
constexpr uint32_t apm_count_limit(uint32_t known_contexts, uint32_t flags) {
  const uint32_t exponent = known_contexts + 5 + ((flags & kSelApmLimit) ? 8u : 0u);
  return (exponent >= 8 ? 255u : (1u << exponent)) - (known_contexts == 4 ? 1u : 0u);
}

// The same limits as a table for the fast path, which picks its half once a
// byte: entry 8 * (kSelApmLimit set) + known contexts (0..6; 7 unused).
struct ApmCountLimits {
  uint8_t of[16];
};
inline constexpr ApmCountLimits kApmCountLimits = [] {
  ApmCountLimits t{};
  for (uint32_t k = 0; k < 8; ++k) {
    t.of[k] = static_cast<uint8_t>(apm_count_limit(k, 0));
    t.of[8 + k] = static_cast<uint8_t>(apm_count_limit(k, kSelApmLimit));
  }
  return t;
}();

// The refinement and final-mixing stages of a bit, shared by the per-bit
// reference step and the fast per-byte path (which passes its local copies
// of the fields).
//
// Refinement table: trains the entry chosen last (`value` as read from
// apm[cursor]) with the coded bit. The count moves one step towards the
// limit, or drops to it: min(n + 1, limit); the adaptation leaves the low
// byte alone, so it is replaced.
inline void apm_train(uint32_t* apm, uint32_t cursor, uint32_t value, uint32_t bit,
                      uint32_t limit) {
  const uint32_t n = value & 0xFFu;
  const uint32_t count = n + 1 < limit ? n + 1 : limit;
  apm[cursor] =
      ((value & ~0xFFu) + counter_step(value, bit, static_cast<uint32_t>(counter_rate_table[n]))) |
      count;
}

// Refinement table lookup for mixer output pm in row r: interpolates
// between the two nearest of the row's 13 entries and chooses the nearer
// one for training. Returns the refined probability.
inline uint32_t apm_lookup(const uint32_t* apm, uint32_t pm, uint32_t r, uint32_t& cursor,
                           uint32_t& value) {
  const uint32_t t = 12 * pm;
  const uint32_t j = CmModel::kApmColumns * r + (t >> 12);
  const uint32_t f = t & 0xFFFu;
  const uint32_t a0 = apm[j], a1 = apm[j + 1];
  const uint32_t pa = ((4096 - f) * (a0 >> 12) + f * (a1 >> 12)) >> 20;
  const uint32_t nearer = (t >> 11) & 1u;
  cursor = j + nearer;
  value = nearer ? a1 : a0;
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
  old_cell.bias_weight =
      static_cast<int32_t>(static_cast<uint32_t>(old_cell.bias_weight) +
                           static_cast<uint32_t>(input0) * static_cast<uint32_t>(e));
  old_cell.input_weight =
      static_cast<int32_t>(static_cast<uint32_t>(old_cell.input_weight) +
                           static_cast<uint32_t>(input1) * static_cast<uint32_t>(e));
  const int32_t x = 2 * static_cast<int32_t>(stretch_centered[p1]);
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
