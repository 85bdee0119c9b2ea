// Test-side encoder of CM block payloads: runs the model's own per-bit code
// with the test BinaryEncoder, so a payload it writes decodes with
// CmModel::decode_block under a model in the same state.
#pragma once

#include <cstdint>
#include <vector>

#include "codecs/cm/cm_kernel.h"
#include "codecs/cm/cm_model.h"
#include "tests/support/binary_encoder.h"

namespace px::test {

// Encodes n bytes with `model` (which advances exactly as the decoder's will).
inline std::vector<uint8_t> encode_cm_block(CmModel& model, const uint8_t* data, uint32_t n) {
  BinaryEncoder encoder;
  if (n == 0) return {};
  // code_block only reads the bytes when it runs an encoder.
  model.code_block(encoder, const_cast<uint8_t*>(data), n);
  return encoder.finish();
}

inline std::vector<uint8_t> encode_cm_block(CmModel& model, const std::vector<uint8_t>& data) {
  return encode_cm_block(model, data.data(), static_cast<uint32_t>(data.size()));
}

}  // namespace px::test
