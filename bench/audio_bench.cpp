// Audio decode speed: 16-bit stereo with all three LMS stages and the
// cross-channel pair on, and 24-bit mono with all three stages, each on the
// plain scalar path and on every vector kernel this machine has, in one run
// so that the ratios compare like with like; `speedup` gives the ratios with
// the paths taking turns, the figure to quote. The payloads are made once by
// the test-side encoder from synthesised PCM (tones with a little noise).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "codecs/audio/audio_decoder.h"
#include "codecs/audio/audio_frame.h"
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

// One decode of the whole payload from the initial state; false when the
// bytes are not the PCM.
// The frames go to memory whose room was set aside once (`out` keeps its
// capacity from one decode to the next).
bool decode_once(px::AudioDecoder& d, const Prepared& p, px::MemoryOutput& out) {
  d.reset();
  out.bytes.clear();
  out.bytes.reserve(p.pcm.size());
  px::OutputSink sink = out.sink();
  const px::Status s = px::decode_audio_block(d, px::ByteView(p.payload.data(), p.payload.size()),
                                              static_cast<uint32_t>(p.payload.size()), sink,
                                              static_cast<uint32_t>(p.pcm.size()));
  benchmark::DoNotOptimize(out.bytes.data());
  return s == px::Status::ok && out.bytes == p.pcm;
}

void decode(benchmark::State& state, int which, px::AudioKernel kernel) {
  if (!px::audio_kernel_available(kernel)) {
    state.SkipWithError("kernel not available here");
    return;
  }
  const Prepared& p = prepared(which);
  auto d = px::create_audio_decoder();
  d->kernel = kernel;
  px::MemoryOutput out;
  for (auto _ : state)
    if (!decode_once(*d, p, out)) state.SkipWithError("wrong decode");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(p.pcm.size()));
  state.counters["ratio"] =
      static_cast<double>(p.payload.size()) / static_cast<double>(p.pcm.size());
}

// The vector paths' speed against the plain scalar path, with the paths
// taking turns within every iteration (scalar, SSE2, AVX2, each over the
// whole payload), so that a clock that drifts during the run slows all of
// them alike: the counters are each vector path's time over the scalar
// path's, summed over the iterations. The time reported is that of all
// three.
void speedup(benchmark::State& state, int which) {
  const Prepared& p = prepared(which);
  std::vector<px::AudioKernel> kernels;
  for (px::AudioKernel k : {px::AudioKernel::scalar, px::AudioKernel::sse2, px::AudioKernel::avx2})
    if (px::audio_kernel_available(k)) kernels.push_back(k);
  std::unique_ptr<px::AudioDecoder> d[3];
  for (size_t k = 0; k < kernels.size(); ++k) {
    d[k] = px::create_audio_decoder();
    d[k]->kernel = kernels[k];
  }
  px::MemoryOutput out;
  double seconds[3] = {0, 0, 0};
  for (auto _ : state) {
    for (size_t k = 0; k < kernels.size(); ++k) {
      const auto start = std::chrono::steady_clock::now();
      const bool right = decode_once(*d[k], p, out);
      seconds[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!right) state.SkipWithError("wrong decode");
    }
  }
  for (size_t k = 1; k < kernels.size(); ++k)
    state.counters[kernels[k] == px::AudioKernel::avx2 ? "avx2_x" : "sse2_x"] = seconds[0] / seconds[k];
}

BENCHMARK_CAPTURE(speedup, stereo16, 0)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(speedup, mono24, 1)->Unit(benchmark::kMillisecond)->MinTime(3);

// The residual codes alone (both channels' code streams of every frame of
// the 16-bit stereo payload): the plain loop, the fast loop one channel
// after the other, and the two channels decoded together with the coder
// normalised by a branch, without one on the AVX2 kernel's processors
// (flat) and without one in x86-64's own instructions (flat_baseline).
// MB/s count PCM bytes, as above.
struct CodeStreams {
  std::vector<Bytes> streams[2];
  std::vector<Bytes> pairs;  // a frame's two streams one after the other
  std::vector<uint32_t> counts;
  size_t pcm_bytes = 0;
};

const CodeStreams& code_streams() {
  static CodeStreams cs;
  if (!cs.counts.empty()) return cs;
  const Prepared& p = prepared(0);
  auto d = px::create_audio_decoder();
  d->kernel = px::AudioKernel::scalar;  // leaves the fast loops to the timed runs
  px::ResidualCodeModel models[2];
  models[0].reset();
  models[1].reset();
  std::vector<uint8_t> out(px::audio_frame_max_output);
  size_t pos = 0;
  for (size_t at = 0; at < p.pcm.size(); at += px::audio_frame_max_output) {
    const uint32_t size = static_cast<uint32_t>(std::min<size_t>(p.pcm.size() - at, px::audio_frame_max_output));
    const uint32_t used = px::decode_audio_frame(*d, p.payload.data() + pos,
                                                 static_cast<uint32_t>(p.payload.size() - pos), out.data(), size);
    if (used == 0) break;
    pos += used;
    const uint32_t n = size / 4;
    cs.counts.push_back(n);
    for (uint32_t c = 0; c < 2; ++c)
      cs.streams[c].push_back(px::test::encode_code_stream(models[c], d->codes.get() + c * n, n));
    cs.pcm_bytes += size;
    Bytes both = cs.streams[0].back();
    both.insert(both.end(), cs.streams[1].back().begin(), cs.streams[1].back().end());
    cs.pairs.push_back(std::move(both));
  }
  return cs;
}

enum class CodeLoop { plain, fast, pair, pair_flat, pair_flat_baseline };

void residual_codes(benchmark::State& state, CodeLoop loop) {
  if (loop == CodeLoop::pair_flat && !px::audio_kernel_available(px::AudioKernel::avx2)) {
    state.SkipWithError("no AVX2 kernel here");
    return;
  }
  const CodeStreams& cs = code_streams();
  px::ResidualCodeModel models[2];
  std::vector<uint8_t> codes(px::audio_frame_max_output);
  const px::PairLoop form = loop == CodeLoop::pair_flat            ? px::PairLoop::flat
                            : loop == CodeLoop::pair_flat_baseline ? px::PairLoop::flat_baseline
                                                                   : px::PairLoop::branch;
  for (auto _ : state) {
    models[0].reset();
    models[1].reset();
    for (size_t f = 0; f < cs.counts.size(); ++f) {
      if (loop >= CodeLoop::pair) {
        const Bytes& both = cs.pairs[f];
        px::decode_residual_code_pair(models, both.data(), both.data() + both.size(), codes.data(), cs.counts[f],
                                      form);
        continue;
      }
      for (uint32_t c = 0; c < 2; ++c) {
        const Bytes& s = cs.streams[c][f];
        if (loop == CodeLoop::fast)
          px::decode_residual_codes_fast(models[c], s.data(), s.data() + s.size(), codes.data(), cs.counts[f]);
        else
          px::decode_residual_codes(models[c], s.data(), s.data() + s.size(), codes.data(), cs.counts[f]);
      }
    }
    benchmark::DoNotOptimize(codes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(cs.pcm_bytes));
}

BENCHMARK_CAPTURE(residual_codes, stereo16_plain, CodeLoop::plain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(residual_codes, stereo16_fast, CodeLoop::fast)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(residual_codes, stereo16_pair, CodeLoop::pair)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(residual_codes, stereo16_pair_flat, CodeLoop::pair_flat)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(residual_codes, stereo16_pair_flat_baseline, CodeLoop::pair_flat_baseline)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(decode, stereo16_scalar, 0, px::AudioKernel::scalar)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, stereo16_sse2, 0, px::AudioKernel::sse2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, stereo16_avx2, 0, px::AudioKernel::avx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, mono24_scalar, 1, px::AudioKernel::scalar)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, mono24_sse2, 1, px::AudioKernel::sse2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, mono24_avx2, 1, px::AudioKernel::avx2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
