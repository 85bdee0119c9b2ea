#include "codecs/audio/audio_decoder.h"

#include <new>

namespace px {

// Placeholders until the audio codec is built.

void AudioDecoder::reset() {}

std::unique_ptr<AudioDecoder> create_audio_decoder() {
  return std::unique_ptr<AudioDecoder>(new (std::nothrow) AudioDecoder());
}

Status decode_audio_block(AudioDecoder&, ByteView, uint32_t, uint8_t*, uint32_t) {
  return Status::unsupported;
}

}  // namespace px
