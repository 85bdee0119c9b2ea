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

#include "codecs/cm/cm_tables.h"
#include "codecs/cm/counter_map.h"
#include "codecs/cm/zeroed_buffer.h"
#include "common/stage.h"
#include "modelling/model_helpers.h"
#include "modelling/stretch_squash.h"

namespace px {

// One of the two hashed candidates: the earlier position whose preceding 4
// (MatchModel::kHash4) or 8 (MatchModel::kHash8) bytes hash like the
// current ones, its match length (0 once lost), its state (length class,
// distance flag, bytes since found or lost; 0xFFFF while candidate 4 is
// dropped for sharing candidate 8's position), the byte it predicts and the
// counters it predicts with.
struct HashedCandidate {
  uint32_t position = 0;
  uint16_t state = 0;
  uint8_t length = 0;
  uint8_t byte = 0;
  CounterMap map;
};

struct MatchModel {
  // The candidate tables, one after the other: the 2-byte contexts (13 bits
  // of a hash of them), the 4-byte hash (18 bits) and the 8-byte hash
  // (match_bits).
  static constexpr uint32_t kContext2Entries = 1u << 13;
  static constexpr uint32_t kHash4Entries = 1u << 18;
  static constexpr uint32_t kContext2Base = 0;
  static constexpr uint32_t kHash4Base = kContext2Base + kContext2Entries;  // 8192
  static constexpr uint32_t kHash8Base = kHash4Base + kHash4Entries;        // 270336
  // Zero bytes in front of the history: comparisons read up to 8 bytes
  // before an index, the byte reads at most 64.
  static constexpr uint32_t kGuardBytes = 64;
  // Candidate 2's probability indexes stay below 2^12 (state bits 7 to 11,
  // the count or 8 times the bytes since the loss, the bit position and the
  // expected bit) in a table of 2^13; the entry after it absorbs training
  // while the candidate is silent.
  static constexpr uint32_t kCandidate2Spare = 1u << 13;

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
  uint16_t candidate2_state = 0;
  uint16_t last_two_bytes = 0;
  uint16_t record_context = 0;
  uint8_t expected_length = 0;
  uint8_t candidate2_byte = 0;
  uint8_t record_byte = 0;
  uint8_t extrapolated_byte = 0;
  uint8_t word_gap_average = 0;
  uint32_t hash4 = 0;
  uint32_t last_four_bytes = 0;
  uint32_t hash8 = 0;
  uint8_t hash8_ring[8] = {};
  uint8_t hash8_index = 0;
  // The hashed candidates, by the length of the context they were found by.
  static constexpr uint32_t kHash4 = 0, kHash8 = 1;
  HashedCandidate hashed[2];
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
  // of two from 1 to 2^31); `out_of_memory` when they cannot be had.
  Status allocate(uint32_t entries);
  // The bytes `allocate` and `allocate_history` ask for.
  static uint64_t table_bytes(uint32_t entries);
  static uint64_t history_bytes(uint32_t size);
  // Allocates and zeroes the history of `size` bytes and sets `position`,
  // `position_mask` and `check_mask`. The format needs two bytes at least
  // (`corrupt` below that); `out_of_memory` when they cannot be had.
  Status allocate_history(uint32_t size);
  // Every field to its start value but the history, its size, `position`,
  // the masks and the (zero-filled) candidate tables.
  void reset();

  void push_byte(uint32_t c);
  void update_byte();
  // partial: the bits of the current byte behind a leading 1; bit: the bit
  // just coded; left: bits of the byte still to come (8..1); inputs: the
  // four mixer inputs of this model.
  uint32_t predict_bit(uint32_t partial, uint32_t bit, uint32_t left, int16_t* inputs);
};

// The per-bit step runs inside the model's per-bit code, so it is defined
// here where that code can inline it.
namespace match_detail {

inline constexpr uint32_t kCandidateLimit = 40;

// The bits of the current byte coded so far at their places in a byte, plus
// 256, with `left` bits still to come (`partial`: those bits behind a
// leading 1, which lands on bit 8).
inline uint32_t coded_bits(uint32_t partial, uint32_t left) { return partial << left; }

// A candidate byte b, given as b + 256, against the coded bits: bit 0 of the
// result is the bit b expects next, and the result is below 2 exactly while
// b agrees with every bit coded so far.
inline uint32_t compare_byte(uint32_t b256, uint32_t coded, uint32_t left) {
  return (b256 ^ coded) >> (left - 1);
}

// Counter context of a hashed candidate, less its expected bit, while the
// candidate agrees with the coded bits: its length class and distance flag,
// and once its match is lost, twice the count of bytes since the loss.
// It changes within a byte only when the match is lost, so the fast path
// keeps it for the whole byte.
inline uint32_t hashed_base(uint32_t length, uint32_t state) {
  return (state & 0x7FE0u) + (length > 0 ? 0u : 2u * (state & 15u));
}

// Counter context of a hashed candidate for the next bit, from its
// comparison q (see compare_byte) and `base` = hashed_base(length, state).
// On a disagreement a live match is lost: its length drops to 0, the
// expected length becomes the other candidate's, and `base` is set anew.
// A candidate that disagrees without a match (other than in the byte of its
// loss) is marked in its state and uses a context of its own per bit
// position. The other candidate's length is read only on a loss. Shared
// by the per-bit reference step and the fast per-byte path, which keeps
// `base` in a local variable for the byte.
template <class Length, class State, class Base, class Expected>
inline uint32_t hashed_context(Length& length, State& state, Base& base, uint32_t q,
                               const Length& other_length, Expected& expected_length,
                               uint32_t left) {
  const uint32_t e = q & 1u;
  if (q >= 2) {
    if (length > 0) {
      length = 0;
      state = static_cast<State>((state & 0xFE00u) | 1u);
      expected_length = static_cast<Expected>(other_length);
      base = static_cast<Base>(hashed_base(0, state));
    } else if ((state & 15u) != 1) {
      state = static_cast<State>(state | 8u);
      return 480 + 2 * left + e;
    }
  }
  return base + e;
}

// Chooses the counter of a hashed candidate for the next bit, after
// training the one chosen last.
inline int16_t predict_hashed(HashedCandidate& cand, const uint8_t& other_length,
                              uint8_t& expected_length, uint32_t coded, uint32_t bit,
                              uint32_t left) {
  uint32_t base = hashed_base(cand.length, cand.state);
  const uint32_t x =
      hashed_context(cand.length, cand.state, base, compare_byte(cand.byte + 256u, coded, left),
                     other_length, expected_length, left);
  cand.map.update(bit, kCandidateLimit);
  return static_cast<int16_t>(cand.map.select(x));
}

// Probability index of candidate 2, less its bit-position terms, while it
// agrees with the coded bits. It changes within a byte only when the
// candidate falls silent.
inline uint32_t candidate2_base(uint32_t state) {
  return (state & 0x8000u) ? (state & 0x7F80u) + 8u * (state & 15u)
                           : ((state & 7u) << 7) + (state & 0x7F80u);
}

// Candidate 2 for the next bit, from its comparison q and `base` =
// candidate2_base(state): trains the probability chosen last with the coded
// bit and moves the candidate's state; a loss makes it silent, sets the
// expected length to the longer of the hashed candidates' lengths (read
// only then) and sets `base` anew. Returns its stretched prediction, 0
// while it is silent and disagrees.
template <class State, class Base, class Length, class Expected>
inline int16_t predict_candidate2(uint16_t* probs, uint32_t& cursor, State& state, Base& base,
                                  uint32_t q, const Length& length4, const Length& length8,
                                  Expected& expected_length, uint32_t bit, uint32_t left) {
  probs[cursor] = update_counter16(probs[cursor], bit, 8, 4);
  if (q >= 2) {
    const uint32_t st = state;
    if ((st & 0x8000u) == 0) {
      state = static_cast<State>((st & 0xFFF0u) | (bit << 9) |
                                 ((st & 4u) ? 0x180u : (st & 7u) << 7) | 0x8001u);
      expected_length = static_cast<Expected>(length4 > length8 ? length4 : length8);
      base = static_cast<Base>(candidate2_base(state));
    } else if ((st & 15u) != 1) {
      cursor = MatchModel::kCandidate2Spare;
      state = static_cast<State>(st | 8u);
      return 0;
    }
  }
  cursor = base + ((left - 1) & 6u) + (q & 1u);
  return stretch_centered[probs[cursor] >> 4];
}

// The record model's index terms of a comparison q: 32 while the byte
// agrees with the coded bits, plus 1 for the bit it expects; the record
// byte's terms are twice the extrapolated byte's. (A comparison of a byte
// with bits coded behind a leading 1 is below 512.)
struct RecordTerms {
  uint8_t of[512];
};
inline constexpr RecordTerms kRecordTerms = [] {
  RecordTerms t{};
  for (uint32_t q = 0; q < 512; ++q) t.of[q] = static_cast<uint8_t>((q < 2 ? 32u : 0u) + (q & 1u));
  return t;
}();

// Record model for the next bit, from the comparisons of the record byte
// (qr) and its linear extrapolation from two records back (qx): trains the
// probability chosen last and returns the stretched prediction.
inline int16_t predict_record(uint8_t* probs, uint32_t& cursor, uint32_t context, uint32_t qr,
                              uint32_t qx, uint32_t bit, uint32_t left) {
  const uint32_t r = probs[cursor];
  probs[cursor] = update_counter8(r, bit, 4, 3);
  // 64 while r agrees, 32 while x does, and their expected bits as 2 and 1.
  const uint32_t x = context + 4 * (left - 1) + 2u * kRecordTerms.of[qr] + kRecordTerms.of[qx];
  cursor = x;
  return record_stretch[probs[x]];
}

}  // namespace match_detail

inline uint32_t MatchModel::predict_bit(uint32_t partial, uint32_t bit, uint32_t left,
                                        int16_t* inputs) {
  using match_detail::compare_byte;
  using match_detail::predict_hashed;
  const uint32_t coded = match_detail::coded_bits(partial, left);
  HashedCandidate& c4 = hashed[kHash4];
  HashedCandidate& c8 = hashed[kHash8];
  // Candidate 4; silent and untrained while dropped.
  inputs[0] = 0;
  if ((c4.state & 0x8000u) == 0)
    inputs[0] = predict_hashed(c4, c8.length, expected_length, coded, bit, left);
  inputs[1] = predict_hashed(c8, c4.length, expected_length, coded, bit, left);

  uint32_t base2 = match_detail::candidate2_base(candidate2_state);
  inputs[2] =
      match_detail::predict_candidate2(candidate2_probs, candidate2_cursor, candidate2_state, base2,
                                       compare_byte(candidate2_byte + 256u, coded, left), c4.length,
                                       c8.length, expected_length, bit, left);
  inputs[3] = match_detail::predict_record(
      record_probs, record_cursor, record_context, compare_byte(record_byte + 256u, coded, left),
      compare_byte(extrapolated_byte + 256u, coded, left), bit, left);
  return expected_length;
}

}  // namespace px
