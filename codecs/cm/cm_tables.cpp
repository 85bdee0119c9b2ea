#include "codecs/cm/cm_tables.h"

#include "modelling/counter_tables.h"
#include "modelling/stretch_squash.h"

namespace px {

uint32_t hash_out_table4[256];
uint32_t hash_out_table6[256];
uint32_t hash_out_table8[256];
uint32_t hash_out_table10[256];
uint32_t hash_out_table24[256];
uint8_t model_select_flags[256];
int16_t stretch_centered[4096];
uint8_t next_state_by_bit[2][256];

namespace {

uint32_t power_mod32(uint32_t m, unsigned n) {
  uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i) r *= m;
  return r;
}

void fill_removal_table(uint32_t* table, uint32_t multiplier, unsigned window) {
  const uint32_t base = power_mod32(multiplier, window);
  for (uint32_t c = 0; c < 256; ++c) table[c] = c * base;
}

uint8_t select_flags_for(uint32_t f, uint32_t s) {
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

}  // namespace

void init_cm_tables() {
  fill_removal_table(hash_out_table4, kHash4Multiplier, 4);
  fill_removal_table(hash_out_table6, kHash6Multiplier, 6);
  fill_removal_table(hash_out_table8, kHash8Multiplier, 8);
  fill_removal_table(hash_out_table10, kHash10Multiplier, 10);
  fill_removal_table(hash_out_table24, kHash24Multiplier, 24);
  for (uint32_t f = 0; f < 16; ++f)
    for (uint32_t s = 0; s < 16; ++s) model_select_flags[(f << 4) | s] = select_flags_for(f, s);
  init_stretch_squash();
  init_counter_tables();
  for (uint32_t p = 0; p < 4096; ++p)
    stretch_centered[p] = static_cast<int16_t>(static_cast<int32_t>(stretch_table[p]) - 2048);
  for (uint32_t state = 0; state < 256; ++state)
    for (uint32_t bit = 0; bit < 2; ++bit) next_state_by_bit[bit][state] = bit_history_next_state[state][bit];
}

}  // namespace px
