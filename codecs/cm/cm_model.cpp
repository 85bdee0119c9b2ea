// The context-mixing model: its tables and their layout, its reset, the
// plain per-bit reference step, and the block decoder, which instantiates
// `code_block` (and with it the fast per-byte form of cm_kernel.h) for the
// program's decoder.
#include "codecs/cm/cm_model.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "codecs/cm/cm_kernel.h"
#include "codecs/cm/cm_steps.h"
#include "modelling/binary_decoder.h"
#include "modelling/counter_tables.h"
#include "modelling/stretch_squash.h"

namespace px {

namespace {

inline uint64_t round_up64(uint64_t n) { return (n + 63) & ~uint64_t{63}; }

inline uint8_t next_state(uint32_t state, uint32_t bit) {
  return bit_history_next_state[state][bit];
}

}  // namespace

// See cm_steps.h. Kept out of line: most claims find their slot.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
uint32_t
cm_steps::replace_slot(uint8_t* bucket, uint32_t check) {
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

namespace {

constexpr uint64_t map_bytes = 256 * 4;

// Every table but the hashed contexts and the order-2 rows lies in one
// block, each at a 64-byte boundary: their offsets, and the block's size.
uint64_t table_block_layout(uint64_t (&offsets)[10]) {
  const uint64_t sizes[10] = {CmModel::kOrder1Bytes,
                              CmModel::kWordTableBytes,
                              CmModel::kSparseBytes,
                              CmModel::kTopBitsBytes,
                              CmModel::kBitHistoryBytes,
                              uint64_t{CmModel::kApmSize} * 4,
                              uint64_t{CmModel::kFinalCells} * sizeof(FinalMixerCell),
                              uint64_t{kMixerWeightSets} * kMixerStride * 2,
                              8 * map_bytes,
                              2 * map_bytes};
  uint64_t total = 0;
  for (int i = 0; i < 10; ++i) {
    offsets[i] = total;
    total += round_up64(sizes[i]);
  }
  return total;
}

uint64_t hash_table_bytes(uint32_t hash_bits) {
  return (uint64_t{1} << (hash_bits & 31u)) + CmModel::kSpareHashBytes;
}

}  // namespace

uint64_t cm_model_bytes(uint32_t hash_bits, uint32_t match_bits, uint32_t match_history_size) {
  uint64_t offsets[10];
  return hash_table_bytes(hash_bits) + CmModel::kOrder2Bytes + table_block_layout(offsets) +
         MatchModel::table_bytes(static_cast<uint32_t>(uint64_t{1} << (match_bits & 31u))) +
         MatchModel::history_bytes(match_history_size);
}

Status CmModel::allocate(uint32_t hash_bits, uint32_t match_bits) {
  const uint32_t hb = hash_bits & 31u;
  hash_mask = static_cast<uint32_t>((uint64_t{1} << hb) - 1);
  if (const Status s = hash_memory.allocate(hash_table_bytes(hash_bits), 64); s != Status::ok)
    return s;
  hash_table = hash_memory.data();
  if (const Status s = order2_memory.allocate(kOrder2Bytes, 64); s != Status::ok) return s;
  order2_table = order2_memory.data();

  uint64_t offsets[10];
  const uint64_t total = table_block_layout(offsets);
  if (const Status s = table_memory.allocate(total, 64); s != Status::ok) return s;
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

// ---------------------------------------------------------------------------
// The plain reference form: the per-bit step `update` and its parts, run bit
// by bit on the model's own fields under `Kernel::reference`.

void CmModel::learn(uint32_t y) {
  const uint32_t a = magnitude(coding_error(y, probability));
  error_history = next_error_history(error_history, a);
  error_sum = next_error_sum(error_sum, a);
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
    order1_error_sum = next_input_error_sum(order1_error_sum, y, mixer_inputs[0] >> 4);
    sparse_error_sum = next_input_error_sum(sparse_error_sum, y, sparse_input8);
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
  partial_byte = 2 * partial_byte + y;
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

void CmModel::byte_end() { cm_steps::byte_end(*this, *this); }

void CmModel::nibble_step() { cm_steps::nibble_step(*this, *this); }

void CmModel::predict(uint32_t y) {
  const uint32_t len = match_model.predict_bit(partial_byte, y, 8u - bit_count, mixer_inputs + 8);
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
    sparse_input8 = sparse >> 4;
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
  last_expected_length = len;
  known_context_count = known;
  refinement_context = refinement_row(error_history, partial_byte, known);
  word_term = word_term_of(slot_states[kWord], word_level_of(word_state));
}

void CmModel::train_apm(uint32_t y, uint32_t limit) {
  apm_train(apm, apm_cursor, apm_value, y, limit);
}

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

// ---------------------------------------------------------------------------

// Decoded in chunks, each checked for a stream that ran dry: the model's
// state does not depend on where a block is cut into calls of code_block, so
// the chunks cost nothing but the check, and a block that states a huge size
// over a short payload fails within one chunk of its payload's end.
inline constexpr uint32_t cm_dry_check_bytes = 65536;

Status CmModel::decode_block(ByteView payload, uint8_t* out, uint32_t unpacked_size,
                             Kernels kernels) {
  BinaryDecoder decoder;
  decoder.init(payload.data(), payload.data() + payload.size());
  for (uint32_t done = 0; done < unpacked_size;) {
    const uint32_t n = std::min(unpacked_size - done, cm_dry_check_bytes);
    code_block(decoder, out + done, n, kernels);
    done += n;
    if (decoder.ran_dry()) return Status::truncated;
  }
  return Status::ok;
}

void CmModelDeleter::operator()(CmModel* model) const noexcept { delete model; }

Status create_cm_model(uint32_t hash_bits, uint32_t match_bits, uint32_t match_history_size,
                       CmModelPtr& model) {
  model.reset();
  if (match_history_size < 2) return Status::corrupt;
  CmModelPtr built(new (std::nothrow) CmModel);
  if (!built) return Status::out_of_memory;
  if (const Status s = built->allocate(hash_bits, match_bits); s != Status::ok) return s;
  if (const Status s = built->match_model.allocate_history(match_history_size); s != Status::ok)
    return s;
  built->reset();
  model = std::move(built);
  return Status::ok;
}

}  // namespace px
