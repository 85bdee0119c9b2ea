#include "codecs/audio/pcm_output.h"

namespace px {

namespace {

inline void put_sample(uint8_t*& out, uint32_t v, uint32_t width, bool little_endian) {
  if (width == 1) {
    *out++ = static_cast<uint8_t>(v);
  } else if (width == 2) {
    out[little_endian ? 0 : 1] = static_cast<uint8_t>(v);
    out[little_endian ? 1 : 0] = static_cast<uint8_t>(v >> 8);
    out += 2;
  } else {
    out[little_endian ? 0 : 2] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[little_endian ? 2 : 0] = static_cast<uint8_t>(v >> 16);
    out += 3;
  }
}

// One sample time from the running sums: the two channels' samples, with the
// difference coding undone (s0 is L - R, s1 is R + ((L - R) >> 1)).
inline void samples_of(uint32_t s0, uint32_t s1, bool difference, uint32_t& a, uint32_t& b) {
  a = s0;
  b = s1;
  if (difference) {
    b = s1 - static_cast<uint32_t>(static_cast<int32_t>(s0) >> 1);
    a = b + s0;
  }
}

}  // namespace

void write_pcm_frame(uint8_t* out, uint32_t n, const int32_t* values, AudioFrameFormat format) {
  const bool stereo_modes = format.channel_mode != mono;
  const bool difference = format.channel_mode == stereo_difference;
  const uint32_t width = format.sample_bytes;
  const bool le = format.little_endian != 0;
  uint32_t s0 = 0, s1 = 0;  // running sums, wrapping
  if (!stereo_modes) {
    for (uint32_t i = 0; i < n; ++i) {
      s0 += static_cast<uint32_t>(values[i]);
      put_sample(out, s0, width, le);
    }
    return;
  }
  const int32_t* ch1 = values + n;
  if (format.fast_path && width == 2 && le) {
    // The dedicated loop of 16-bit little-endian stereo: two words per
    // sample time.
    for (uint32_t i = 0; i < n; ++i) {
      s0 += static_cast<uint32_t>(values[i]);
      s1 += static_cast<uint32_t>(ch1[i]);
      uint32_t a, b;
      samples_of(s0, s1, difference, a, b);
      const uint32_t pair = (a & 0xFFFFu) | (b << 16);
      out[0] = static_cast<uint8_t>(pair);
      out[1] = static_cast<uint8_t>(pair >> 8);
      out[2] = static_cast<uint8_t>(pair >> 16);
      out[3] = static_cast<uint8_t>(pair >> 24);
      out += 4;
    }
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    s0 += static_cast<uint32_t>(values[i]);
    s1 += static_cast<uint32_t>(ch1[i]);
    uint32_t a, b;
    samples_of(s0, s1, difference, a, b);
    put_sample(out, a, width, le);
    put_sample(out, b, width, le);
  }
}

}  // namespace px
