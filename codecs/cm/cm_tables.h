// Process-wide constant tables of the context-mixing codec.
//
// Rolling hashes over a window of N bytes with multiplier M drop their oldest
// byte in the same step in which a new byte enters:
//   H = (H + c - T[o]) * M   (mod 2^32)
// where o is the byte that entered N steps earlier and T[o] = o * M^N. After
// the step H is the sum of x_j * M^(j+1) over the window, x_0 newest.
//
// `model_select_flags` maps the two error averages of the model (fast and
// slow, each bucketed to 0..15) to the set of optional sub-models switched on
// for the next byte: the better the model currently predicts, the more high-
// order contexts it can afford.
#pragma once

#include <array>
#include <cstdint>

#include "modelling/counter_tables.h"
#include "modelling/stretch_squash.h"

namespace px {

inline constexpr uint32_t kHash4Multiplier = 16777619u;  // 0x01000193
inline constexpr uint32_t kHash6Multiplier = 0x2F208239u;
inline constexpr uint32_t kHash8Multiplier = 16777619u;
inline constexpr uint32_t kHash10Multiplier = 0xAE8E8215u;
inline constexpr uint32_t kHash24Multiplier = 0x99ABC1C7u;

// Sub-model flags, indexed by (error_fast >> 3) << 4 | (error_slow >> 3).
enum : uint8_t {
  kSelWindow24 = 0x80,    // window-24 context (only with kSelWindow10)
  kSelWindow10 = 0x40,    // window-10 context; clear: sparse + top-bits inputs
  kSelWindow6 = 0x20,     // window-6 context (only with kSelOrder4)
  kSelOrder4 = 0x10,      // order-4 context
  kSelApmLimit = 0x08,    // higher count limit in the refinement table
  kSelWord = 0x04,        // word context
  kSelBitHistory = 0x02,  // bit-history input (only while kSelWindow10 clear)
};

// The flags that decide which contexts hold state per bit: window 6 is only
// on with order 4, window 10 only with window 6, window 24 only with window
// 10 (see select_flags_for), so the table yields just five combinations of
// them. The CM fast path compiles one byte loop for each; cm_tables.cpp
// checks the table against this list.
inline constexpr uint32_t kStructuralFlags = kSelOrder4 | kSelWindow6 | kSelWindow10 | kSelWindow24;
inline constexpr uint8_t kStructuralSelections[5] = {
    0, kSelOrder4, kSelOrder4 | kSelWindow6, kSelOrder4 | kSelWindow6 | kSelWindow10,
    kSelOrder4 | kSelWindow6 | kSelWindow10 | kSelWindow24};

// A selection with the flags that have no effect dropped: the model reads
// window 6 only with order 4 and window 24 only with window 10.
constexpr uint32_t normalize_selection(uint32_t f) {
  f &= kStructuralFlags;
  if (!(f & kSelOrder4)) f &= ~uint32_t{kSelWindow6};
  if (!(f & kSelWindow10)) f &= ~uint32_t{kSelWindow24};
  return f;
}

inline constexpr uint32_t kByteLoops = sizeof kStructuralSelections;

// Index into kStructuralSelections of each value of `selection_flags`, or
// kByteLoops for the combinations the table never yields.
inline constexpr std::array<uint8_t, 256> kByteLoopOf = [] {
  std::array<uint8_t, 256> t{};
  for (uint32_t f = 0; f < 256; ++f) {
    t[f] = kByteLoops;
    for (uint32_t i = 0; i < kByteLoops; ++i)
      if (normalize_selection(f) == kStructuralSelections[i]) t[f] = static_cast<uint8_t>(i);
  }
  return t;
}();

// Whether the fast path has a byte loop for the selection. Every selection
// the table yields has one, so within a block the selection never leaves
// them; the model checks it once per block, at the block start.
constexpr bool has_byte_loop(uint32_t flags) { return kByteLoopOf[flags & 0xFFu] < kByteLoops; }

namespace cm_tables_detail {

constexpr uint32_t power_mod32(uint32_t m, unsigned n) {
  uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i) r *= m;
  return r;
}

constexpr void fill_removal_table(uint32_t* table, uint32_t multiplier, unsigned window) {
  const uint32_t base = power_mod32(multiplier, window);
  for (uint32_t c = 0; c < 256; ++c) table[c] = c * base;
}

constexpr uint8_t select_flags_for(uint32_t f, uint32_t s) {
  uint32_t flags = 0;
  if (s <= 1 && f <= 2) flags |= kSelWindow24;
  if (s <= 2 && f <= 3) flags |= kSelWindow10;
  if (!(f >= 7 && s >= 6)) flags |= kSelWindow6;
  if (!(s >= 7 && f >= 8)) flags |= kSelOrder4;
  if (s >= 12 || f >= 13) flags |= kSelApmLimit;
  if (!(s >= 10 && f >= 12)) flags |= kSelWord;
  if ((f >= 7 && s >= 11) || f >= 9) flags |= kSelBitHistory;
  return static_cast<uint8_t>(flags);
}

}  // namespace cm_tables_detail

struct CmTables {
  uint32_t hash_out4[256];
  uint32_t hash_out6[256];
  uint32_t hash_out8[256];
  uint32_t hash_out10[256];
  uint32_t hash_out24[256];
  uint8_t select_flags[256];
  // Forms of the shared modelling tables that the model reads: stretch(p) -
  // 2048 for a 12-bit p (the one stretch table of every input and of the
  // final mixer), the same for the 8-bit probabilities of the record model
  // (stretch(16 v) - 2048: 256 entries in place of every sixteenth of the
  // 4096, which would spread over 128 cache lines), and the bit-history
  // successor states grouped by the coded bit.
  int16_t stretch_centered[4096];
  int16_t record_stretch[256];
  uint8_t next_state_by_bit[2][256];
};

constexpr CmTables build_cm_tables(const LogisticTables& logistic) {
  using namespace cm_tables_detail;
  CmTables t{};
  fill_removal_table(t.hash_out4, kHash4Multiplier, 4);
  fill_removal_table(t.hash_out6, kHash6Multiplier, 6);
  fill_removal_table(t.hash_out8, kHash8Multiplier, 8);
  fill_removal_table(t.hash_out10, kHash10Multiplier, 10);
  fill_removal_table(t.hash_out24, kHash24Multiplier, 24);
  for (uint32_t f = 0; f < 16; ++f)
    for (uint32_t s = 0; s < 16; ++s) t.select_flags[(f << 4) | s] = select_flags_for(f, s);
  for (uint32_t p = 0; p < 4096; ++p)
    t.stretch_centered[p] = static_cast<int16_t>(static_cast<int32_t>(logistic.stretch[p]) - 2048);
  for (uint32_t v = 0; v < 256; ++v) t.record_stretch[v] = t.stretch_centered[16 * v];
  for (uint32_t state = 0; state < 256; ++state)
    for (uint32_t bit = 0; bit < 2; ++bit)
      t.next_state_by_bit[bit][state] = bit_history_next_state[state][bit];
  return t;
}

// Constants, built by the compiler in cm_tables.cpp.
extern const CmTables cm_tables;
inline constexpr const uint32_t (&hash_out_table4)[256] = cm_tables.hash_out4;
inline constexpr const uint32_t (&hash_out_table6)[256] = cm_tables.hash_out6;
inline constexpr const uint32_t (&hash_out_table8)[256] = cm_tables.hash_out8;
inline constexpr const uint32_t (&hash_out_table10)[256] = cm_tables.hash_out10;
inline constexpr const uint32_t (&hash_out_table24)[256] = cm_tables.hash_out24;
inline constexpr const uint8_t (&model_select_flags)[256] = cm_tables.select_flags;
inline constexpr const int16_t (&stretch_centered)[4096] = cm_tables.stretch_centered;
inline constexpr const int16_t (&record_stretch)[256] = cm_tables.record_stretch;
inline constexpr const uint8_t (&next_state_by_bit)[2][256] = cm_tables.next_state_by_bit;

}  // namespace px
