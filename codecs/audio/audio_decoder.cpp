#include "codecs/audio/audio_decoder.h"

namespace px {

// Placeholders until the audio codec is built.

void AudioDecoder::reset() {}

bool create_audio_decoder(AudioDecoder&) { return true; }

bool decode_audio_block(AudioDecoder&, const uint8_t*, uint32_t, uint8_t*, uint32_t) { return false; }

}  // namespace px
