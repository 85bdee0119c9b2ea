/*
 * Resets every run probability to one half, then starts the decoder.
 */
#include "modelling/run_coder.h"

namespace px {

void RunCoder::init(ByteView bytes) {
  for (uint16_t& p : run_models) p = 0x8000;
  coder.init(bytes.data(), bytes.data() + bytes.size());
}

}  // namespace px
