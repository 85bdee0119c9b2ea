// PCM made in the tests: tones, chirps, noise and full-scale extremes, in
// every sample layout the codec writes.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codecs/audio/audio_decoder.h"
#include "common/kernel.h"
#include "common/output_sink.h"
#include "tests/support/kernels.h"
#include "tests/support/test_rng.h"

namespace px::test {

// One audio block decoded into memory: the status and the bytes its frames
// handed to the sink (those before a failing frame).
struct AudioBlockRun {
  Status status;
  std::vector<uint8_t> out;
};
inline AudioBlockRun decode_audio_to_memory(AudioDecoder& d, ByteView present,
                                            uint32_t payload_size, uint32_t unpacked_size,
                                            Kernels kernels) {
  MemoryOutput memory;
  OutputSink sink = memory.sink();
  const Status s = decode_audio_block(d, present, payload_size, sink, unpacked_size, kernels);
  return {s, std::move(memory.bytes)};
}

enum class Signal { tone, chirp, noise, extremes, silence_bursts };

// `frames` sample times of `channels` channels, `width` bytes per sample,
// little- or big-endian. Samples are signed (also 8-bit ones: the codec
// does not care).
inline std::vector<uint8_t> make_pcm(Signal kind, uint32_t frames, uint32_t channels,
                                     uint32_t width, bool little_endian, uint64_t seed = 1) {
  Rng rng(seed);
  const double full = static_cast<double>((1u << (8 * width - 1)) - 1);
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(frames) * channels * width);
  for (uint32_t i = 0; i < frames; ++i) {
    for (uint32_t c = 0; c < channels; ++c) {
      const double t = i / 44100.0;
      double x = 0;
      switch (kind) {
        case Signal::tone:
          x = 0.6 * std::sin(2 * M_PI * (440.0 + 110 * c) * t) +
              0.2 * std::sin(2 * M_PI * 3000 * t);
          x += ((rng() & 0xFF) / 255.0 - 0.5) * 0.002;
          break;
        case Signal::chirp: x = 0.8 * std::sin(2 * M_PI * (100 * t + 4000 * t * t) + c); break;
        case Signal::noise: x = static_cast<int32_t>(rng()) / 2147483648.0; break;
        case Signal::extremes:
          x = (rng() & 1) ? 1.0 : -1.0;
          if ((rng() & 7) == 0) x = 0;
          break;
        case Signal::silence_bursts:
          x = ((i / 3000) % 2) ? 0.5 * std::sin(2 * M_PI * 1000 * t) : 0.0;
          break;
      }
      int64_t s = std::llround(x * full);
      if (kind == Signal::extremes && x < 0) s = -static_cast<int64_t>(full) - 1;
      const uint32_t u = static_cast<uint32_t>(s);
      for (uint32_t k = 0; k < width; ++k) {
        const uint32_t byte = little_endian ? k : width - 1 - k;
        out.push_back(static_cast<uint8_t>(u >> (8 * byte)));
      }
    }
  }
  return out;
}

}  // namespace px::test
