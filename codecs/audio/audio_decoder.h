// The lossless audio codec. One `AudioDecoder` lives for the whole run; its
// adaptive state carries from one audio block to the next unless a block's
// reset flag is set, and every non-audio block resets it.
//
// Not built yet: `decode_audio_block` reports failure.
#pragma once

#include <cstdint>

namespace px {

struct AudioDecoder {
  // Back to the initial adaptive state.
  void reset();
};

// Fills a newly allocated decoder with its initial state; false when its
// models cannot be allocated.
bool create_audio_decoder(AudioDecoder& decoder);

// Decodes one block into the `unpacked_size` bytes at `out` (just appended to
// the output); false when a frame fails.
bool decode_audio_block(AudioDecoder& decoder, const uint8_t* payload, uint32_t payload_size,
                        uint8_t* out, uint32_t unpacked_size);

}  // namespace px
