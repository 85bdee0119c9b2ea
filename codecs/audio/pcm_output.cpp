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

namespace {

// The general loop for one layout, the width, byte order and mode known at
// compile time, so that each sample is a few stores with no test between.
template <uint32_t Width, bool LittleEndian, AudioChannelMode Mode>
void write_layout(uint8_t* out, uint32_t n, const int32_t* values) {
  uint32_t s0 = 0, s1 = 0;  // running sums, wrapping
  if constexpr (Mode == mono) {
    for (uint32_t i = 0; i < n; ++i) {
      s0 += static_cast<uint32_t>(values[i]);
      put_sample(out, s0, Width, LittleEndian);
    }
  } else {
    const int32_t* ch1 = values + n;
    for (uint32_t i = 0; i < n; ++i) {
      s0 += static_cast<uint32_t>(values[i]);
      s1 += static_cast<uint32_t>(ch1[i]);
      uint32_t a, b;
      samples_of(s0, s1, Mode == stereo_difference, a, b);
      put_sample(out, a, Width, LittleEndian);
      put_sample(out, b, Width, LittleEndian);
    }
  }
}

template <uint32_t Width, bool LittleEndian>
void write_width(uint8_t* out, uint32_t n, const int32_t* values, uint8_t mode) {
  if (mode == mono)
    write_layout<Width, LittleEndian, mono>(out, n, values);
  else if (mode == stereo)
    write_layout<Width, LittleEndian, stereo>(out, n, values);
  else
    write_layout<Width, LittleEndian, stereo_difference>(out, n, values);
}

}  // namespace

void write_pcm_frame(uint8_t* out, uint32_t n, const int32_t* values, AudioFrameFormat format) {
  const bool stereo_modes = format.channel_mode != mono;
  const bool difference = format.channel_mode == stereo_difference;
  const uint32_t width = format.sample_bytes;
  const bool le = format.little_endian != 0;
  if (format.fast_path && stereo_modes && width == 2 && le) {
    // The dedicated loop of 16-bit little-endian stereo: two words per
    // sample time.
    const int32_t* ch1 = values + n;
    uint32_t s0 = 0, s1 = 0;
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
  const uint8_t mode = format.channel_mode;
  if (width == 1)
    write_width<1, false>(out, n, values, mode);
  else if (width == 2 && le)
    write_width<2, true>(out, n, values, mode);
  else if (width == 2)
    write_width<2, false>(out, n, values, mode);
  else if (le)
    write_width<3, true>(out, n, values, mode);
  else
    write_width<3, false>(out, n, values, mode);
}

}  // namespace px
