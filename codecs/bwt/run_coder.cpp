#include "codecs/bwt/run_coder.h"

namespace px {

void RunCoder::init(const uint8_t* begin, const uint8_t* end) {
  for (uint16_t& p : run_models) p = 0x8000;
  coder.init(begin, end);
}

// Placeholders until the run coder is built.
uint32_t RunCoder::decode_mantissa(uint32_t) { return 0; }

void expand_byte_runs(RunCoder&, const uint8_t*, uint32_t, uint8_t*, uint32_t& cap_io) { cap_io = 0; }

}  // namespace px
