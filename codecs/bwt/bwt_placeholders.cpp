#include "codecs/bwt/bwt_stages.h"

namespace px {

// Placeholders until the BWT codec is built: each stage reports
// `unsupported`.

Status decode_bwt_entropy(uint8_t*, uint32_t, uint32_t, ProgressSink&, uint32_t&) {
  return Status::unsupported;
}

Status inverse_bwt(uint8_t*, uint32_t, uint32_t, uint32_t) { return Status::unsupported; }

Status expand_coded_matches(ByteView, ByteView, StageOutput&) { return Status::unsupported; }

Status expand_history_matches(ByteView, ByteView, StageOutput&, const uint8_t*) {
  return Status::unsupported;
}

}  // namespace px
