// The plain reference forms of the residual codes, run at the reference
// level: one channel's codes through the shared code loop with the common
// binary decoder, and the residuals value by value with the bit reader's own
// steps. Written to be read against the format; the fast forms must give
// the same.
#include <cstddef>

#include "codecs/audio/residual_code_loops.h"
#include "codecs/audio/residual_codes_reference.h"
#include "modelling/binary_decoder.h"

namespace px {

Status plain_residual_codes(ResidualCodeModel& m, const uint8_t* in, const uint8_t* end,
                            uint8_t* codes, uint32_t count, uint32_t& used) {
  uint32_t framed = 0;
  if (const Status s = code_stream_length(in, end, framed); s != Status::ok) return s;
  BinaryDecoder decoder;
  decoder.init(in + 2, in + framed);
  code_residual_codes(m, decoder, codes, count);
  used = framed;
  return Status::ok;
}

void plain_residuals(int32_t* residuals, uint32_t count, const uint8_t* codes, BitReader& bits) {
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
