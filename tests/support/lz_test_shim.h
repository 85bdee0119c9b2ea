// The LZ codec as the LZ tests drive it: one model for a test file, as the
// codec's state holds it (made by the first block, released between tests
// that need a fresh one), a block decode on the kernels a run on this
// machine chooses (or those given), and a freshly initialised model for the
// test-side encoder.
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/lz/lz_model.h"
#include "tests/support/kernels.h"

namespace px::test {

inline LzModelPtr lz_model;
inline void release_lz_model() { lz_model.reset(); }
inline Status decode_lz(const uint8_t* payload, uint32_t payload_size, uint8_t* out, uint32_t size,
                        const uint8_t* history_start, Kernels kernels = fastest_kernels()) {
  if (!lz_model) lz_model = create_lz_model();
  if (!lz_model) return Status::out_of_memory;
  return decode_lz_block(*lz_model, ByteView(payload, payload_size), out, size, history_start,
                         kernels);
}

inline std::unique_ptr<LzModel> fresh_model() {
  auto m = std::make_unique<LzModel>();
  m->init();
  return m;
}

}  // namespace px::test
