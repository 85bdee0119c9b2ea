// Test-side encoder of CM block payloads: runs the model's own per-bit code
// with the test BinaryEncoder, so a payload it writes decodes with
// CmModel::decode_block under a model in the same state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codecs/cm/cm_kernel.h"
#include "codecs/cm/cm_model.h"
#include "common/kernel.h"
#include "tests/support/binary_encoder.h"
#include "tests/support/kernels.h"

namespace px::test {

// A model for a test or a tool to code with. Their parameters always build
// one, so a model that cannot be built ends the process with its status
// instead of coming back empty.
inline CmModelPtr make_cm_model(uint32_t hash_bits, uint32_t match_bits, uint32_t history) {
  CmModelPtr model;
  if (const Status s = create_cm_model(hash_bits, match_bits, history, model); s != Status::ok) {
    std::fprintf(stderr, "CM model %u/%u/%u: %s\n", hash_bits, match_bits, history, status_name(s));
    std::abort();
  }
  return model;
}

// Encodes n bytes with `model` (which advances exactly as the decoder's
// will), with the form `kernels` selects; by default the fastest the
// machine has, as the program runs.
inline std::vector<uint8_t> encode_cm_block(CmModel& model, const uint8_t* data, uint32_t n,
                                            Kernels kernels = fastest_kernels()) {
  BinaryEncoder encoder;
  if (n == 0) return {};
  // code_block only reads the bytes when it runs an encoder.
  model.code_block(encoder, const_cast<uint8_t*>(data), n, kernels);
  return encoder.finish();
}

inline std::vector<uint8_t> encode_cm_block(CmModel& model, const std::vector<uint8_t>& data,
                                            Kernels kernels = fastest_kernels()) {
  return encode_cm_block(model, data.data(), static_cast<uint32_t>(data.size()), kernels);
}

}  // namespace px::test
