#include "codecs/audio/audio_frame.h"

#include <algorithm>
#include <cstring>

#include "common/bit_reader.h"

namespace px {

namespace {

// Copies up to n raw bytes; false when the input ends first (the bytes that
// were there are copied).
bool copy_raw(uint8_t* to, const uint8_t*& from, const uint8_t* end, uint32_t n) {
  const size_t have = static_cast<size_t>(end - from);
  const size_t take = std::min<size_t>(have, n);
  if (take) std::memcpy(to, from, take);
  from += take;
  return take == n;
}

// The 8-tap stages 2 and 1 of every channel in one call, which the vector
// kernels run sample time by sample time, when every channel has the same
// ones switched on (the usual case); the result is that of the stage-by-stage
// order. Returns the stages left to run: 1, or 3 when the switches differ.
uint32_t run_low_order_stages(AudioDecoder& d, const bool (&on)[3][2], uint32_t channels,
                              int32_t* values, uint32_t n, Kernels kernels) {
  LmsFilter16* filters[4];
  uint32_t stages = 0;
  for (uint32_t s = 3; s-- > 1;) {
    bool all = true, any = false;
    for (uint32_t c = 0; c < channels; ++c) {
      all = all && on[s][c];
      any = any || on[s][c];
    }
    if (any && !all) return 3;
    if (!all) continue;
    for (uint32_t c = 0; c < channels; ++c) {
      LmsFilter16& f = d.stage_filters[2 * s + c];
      if (f.order != 8) return 3;
      filters[stages * channels + c] = &f;
    }
    ++stages;
  }
  int32_t* const samples[2] = {values, values + n};
  if (stages == 0) return 1;
  lms16_low_order_cascade(filters, stages, channels, samples, n, kernels);
  return 1;
}

}  // namespace

Status decode_audio_frame(AudioDecoder& d, const uint8_t* in, uint32_t left, uint8_t* out,
                          uint32_t size, Kernels kernels, uint32_t& used) {
  if (left == 0) return Status::truncated;
  const uint8_t* const end = in + left;
  const uint8_t* p = in;
  const AudioFrameHeader header = split_frame_header(*p++);
  const AudioFrameFormat format = frame_format_of(header);
  const bool stereo_modes = header.channel_mode != mono;
  const uint32_t channels = stereo_modes ? 2 : 1;

  uint32_t prefix = header.prefix_field;
  if (prefix == 6) {
    if (p == end) return Status::truncated;
    prefix = *p++ + 6u;
  }
  if (prefix > size) return Status::corrupt;
  if (!copy_raw(out, p, end, prefix)) return Status::truncated;

  const AudioFrameSizes sizes = frame_sizes(size - prefix, format.sample_bytes, stereo_modes);
  const uint32_t n = sizes.per_channel;
  if (!copy_raw(out + prefix + sizes.values * format.sample_bytes, p, end, sizes.tail))
    return Status::truncated;

  uint8_t* const codes = d.codes.get();
  uint32_t code_bytes = 0;
  if (const Status s =
          decode_residual_codes(d.code_models, channels, p, end, codes, n, kernels, code_bytes);
      s != Status::ok)
    return s;
  p += code_bytes;

  // The bit stream may read ahead into the next frame's bytes; only the bits
  // used count.
  BitReader bits;
  bits.init(p, static_cast<size_t>(end - p));
  bool cross = false;
  if (stereo_modes) {
    cross = bits.read_bits(1) != 0;
    if (cross) {
      const uint32_t a = bits.read_bits(4);
      const uint32_t b = bits.read_bits(4);
      d.stereo_filters.set_shifts(static_cast<uint8_t>(16 + a), static_cast<uint8_t>(16 + b));
    } else {
      d.stereo_filters.reset();
    }
  }
  bool on[3][2] = {};
  for (uint32_t s = 0; s < 3; ++s) {
    for (uint32_t c = 0; c < channels; ++c) {
      LmsFilter16& filter = d.stage_filters[2 * s + c];
      on[s][c] = bits.read_bits(1) != 0;
      if (on[s][c])
        filter.shift = static_cast<uint8_t>(8 + bits.read_bits(3));
      else
        filter.reset();
    }
  }
  int32_t* const values = d.values.get();
  decode_residuals(values, sizes.values, codes, bits, kernels);

  // The bits delivered, rounded up to whole bytes. A word load at or past
  // the payload's end delivers nothing and does not move the position, so a
  // stream that ends on a word boundary can end up to 3 bytes early; that is
  // the format's own rule.
  // In 32-bit arithmetic as the format has it: when the stream starts at or
  // past the payload's end nothing was delivered, the count wraps, and the
  // cap below ends the frame at the payload's end.
  const uint32_t bit_bytes = (static_cast<uint32_t>(bits.cur) * 8u + 7u - bits.bits_left) >> 3;
  const uint64_t frame_end = static_cast<uint64_t>(p - in) + bit_bytes;
  used = static_cast<uint32_t>(std::min<uint64_t>(frame_end, left));

  // Stage 2 first: each stage's output is the input of the one before it.
  // Stages 2 and 1 together where they can; then the stages below `first`.
  const uint32_t first = run_low_order_stages(d, on, channels, values, n, kernels);
  for (uint32_t s = first; s-- > 0;)
    for (uint32_t c = 0; c < channels; ++c)
      if (on[s][c]) d.stage_filters[2 * s + c].decode_block(values + c * n, n, kernels);
  if (cross) d.stereo_filters.decode(values, values + n, n, kernels);

  write_pcm_frame(out + prefix, n, values, format);
  return Status::ok;
}

}  // namespace px
