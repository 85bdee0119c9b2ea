// Tables shared by the LZ and context-mixing codecs' counters and bit
// histories.
//
// - `stretch8_table`: stretch of the 8-bit probability i (12-bit 16i+8),
//   minus 2048; the three entries at each end are fixed, not sampled.
// - `counter_rate_table`: adaptation rate of a counter that has seen n
//   updates: 255 for n = 0, then 1024 / (2n + 3).
// - `squash8_table`: the probability of the middle of each of 256 equal
//   buckets of the logistic domain; the ends are pinned to 0 and 4095.
// - `bit_history_next_state`: the constant 256-state bit-history machine;
//   entry [s][y] is the state after seeing bit y in state s. State 0 is a
//   context that has seen nothing; no transition leads back to it.
#pragma once

#include <cstdint>

namespace px {

extern int16_t stretch8_table[256];
extern int32_t counter_rate_table[256];
extern uint16_t squash8_table[256];
extern const uint8_t bit_history_next_state[256][2];

// Samples the stretch and squash tables, so `init_stretch_squash` must have
// run first. Idempotent.
void init_counter_tables();

}  // namespace px
