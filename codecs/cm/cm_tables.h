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

#include <cstdint>

namespace px {

inline constexpr uint32_t kHash4Multiplier = 16777619u;  // 0x01000193
inline constexpr uint32_t kHash6Multiplier = 0x2F208239u;
inline constexpr uint32_t kHash8Multiplier = 16777619u;
inline constexpr uint32_t kHash10Multiplier = 0xAE8E8215u;
inline constexpr uint32_t kHash24Multiplier = 0x99ABC1C7u;

extern uint32_t hash_out_table4[256];
extern uint32_t hash_out_table6[256];
extern uint32_t hash_out_table8[256];
extern uint32_t hash_out_table10[256];
extern uint32_t hash_out_table24[256];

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
extern uint8_t model_select_flags[256];

// Forms of the shared modelling tables that the fast per-byte path reads:
// stretch(p) - 2048 for a 12-bit p, and the bit-history successor states
// grouped by the coded bit.
extern int16_t stretch_centered[4096];
extern uint8_t next_state_by_bit[2][256];

// Fills all the tables above (after the shared modelling tables they are
// derived from); idempotent.
void init_cm_tables();

}  // namespace px
