// Test-side audio encoder: turns PCM bytes into audio block payloads that the
// program's decoder must turn back into the same bytes.
//
// It keeps an `AudioDecoder` of its own as its state and inverts each step of
// a frame with the decoder's own code: the PCM writer's running sums become
// first differences, the cross-channel filters and the three LMS stages are
// run backwards sample by sample (the residual is the target minus the
// filter's prediction, and the filter's own decode step then adapts it
// exactly as the decoder will), and the residual codes go through the code
// model with the test-side binary encoder. So a payload decodes right only if
// both sides agree bit for bit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "codecs/audio/audio_decoder.h"
#include "codecs/audio/audio_frame.h"
#include "codecs/audio/residual_codes_reference.h"
#include "modelling/stretch_squash.h"
#include "tests/support/binary_encoder.h"
#include "tests/support/bit_writer.h"

namespace px::test {

// What a frame chooses; the rest follows from the PCM and the frame size.
struct AudioFrameChoice {
  uint8_t format_code = 0;   // fast_path + 2 x channel mode + 6 x sample format (0..29)
  uint8_t prefix_field = 0;  // 0..8; 6 takes `escape`
  uint8_t escape = 0;
  bool cross = false;
  uint8_t cross_shift[2] = {0, 0};  // 4-bit values a, b
  bool stage_on[3][2] = {};
  uint8_t stage_shift[3][2] = {};  // 3-bit values

  uint8_t header() const { return static_cast<uint8_t>(format_code + 30 * prefix_field); }
  uint32_t prefix_length() const { return prefix_field == 6 ? escape + 6u : prefix_field; }

  // Every stage on with the given shifts, cross on for stereo.
  static AudioFrameChoice all_on(uint8_t format_code, uint8_t s0 = 4, uint8_t s1 = 2,
                                 uint8_t s2 = 1, uint8_t a = 6, uint8_t b = 6) {
    AudioFrameChoice c;
    c.format_code = format_code;
    c.cross = (format_code / 2) % 3 != 0;
    c.cross_shift[0] = a;
    c.cross_shift[1] = b;
    for (uint32_t ch = 0; ch < 2; ++ch) {
      c.stage_on[0][ch] = c.stage_on[1][ch] = c.stage_on[2][ch] = true;
      c.stage_shift[0][ch] = s0;
      c.stage_shift[1][ch] = s1;
      c.stage_shift[2][ch] = s2;
    }
    return c;
  }
};

// The code, extra bits and sign of one residual (code 0 for 0); the first
// code whose range holds the magnitude.
struct ResidualSymbol {
  uint32_t code = 0;
  uint32_t extra_bits = 0;
  uint32_t extra = 0;
  uint32_t sign = 0;
};
inline ResidualSymbol residual_symbol(int32_t r) {
  ResidualSymbol s;
  if (r == 0) return s;
  s.sign = r < 0 ? 1u : 0u;
  const uint32_t m = r < 0 ? 0u - static_cast<uint32_t>(r) : static_cast<uint32_t>(r);
  for (uint32_t code = 1; code < 64; ++code) {
    const uint32_t pair = residual_code_groups[code - 1] >> 1;
    const ResidualGroupParams g = residual_group_params[pair];
    uint64_t lo = code, hi = code;
    if (g.extra_bits) {
      lo = ((static_cast<uint64_t>(code - 1 - g.base_code) << g.extra_bits) +
            residual_group_bases[pair]) +
           1;
      hi = lo + (uint64_t{1} << g.extra_bits) - 1;
    }
    if (m >= lo && m <= hi) {
      s.code = code;
      s.extra_bits = g.extra_bits;
      s.extra = static_cast<uint32_t>(m - lo);
      return s;
    }
  }
  throw std::logic_error("no residual code");
}

// One channel's code stream: the 16-bit byte count and the coded bytes.
inline std::vector<uint8_t> encode_code_stream(ResidualCodeModel& model, const uint8_t* codes,
                                               uint32_t count) {
  BinaryEncoder enc;
  std::vector<uint8_t> copy(codes, codes + count);
  code_residual_codes(model, enc, copy.data(), count);
  const std::vector<uint8_t>& body = enc.finish();
  if (body.size() > 0xFFFF) throw std::length_error("code stream over 65535 bytes");
  std::vector<uint8_t> out(body.size() + 2);
  out[0] = static_cast<uint8_t>(body.size());
  out[1] = static_cast<uint8_t>(body.size() >> 8);
  std::copy(body.begin(), body.end(), out.begin() + 2);
  return out;
}

class AudioEncoder {
 public:
  AudioEncoder() : state_(create_audio_decoder()) {
    if (!state_) throw std::bad_alloc();
  }

  // Mirrors the decoder's reset (a block with the reset flag, or any
  // non-audio block).
  void reset() { state_->reset(); }
  AudioDecoder& state() { return *state_; }

  // One frame of `size` output bytes (1..65536) from pcm[0..size).
  std::vector<uint8_t> encode_frame(const AudioFrameChoice& choice, const uint8_t* pcm,
                                    uint32_t size) {
    AudioDecoder& d = *state_;
    // The header is one byte: a prefix field of 8 fits only with format
    // codes 0 to 15.
    if (choice.format_code + 30u * choice.prefix_field > 255)
      throw std::invalid_argument("format and prefix field do not fit the header byte");
    const AudioFrameHeader header = split_frame_header(choice.header());
    const AudioFrameFormat format = frame_format_of(header);
    const bool stereo_modes = header.channel_mode != mono;
    const uint32_t channels = stereo_modes ? 2 : 1;
    const uint32_t prefix = choice.prefix_length();
    if (prefix > size) throw std::invalid_argument("prefix longer than the frame");
    const AudioFrameSizes sizes = frame_sizes(size - prefix, format.sample_bytes, stereo_modes);
    const uint32_t n = sizes.per_channel, w = format.sample_bytes;

    std::vector<uint8_t> out = {choice.header()};
    if (header.prefix_field == 6) out.push_back(choice.escape);
    out.insert(out.end(), pcm, pcm + prefix);
    const uint8_t* const samples = pcm + prefix;
    out.insert(out.end(), samples + sizes.values * w, pcm + size);

    // Samples back to the writer's running sums, then to first differences.
    std::vector<int32_t> v(sizes.values);
    uint32_t prev[2] = {0, 0};
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t s[2] = {0, 0};
      for (uint32_t c = 0; c < channels; ++c)
        s[c] = read_sample(samples + (i * channels + c) * w, w, format.little_endian != 0);
      if (header.channel_mode == stereo_difference) {
        const uint32_t a = s[0], b = s[1];
        s[0] = a - b;
        s[1] = b + static_cast<uint32_t>(static_cast<int32_t>(s[0]) >> 1);
      }
      for (uint32_t c = 0; c < channels; ++c) {
        v[c * n + i] = static_cast<int32_t>(s[c] - prev[c]);
        prev[c] = s[c];
      }
    }

    // The switches as the decoder will read them, then the filters run
    // backwards: cross-channel first, then stage 0, 1, 2.
    BitWriter bits;
    if (stereo_modes) {
      bits.write_bits(choice.cross ? 1 : 0, 1);
      if (choice.cross) {
        bits.write_bits(choice.cross_shift[0], 4);
        bits.write_bits(choice.cross_shift[1], 4);
        d.stereo_filters.set_shifts(static_cast<uint8_t>(16 + choice.cross_shift[0]),
                                    static_cast<uint8_t>(16 + choice.cross_shift[1]));
      } else {
        d.stereo_filters.reset();
      }
    }
    for (uint32_t s = 0; s < 3; ++s) {
      for (uint32_t c = 0; c < channels; ++c) {
        LmsFilter16& f = d.stage_filters[2 * s + c];
        bits.write_bits(choice.stage_on[s][c] ? 1 : 0, 1);
        if (choice.stage_on[s][c]) {
          bits.write_bits(choice.stage_shift[s][c], 3);
          f.shift = static_cast<uint8_t>(8 + choice.stage_shift[s][c]);
        } else {
          f.reset();
        }
      }
    }
    if (stereo_modes && choice.cross) {
      // Channel 0 sees channel 1's previous output (0 at the frame's first
      // sample time), channel 1 sees channel 0's output of the same time.
      int32_t p = 0;
      for (uint32_t i = 0; i < n; ++i) {
        const int32_t t0 = v[i], t1 = v[n + i];
        v[i] = invert_cross(d.stereo_filters.channels[0], t0, p);
        v[n + i] = invert_cross(d.stereo_filters.channels[1], t1, t0);
        p = t1;
      }
    }
    for (uint32_t s = 0; s < 3; ++s) {
      for (uint32_t c = 0; c < channels; ++c) {
        if (!choice.stage_on[s][c]) continue;
        LmsFilter16& f = d.stage_filters[2 * s + c];
        for (uint32_t i = 0; i < n; ++i) {
          const int32_t target = v[c * n + i];
          const int32_t r = static_cast<int32_t>(static_cast<uint32_t>(target) -
                                                 static_cast<uint32_t>(f.prediction));
          if (f.decode_sample(r) != target) throw std::logic_error("filter inversion");
          v[c * n + i] = r;
        }
      }
    }

    std::vector<uint8_t> codes(sizes.values);
    std::vector<ResidualSymbol> symbols(sizes.values);
    for (uint32_t i = 0; i < sizes.values; ++i) {
      symbols[i] = residual_symbol(v[i]);
      codes[i] = static_cast<uint8_t>(symbols[i].code);
    }
    for (uint32_t c = 0; c < channels && n != 0; ++c) {
      const std::vector<uint8_t> stream =
          encode_code_stream(d.code_models[c], codes.data() + c * n, n);
      out.insert(out.end(), stream.begin(), stream.end());
    }
    for (const ResidualSymbol& s : symbols) {
      if (s.code == 0) continue;
      if (s.extra_bits) bits.write_bits(s.extra, s.extra_bits);
      bits.write_bits(s.sign, 1);
    }
    const std::vector<uint8_t> bit_bytes = bits.finish(false);
    out.insert(out.end(), bit_bytes.begin(), bit_bytes.end());
    return out;
  }

  // A whole block: frames of 65536 output bytes, the last one shorter;
  // `choose` gives each frame's choice by its index.
  std::vector<uint8_t> encode_block(const std::vector<uint8_t>& pcm,
                                    const std::function<AudioFrameChoice(uint32_t)>& choose) {
    std::vector<uint8_t> out;
    uint32_t index = 0;
    for (size_t at = 0; at < pcm.size(); at += audio_frame_max_output, ++index) {
      const uint32_t size =
          static_cast<uint32_t>(std::min<size_t>(pcm.size() - at, audio_frame_max_output));
      const std::vector<uint8_t> frame = encode_frame(choose(index), pcm.data() + at, size);
      out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
  }
  std::vector<uint8_t> encode_block(const std::vector<uint8_t>& pcm,
                                    const AudioFrameChoice& choice) {
    return encode_block(pcm, [&](uint32_t) { return choice; });
  }

 private:
  static int32_t invert_cross(CrossChannelFilter& half, int32_t target, int32_t other) {
    const int32_t correction = half.begin(other);
    const int32_t r =
        static_cast<int32_t>(static_cast<uint32_t>(target) - static_cast<uint32_t>(correction));
    half.finish(r, target);
    return r;
  }

  // A sample's W bytes, sign-extended (any high bits would do: the writer
  // drops them).
  static uint32_t read_sample(const uint8_t* p, uint32_t w, bool little_endian) {
    uint32_t v = 0;
    for (uint32_t k = 0; k < w; ++k) v = (v << 8) | p[little_endian ? w - 1 - k : k];
    const uint32_t shift = 32 - 8 * w;
    return static_cast<uint32_t>(static_cast<int32_t>(v << shift) >> shift);
  }

  std::unique_ptr<AudioDecoder> state_;
};

}  // namespace px::test
