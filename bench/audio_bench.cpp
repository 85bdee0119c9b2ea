// Audio decode speed: 16-bit stereo with all three LMS stages and the
// cross-channel pair on, and 24-bit mono with all three stages, each on the
// plain scalar path and on every vector kernel this machine has, in one run
// so that the ratios compare like with like. The payloads are made once by
// the test-side encoder from synthesised PCM (tones with a little noise).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "codecs/audio/audio_decoder.h"
#include "modelling/stretch_squash.h"
#include "tests/support/audio_encoder.h"
#include "tests/support/test_rng.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes music(uint32_t frames, uint32_t channels, uint32_t width) {
  px::test::Rng rng(7);
  Bytes out;
  const double full = static_cast<double>((1u << (8 * width - 1)) - 1);
  for (uint32_t i = 0; i < frames; ++i) {
    for (uint32_t c = 0; c < channels; ++c) {
      const double t = i / 44100.0;
      double x = 0.35 * std::sin(2 * M_PI * (220.0 + 3 * c) * t) +
                 0.2 * std::sin(2 * M_PI * 1320.0 * t + c) * std::sin(2 * M_PI * 0.7 * t) +
                 0.1 * std::sin(2 * M_PI * (500 + 2000 * std::fmod(t, 1.0)) * t);
      x += ((rng() & 0xFFFF) / 65535.0 - 0.5) * 0.01;
      const uint32_t u = static_cast<uint32_t>(std::lround(x * full));
      for (uint32_t k = 0; k < width; ++k) out.push_back(static_cast<uint8_t>(u >> (8 * k)));
    }
  }
  return out;
}

struct Prepared {
  Bytes pcm;
  Bytes payload;
};

const Prepared& prepared(int which) {
  static Prepared p[2];
  static bool done[2] = {false, false};
  if (!done[which]) {
    px::test::AudioEncoder enc;
    if (which == 0) {
      p[0].pcm = music(1 << 19, 2, 2);  // 2 MiB of 16-bit stereo, little-endian
      p[0].payload = enc.encode_block(p[0].pcm, px::test::AudioFrameChoice::all_on(2 + 6 * 2, 3, 1, 0, 10, 10));
    } else {
      p[1].pcm = music(1 << 19, 1, 3);  // 1.5 MiB of 24-bit mono, little-endian
      p[1].payload = enc.encode_block(p[1].pcm, px::test::AudioFrameChoice::all_on(0 + 6 * 4, 3, 1, 0));
    }
    done[which] = true;
  }
  return p[which];
}

void decode(benchmark::State& state, int which, px::AudioKernel kernel) {
  if (!px::audio_kernel_available(kernel)) {
    state.SkipWithError("kernel not available here");
    return;
  }
  const Prepared& p = prepared(which);
  auto d = px::create_audio_decoder();
  d->kernel = kernel;
  Bytes out(p.pcm.size());
  for (auto _ : state) {
    d->reset();
    const px::Status s = px::decode_audio_block(*d, px::ByteView(p.payload.data(), p.payload.size()),
                                                static_cast<uint32_t>(p.payload.size()), out.data(),
                                                static_cast<uint32_t>(out.size()));
    if (s != px::Status::ok || out != p.pcm) state.SkipWithError("wrong decode");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(p.pcm.size()));
  state.counters["ratio"] =
      static_cast<double>(p.payload.size()) / static_cast<double>(p.pcm.size());
}

BENCHMARK_CAPTURE(decode, stereo16_scalar, 0, px::AudioKernel::scalar)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, stereo16_sse2, 0, px::AudioKernel::sse2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, stereo16_avx2, 0, px::AudioKernel::avx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, mono24_scalar, 1, px::AudioKernel::scalar)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, mono24_sse2, 1, px::AudioKernel::sse2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, mono24_avx2, 1, px::AudioKernel::avx2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
