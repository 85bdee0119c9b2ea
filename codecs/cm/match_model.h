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
#include "modelling/model_helpers.h"
#include "modelling/stretch_squash.h"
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

// The per-bit step runs inside the model's per-bit code, so it is defined
// here where that code can inline it.
namespace match_detail {

inline constexpr uint32_t kCandidateLimit = 40;

// The leading bits of byte b up to and including the bit now expected, at a
// point with `left` bits still to come (behind a leading 1): bit 0 is the
// expected bit, the rest equal the bits coded so far when b still agrees.
inline uint32_t expected_prefix(uint32_t b, uint32_t left) { return (b + 256) >> (left - 1); }

// One of the two hashed candidates (4 or 8 bytes of context).
struct HashedCandidate {
  uint8_t& length;
  uint16_t& state;
  uint8_t byte;
  CounterMap& map;
};

// Counter context of a hashed candidate for the next bit; updates its state
// and, on a loss, its length and the expected length (to the other
// candidate's). Shared by the per-bit reference step and the fast per-byte
// path, which keeps these fields in wider local variables.
template <class Length, class State, class Expected>
inline uint32_t hashed_context(Length& length, State& state, uint32_t byte, uint32_t other_length,
                               Expected& expected_length, uint32_t partial, uint32_t left) {
  uint32_t st = state;
  const uint32_t q = expected_prefix(byte, left);
  const uint32_t e = q & 1;
  const bool agree = (q >> 1) == partial;
  uint32_t x;
  if (length > 0) {
    if (agree) {
      x = (st & 0x7FE0u) | e;
    } else {
      length = 0;
      st = (st & 0xFE00u) | 1u;
      expected_length = static_cast<Expected>(other_length);
      x = (st & 0x7FE0u) + 2 + e;
    }
  } else {
    const uint32_t low4 = st & 15u;
    if (low4 == 1) {
      x = (st & 0x7FE0u) + 2 + e;
    } else if (agree) {
      x = (st & 0x7FE0u) + 2 * low4 + e;
    } else {
      st |= 8u;
      x = 480 + 2 * left + e;
    }
  }
  state = static_cast<State>(st);
  return x;
}

// Chooses the counter of a hashed candidate for the next bit, after
// training the one chosen last.
inline int16_t predict_hashed(HashedCandidate cand, uint8_t other_length, uint8_t& expected_length,
                              uint32_t partial, uint32_t bit, uint32_t left) {
  const uint32_t x =
      hashed_context(cand.length, cand.state, cand.byte, other_length, expected_length, partial, left);
  cand.map.update(bit, kCandidateLimit);
  return static_cast<int16_t>(cand.map.select(x));
}

// Candidate 2 for the next bit: trains the probability chosen last with the
// coded bit and moves the candidate's state; a loss makes it silent and
// sets the expected length to the longer hashed candidate's. Returns its
// stretched prediction, 0 while it is silent.
template <class State, class Expected>
inline int16_t predict_candidate2(uint16_t* probs, uint32_t& cursor, State& state, uint32_t byte,
                                  uint32_t longest_hashed, Expected& expected_length,
                                  uint32_t partial, uint32_t bit, uint32_t left) {
  probs[cursor] = update_counter16(probs[cursor], bit, 8, 4);
  uint32_t st = state;
  const uint32_t q = expected_prefix(byte, left);
  const uint32_t e = q & 1;
  const bool agree = (q >> 1) == partial;
  const uint32_t pos_term = (left - 1) & 6u;
  if ((st & 0x8000u) == 0) {
    if (agree) {
      cursor = ((st & 7u) << 7) + (st & 0x7F80u) + pos_term + e;
      return static_cast<int16_t>(stretch_table[probs[cursor] >> 4] - 2048);
    }
    st = (st & 0xFFF0u) | (bit << 9) | ((st & 4u) ? 0x180u : (st & 7u) << 7) | 0x8001u;
    expected_length = static_cast<Expected>(longest_hashed);
  }
  int16_t input = 0;
  const uint32_t low4 = st & 15u;
  if (low4 == 1 || agree) {
    cursor = (st & 0x7F80u) + 8 * low4 + pos_term + e;
    input = static_cast<int16_t>(stretch_table[probs[cursor] >> 4] - 2048);
  } else {
    cursor = MatchModel::kCandidate2Spare;
    st |= 8u;
  }
  state = static_cast<State>(st);
  return input;
}

// Record model for the next bit: trains the probability chosen last and
// returns the stretched prediction for the record byte and its linear
// extrapolation from two records back.
inline int16_t predict_record(uint8_t* probs, uint32_t& cursor, uint32_t context, uint32_t record_byte,
                              uint32_t extrapolated_byte, uint32_t partial, uint32_t bit,
                              uint32_t left) {
  const uint32_t r = probs[cursor];
  probs[cursor] = static_cast<uint8_t>(r + (((bit << 8) + 4 - r) >> 3));
  const uint32_t qr = expected_prefix(record_byte, left);
  const uint32_t qx = expected_prefix(extrapolated_byte, left);
  const uint32_t x = context + 4 * (left - 1) + 2 * (qr & 1) + (qx & 1) +
                     ((qx >> 1) == partial ? 32u : 0u) + ((qr >> 1) == partial ? 64u : 0u);
  cursor = x;
  return static_cast<int16_t>(stretch_table[16u * probs[x]] - 2048);
}

}  // namespace match_detail

inline uint32_t MatchModel::predict_bit(uint32_t partial, uint32_t bit, uint32_t left,
                                        int16_t* inputs) {
  using match_detail::predict_hashed;
  // Candidate 4; silent and untrained while dropped.
  inputs[0] = 0;
  if ((candidate4_state & 0x8000u) == 0)
    inputs[0] = predict_hashed({candidate4_length, candidate4_state, candidate4_byte, candidate4_map},
                               candidate8_length, expected_length, partial, bit, left);
  inputs[1] = predict_hashed({candidate8_length, candidate8_state, candidate8_byte, candidate8_map},
                             candidate4_length, expected_length, partial, bit, left);

  inputs[2] = match_detail::predict_candidate2(
      candidate2_probs, candidate2_cursor, candidate2_state, candidate2_byte,
      candidate4_length > candidate8_length ? candidate4_length : candidate8_length, expected_length,
      partial, bit, left);
  inputs[3] = match_detail::predict_record(record_probs, record_cursor, record_context, record_byte,
                                           extrapolated_byte, partial, bit, left);
  return expected_length;
}

}  // namespace px
