/*
 * Fills adaptive-probability-map rows: row 0 gets the pinned ends and the sampled squash values,
 * then it is copied forward into the other rows.
 */
#include "modelling/model_helpers.h"

#include "modelling/stretch_squash.h"

namespace px {

void init_apm_rows(uint16_t* table, uint32_t rows, uint32_t cols, uint32_t step, uint32_t start) {
  if (rows == 0 || cols == 0) return;
  table[0] = 0;
  table[cols - 1] = 0xFFFF;
  for (uint32_t j = 1; j + 1 < cols; ++j)
    table[j] = static_cast<uint16_t>(squash_table[start + (j - 1) * step] * 16u);
  // Forward copy reads rows already written, so every row repeats row 0.
  const uint64_t copies = static_cast<uint64_t>(cols) * (rows - 1);
  for (uint64_t i = 0; i < copies; ++i) table[cols + i] = table[i];
}

}  // namespace px
