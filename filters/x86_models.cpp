#include "filters/x86_models.h"

#include <cstring>

namespace px {

namespace {

// The first row of every map: 0, the squash values at 584 + 585 k (k = 0..5)
// times 16, and 65535. The rows are all equal, so one is built and copied.
void init_kind_apm(uint16_t (&apm)[64][8]) {
  init_apm_rows(apm[0], 1, 8, 585, 584);
  for (uint32_t r = 1; r < 64; ++r) std::memcpy(apm[r], apm[0], sizeof apm[0]);
}

}  // namespace

void BranchKindModel::init() {
  history = 0;
  for (auto& row : probs)
    for (uint16_t& p : row) p = 0x8000;
  init_kind_apm(apm);
}

void init_jump_index_models(uint16_t (&models)[jump_index_model_count]) {
  for (uint16_t& p : models) p = 0x8000;
}

void init_jump_offset_models(uint16_t (&models)[jump_offset_model_count]) {
  for (uint16_t& p : models) p = 0x8000;
}

}  // namespace px
