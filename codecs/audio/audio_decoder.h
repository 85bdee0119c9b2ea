// The lossless audio codec. One `AudioDecoder` belongs to each decoder
// object for its whole run; its adaptive state carries from one audio block
// to the next unless a block's reset flag is set, and every non-audio block
// resets it.
//
// Not built yet: `decode_audio_block` reports `unsupported`.
#pragma once

#include <cstdint>
#include <memory>

#include "modelling/stage.h"

namespace px {

struct AudioDecoder {
  // Back to the initial adaptive state.
  void reset();
};

// A decoder in its initial state; empty when its models cannot be
// allocated.
std::unique_ptr<AudioDecoder> create_audio_decoder();

// Decodes one block into the `unpacked_size` bytes at `out` (just appended
// to the output). `payload` holds the bytes present in the archive of the
// block's stated `payload_size`; the rest reads as 0.
Status decode_audio_block(AudioDecoder& decoder, ByteView payload, uint32_t payload_size,
                          uint8_t* out, uint32_t unpacked_size);

}  // namespace px
