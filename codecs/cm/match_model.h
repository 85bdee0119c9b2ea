// The match and record model of the context-mixing codec.
//
// It keeps a circular history of every byte decoded under one model and
// follows three candidates: earlier positions whose preceding 2, 4 or 8 bytes
// equal the current ones, found through a table of 2-byte contexts and two
// rolling-hash tables. A fourth predictor, the record model, predicts the
// byte one record back, the record length being the most frequent distance
// between repeats of a byte value. Per bit it yields four mixer inputs and
// the expected match length.
//
// Positions and table entries are kept as indexes: a candidate position is
// always below `history_size`, and comparisons that look before index 0 read
// the 64 zero bytes kept in front of the history.
#pragma once

#include <cstdint>

#include "codecs/cm/counter_map.h"
#include "codecs/cm/zeroed_buffer.h"

namespace px {

struct MatchModel {
  static constexpr uint32_t kContext2Base = 0;        // 8192 entries
  static constexpr uint32_t kHash4Base = 8192;        // 262144 entries
  static constexpr uint32_t kHash8Base = 270336;      // 2^match_bits entries
  static constexpr uint32_t kGuardBytes = 64;
  static constexpr uint32_t kCandidate2Spare = 8192;  // absorbs training when silent

  uint32_t hash_mask = 0;
  uint32_t position_mask = 0;
  uint32_t check_mask = 0;
  uint32_t* candidate_tables = nullptr;
  uint32_t hash8_entry = 0;  // indexes into candidate_tables
  uint32_t hash4_entry = 0;
  uint32_t context2_entry = 0;
  uint8_t* history = nullptr;  // kGuardBytes into its allocation
  uint32_t history_size = 0;
  uint32_t position = 1;
  uint32_t candidate2_position = 0;
  uint32_t record_position1 = 0;
  uint32_t record_position2 = 0;
  uint32_t candidate4_position = 0;
  uint32_t candidate8_position = 0;
  uint16_t candidate2_state = 0;
  uint16_t candidate4_state = 0;
  uint16_t candidate8_state = 0;
  uint16_t last_two_bytes = 0;
  uint16_t record_context = 0;
  uint8_t candidate4_length = 0;
  uint8_t candidate8_length = 0;
  uint8_t expected_length = 0;
  uint8_t candidate4_byte = 0;
  uint8_t candidate8_byte = 0;
  uint8_t candidate2_byte = 0;
  uint8_t record_byte = 0;
  uint8_t extrapolated_byte = 0;
  uint8_t word_gap_average = 0;
  uint32_t hash4 = 0;
  uint32_t last_four_bytes = 0;
  uint32_t hash8 = 0;
  uint8_t hash8_ring[8] = {};
  uint8_t hash8_index = 0;
  CounterMap candidate4_map;
  CounterMap candidate8_map;
  uint16_t* candidate2_probs = nullptr;  // 8194 entries
  uint32_t candidate2_cursor = 0;
  uint8_t* record_probs = nullptr;  // 8195 entries, 8192 used
  uint32_t record_cursor = 0;
  uint16_t gap_histogram[255] = {};
  uint8_t gap_ring[512] = {};
  uint16_t gap_index = 0;
  uint8_t record_length = 0;
  uint16_t last_seen[256] = {};

  ZeroedBuffer table_memory;
  ZeroedBuffer history_memory;
  ZeroedBuffer small_memory;  // the two maps, candidate2_probs, record_probs

  // Allocates every table for an 8-byte table of `entries` entries (a power
  // of two from 1 to 2^31). False when memory is not available.
  bool allocate(uint32_t entries);
  // Allocates and zeroes the history of `size` bytes (at least 2) and sets
  // `position`, `position_mask` and `check_mask`.
  bool allocate_history(uint32_t size);
  // Every field to its start value but the history, its size, `position`,
  // the masks and the (zero-filled) candidate tables.
  void reset();

  void push_byte(uint32_t c);
  void update_byte();
  // partial: the bits of the current byte behind a leading 1; bit: the bit
  // just coded; left: bits of the byte still to come (8..1); inputs: the
  // four mixer inputs of this model.
  uint32_t predict_bit(uint32_t partial, uint32_t bit, uint32_t left, int16_t* inputs);

  // Byte at a signed offset from a history index, reading the guard bytes
  // for indexes below 0 (back <= 64).
  uint8_t byte_before(uint32_t index, uint32_t back) const {
    return history_memory.data()[static_cast<size_t>(index) + kGuardBytes - back];
  }
};

}  // namespace px
