// Adaptive 32-bit counters indexed by a bit-history state or a small context.
//
// Bits 8..31 of a counter are the probability of a 1 (as a fraction of 2^32,
// so counter >> 20 is the 12-bit probability); bits 0..7 count the updates
// so far, up to the map's limit, and select the adaptation rate: a young
// counter moves fast, an old one slowly.
#pragma once

#include <cstdint>

#include "codecs/cm/cm_tables.h"
#include "modelling/counter_tables.h"
#include "modelling/model_helpers.h"

namespace px {

// The input a counter gives the mixer: the stretch of its 12-bit
// probability, centred on 0.
inline int16_t counter_stretch(uint32_t counter) { return stretch_centered[counter >> 20]; }

struct CounterMap {
  uint32_t* counters = nullptr;
  uint32_t* chosen = nullptr;    // counter that predicted the current bit
  uint32_t value = 0x80000000u;  // its value as read when chosen
  uint32_t size = 0;

  void reset() {
    fill_u32(counters, 0x80000000u, size);
    chosen = counters;
    value = 0x80000000u;
  }

  // Trains the chosen counter with the coded bit (see train_counter).
  void update(uint32_t bit, uint32_t limit) { *chosen = train_counter(value, bit, limit); }

  // Chooses the counter for the next bit; returns its stretched probability.
  int32_t select(uint32_t index) {
    chosen = counters + index;
    value = *chosen;
    return counter_stretch(value);
  }
};

}  // namespace px
