// PCM output: the last step of an audio frame. The reconstructed values of
// each channel are first differences; the writer sums them from 0 in every
// frame, undoes the difference coding of the `stereo_difference` mode and
// stores each sample in 1, 2 or 3 bytes in the frame's byte order, the
// channels interleaved. Bits above the sample width are dropped.
#pragma once

#include <cstdint>

namespace px {

enum AudioChannelMode : uint8_t { mono = 0, stereo = 1, stereo_difference = 2 };

struct AudioFrameFormat {
  uint8_t fast_path = 0;      // bit 0 of the frame header; never changes the bytes
  uint8_t little_endian = 0;  // low byte first (0 for 8-bit samples)
  uint8_t sample_bytes = 1;   // 1, 2 or 3
  uint8_t channel_mode = mono;
};

// Writes n sample times (n x channels x sample_bytes bytes) from `values`:
// channel 0's n values, then, in the stereo modes, channel 1's n values.
void write_pcm_frame(uint8_t* out, uint32_t n, const int32_t* values, AudioFrameFormat format);

}  // namespace px
