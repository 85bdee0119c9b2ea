#include "codecs/audio/residual_codes.h"

#include "modelling/model_helpers.h"

namespace px {

void ResidualCodeModel::reset() {
  std::fill(std::begin(node_probs), std::end(node_probs), uint16_t{32768});
  std::fill(std::begin(run_probs), std::end(run_probs), uint16_t{32768});
  init_apm_rows(node_apm, 64, 9, 512, 511);
}

uint32_t decode_residual_codes(ResidualCodeModel& m, const uint8_t* in, const uint8_t* end,
                               uint8_t* codes, uint32_t count) {
  if (count == 0) return 0;
  const size_t left = static_cast<size_t>(end - in);
  if (left < 2) return 0;
  const uint32_t n = in[0] + 256u * in[1];
  if (n > left - 2) return 0;
  BinaryDecoder decoder;
  decoder.init(in + 2, in + 2 + n);
  code_residual_codes(m, decoder, codes, count);
  return n + 2;
}

void decode_residuals(int32_t* residuals, uint32_t count, const uint8_t* codes, BitReader& bits) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t code = codes[i];
    if (code == 0) {
      residuals[i] = 0;
      continue;
    }
    const uint32_t pair = residual_code_groups[code - 1] >> 1;
    const ResidualGroupParams g = residual_group_params[pair];
    // The extra bits and the sign bit follow each other: one read of e + 1
    // (at most 31) bits.
    const uint32_t e = g.extra_bits;
    const uint32_t bits_read = bits.read_bits(e + 1);
    const uint32_t sign = bits_read & 1u;
    uint32_t m = code;
    if (e != 0)
      m = ((((code - 1u - g.base_code) << e) + residual_group_bases[pair]) | (bits_read >> 1)) + 1u;
    residuals[i] = static_cast<int32_t>(sign ? 0u - m : m);
  }
}

}  // namespace px
