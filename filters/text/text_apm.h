// The interpolating probability maps of the text stages' models (line
// breaks, numbers): a row of 16-bit entries over the stretched domain. The
// caller passes s, the stretched input probability times the row's factor;
// its bits above the low 12 pick two neighbouring entries, the low 12 weigh
// them. The update moves the nearer of the two.
#pragma once

#include <cstdint>

#include "modelling/model_helpers.h"

namespace px::text_detail {

inline uint32_t apm_lookup(const uint16_t* row, uint32_t s) {
  const uint32_t j = s >> 12, w = s & 4095u;
  return ((4096u - w) * row[j] + w * row[j + 1]) >> 16;
}
inline void apm_update(uint16_t* row, uint32_t s, uint32_t y, uint32_t target, uint32_t rate) {
  uint16_t& a = row[(s >> 12) + ((s >> 11) & 1u)];
  a = static_cast<uint16_t>(step_toward(a, y * target, rate));
}

}  // namespace px::text_detail
