#include "codecs/bwt/bwt_codec.h"

namespace px {

// Placeholders until the BWT codec is built: each reports failure.

uint32_t decode_bwt_entropy(uint8_t*, uint32_t, uint32_t) { return 0; }

bool inverse_bwt(uint8_t*, uint32_t, uint32_t, uint32_t) { return false; }

uint32_t expand_coded_matches(ByteReader, const uint8_t*, uint32_t, uint8_t*, uint32_t) { return 0; }

uint32_t expand_history_matches(ByteReader, const uint8_t*, uint32_t, uint8_t*, uint32_t,
                                const uint8_t*) {
  return 0;
}

}  // namespace px
