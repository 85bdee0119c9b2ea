// Tables shared by the LZ and context-mixing codecs' counters and bit
// histories, and the update rule of their 32-bit counters.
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
//
// All are constants built by the compiler (counter_tables.cpp), like the
// stretch and squash tables they sample.
#pragma once

#include <cstdint>

#include "modelling/stretch_squash.h"

namespace px {

struct CounterTables {
  int16_t stretch8[256];
  int32_t counter_rate[256];
  uint16_t squash8[256];
};

constexpr CounterTables build_counter_tables(const LogisticTables& logistic) {
  CounterTables t{};
  t.stretch8[0] = -2048;
  t.stretch8[1] = -1792;
  t.stretch8[2] = -1536;
  for (int i = 3; i <= 252; ++i)
    t.stretch8[i] = static_cast<int16_t>(logistic.stretch[16 * i + 8] - 2048);
  t.stretch8[253] = 1535;
  t.stretch8[254] = 1791;
  t.stretch8[255] = 2047;

  t.counter_rate[0] = 255;
  for (int n = 1; n < 256; ++n) t.counter_rate[n] = 1024 / (2 * n + 3);

  for (int j = 0; j < 256; ++j) t.squash8[j] = logistic.squash[16 * j + 8];
  t.squash8[0] = 0;
  t.squash8[255] = 4095;
  return t;
}

extern const CounterTables counter_tables;
inline constexpr const int16_t (&stretch8_table)[256] = counter_tables.stretch8;
inline constexpr const int32_t (&counter_rate_table)[256] = counter_tables.counter_rate;
inline constexpr const uint16_t (&squash8_table)[256] = counter_tables.squash8;

// (next state after a 0, next state after a 1) for states 0..255.
inline constexpr uint8_t bit_history_next_state[256][2] = {
    {1, 2},     {3, 5},     {4, 6},     {7, 10},    {8, 12},    {9, 13},    {11, 14},   {15, 19},
    {16, 23},   {17, 24},   {18, 25},   {20, 27},   {21, 28},   {22, 29},   {26, 30},   {31, 33},
    {32, 35},   {32, 35},   {32, 35},   {32, 35},   {34, 37},   {34, 37},   {34, 37},   {34, 37},
    {34, 37},   {34, 37},   {36, 39},   {36, 39},   {36, 39},   {36, 39},   {38, 40},   {41, 43},
    {42, 45},   {42, 45},   {44, 47},   {44, 47},   {46, 49},   {46, 49},   {48, 51},   {48, 51},
    {50, 52},   {53, 43},   {54, 57},   {54, 57},   {56, 59},   {56, 59},   {58, 61},   {58, 61},
    {60, 63},   {60, 63},   {62, 65},   {62, 65},   {50, 66},   {67, 55},   {68, 57},   {68, 57},
    {70, 73},   {70, 73},   {72, 75},   {72, 75},   {74, 77},   {74, 77},   {76, 79},   {76, 79},
    {62, 81},   {62, 81},   {64, 82},   {83, 69},   {84, 71},   {84, 71},   {86, 73},   {86, 73},
    {44, 89},   {44, 89},   {88, 91},   {88, 91},   {90, 49},   {90, 49},   {76, 93},   {76, 93},
    {78, 95},   {78, 95},   {80, 96},   {97, 69},   {98, 87},   {98, 87},   {100, 45},  {100, 45},
    {72, 75},   {72, 75},   {74, 77},   {74, 77},   {48, 103},  {48, 103},  {92, 105},  {92, 105},
    {80, 106},  {107, 69},  {108, 87},  {108, 87},  {110, 57},  {110, 57},  {62, 113},  {62, 113},
    {92, 115},  {92, 115},  {80, 116},  {117, 85},  {118, 87},  {118, 87},  {120, 57},  {120, 57},
    {62, 123},  {62, 123},  {92, 125},  {92, 125},  {94, 126},  {127, 85},  {128, 101}, {128, 101},
    {130, 57},  {130, 57},  {62, 133},  {62, 133},  {102, 135}, {102, 135}, {94, 136},  {137, 85},
    {138, 101}, {138, 101}, {140, 57},  {140, 57},  {62, 143},  {62, 143},  {102, 145}, {102, 145},
    {94, 146},  {147, 99},  {148, 101}, {148, 101}, {68, 57},   {68, 57},   {62, 81},   {62, 81},
    {102, 149}, {102, 149}, {104, 150}, {151, 99},  {152, 111}, {112, 153}, {104, 154}, {155, 99},
    {156, 111}, {112, 157}, {104, 158}, {159, 99},  {160, 111}, {112, 161}, {104, 162}, {163, 109},
    {164, 111}, {112, 165}, {114, 166}, {167, 109}, {168, 121}, {122, 169}, {114, 170}, {171, 109},
    {172, 121}, {122, 173}, {114, 174}, {175, 109}, {176, 121}, {122, 177}, {114, 178}, {179, 109},
    {180, 121}, {122, 181}, {114, 182}, {183, 119}, {184, 121}, {122, 185}, {124, 186}, {187, 119},
    {188, 131}, {132, 189}, {124, 190}, {191, 119}, {192, 131}, {132, 193}, {124, 194}, {195, 119},
    {196, 131}, {132, 197}, {124, 198}, {199, 119}, {200, 131}, {132, 201}, {124, 202}, {203, 119},
    {204, 131}, {132, 205}, {124, 206}, {207, 119}, {208, 131}, {132, 209}, {124, 210}, {211, 129},
    {212, 131}, {132, 213}, {134, 214}, {215, 129}, {216, 141}, {142, 217}, {134, 218}, {219, 129},
    {220, 141}, {142, 221}, {134, 222}, {223, 129}, {224, 141}, {142, 225}, {134, 226}, {227, 129},
    {228, 141}, {142, 229}, {134, 230}, {231, 129}, {232, 141}, {142, 233}, {134, 234}, {235, 129},
    {236, 141}, {142, 237}, {134, 238}, {239, 129}, {240, 141}, {142, 241}, {134, 242}, {243, 129},
    {244, 141}, {142, 245}, {134, 246}, {247, 139}, {248, 141}, {142, 249}, {144, 250}, {251, 139},
    {252, 69},  {80, 253},  {144, 254}, {251, 139}, {255, 69},  {80, 253},  {144, 254}, {255, 69},
};

// Adaptive 32-bit counters: bits 8..31 are the probability of a 1 (as a
// fraction of 2^32, so v >> 20 is the 12-bit probability) and bits 0..7
// count the updates so far, which select the adaptation rate.
//
// The probability step after bit y at rate r is (y 2^23 - v / 2^9) r with
// its low 8 bits dropped. It is formed in unsigned arithmetic, which wraps
// by definition; the signed value lies within +-2^23 * 255 < 2^31, so the
// low 32 bits are exactly those of the signed product, and added to v they
// keep the probability within 0..2^32 - 1.
inline uint32_t counter_step(uint32_t v, uint32_t bit, uint32_t rate) {
  return (((bit << 23) - (v >> 9)) * rate) & ~0xFFu;
}

// The counter trained with the coded bit at rate `rate`; the count goes up
// by one while it is below `limit` (at most 255) and stays otherwise.
inline uint32_t train_counter(uint32_t v, uint32_t bit, uint32_t limit, uint32_t rate) {
  return v + counter_step(v, bit, rate) + ((v & 0xFFu) < limit ? 1u : 0u);
}

// The same at the rate of the counter's own count.
inline uint32_t train_counter(uint32_t v, uint32_t bit, uint32_t limit) {
  return train_counter(v, bit, limit, static_cast<uint32_t>(counter_rate_table[v & 0xFFu]));
}

}  // namespace px
