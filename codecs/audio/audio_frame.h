// One audio frame: a header byte, raw prefix and tail bytes, a code stream
// per channel and one bit stream with the filter switches and the residual
// bits; the samples are rebuilt through the filter cascade and written as
// PCM.
//
// Header byte h = fast_path + 2 x channel mode + 6 x sample format
// + 30 x prefix field. Input in order: h; an escape byte e when the prefix
// field is 6 (prefix length e + 6, else the field itself); the prefix bytes;
// the tail bytes; channel 0's code stream; channel 1's (stereo modes); the
// bit stream: the cross switch (stereo modes; then 4 + 4 bits of shifts),
// per stage 0..2 and channel a switch bit (then 3 bits of shift), the
// residual bits, padding to a byte. Output: prefix, PCM, tail.
#pragma once

#include <cstdint>

#include "codecs/audio/audio_decoder.h"
#include "codecs/audio/pcm_output.h"

namespace px {

struct AudioFrameHeader {
  uint8_t fast_path;
  uint8_t channel_mode;   // AudioChannelMode
  uint8_t sample_format;  // 0 pcm8, 1 pcm16_be, 2 pcm16_le, 3 pcm24_be, 4 pcm24_le
  uint8_t prefix_field;   // 0..8; 6 means an escape byte follows
};

constexpr AudioFrameHeader split_frame_header(uint8_t h) {
  return {static_cast<uint8_t>(h % 2), static_cast<uint8_t>((h / 2) % 3),
          static_cast<uint8_t>((h / 6) % 5), static_cast<uint8_t>(h / 30)};
}

constexpr AudioFrameFormat frame_format_of(const AudioFrameHeader& h) {
  AudioFrameFormat f;
  f.fast_path = h.fast_path;
  f.channel_mode = h.channel_mode;
  f.sample_bytes =
      h.sample_format == 0 ? 1 : static_cast<uint8_t>(2 + ((h.sample_format - 1) >> 1));
  f.little_endian = h.sample_format == 0 ? 0 : static_cast<uint8_t>((h.sample_format - 1) & 1);
  return f;
}

// Sample values N and tail bytes T of a frame with M bytes for samples:
// N = M / W, rounded down to an even number in the stereo modes.
struct AudioFrameSizes {
  uint32_t values;       // N
  uint32_t per_channel;  // n
  uint32_t tail;         // T
};
constexpr AudioFrameSizes frame_sizes(uint32_t m, uint32_t sample_bytes, bool stereo_modes) {
  uint32_t n = m / sample_bytes;
  if (stereo_modes) n &= ~1u;
  return {n, stereo_modes ? n / 2 : n, m - n * sample_bytes};
}

// Decodes one frame of `size` output bytes (1..65536) from `in`, which has
// `left` bytes to the payload's end, with the forms `kernels` chooses. On ok
// `used` is the input bytes the frame used (at least 1). `truncated` when the
// input ends where the frame needs more, `corrupt` for a prefix longer than
// the frame.
Status decode_audio_frame(AudioDecoder& decoder, const uint8_t* in, uint32_t left, uint8_t* out,
                          uint32_t size, Kernels kernels, uint32_t& used);

}  // namespace px
