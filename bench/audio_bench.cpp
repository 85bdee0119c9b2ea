// Audio decode speed: 16-bit stereo with all three LMS stages and the
// cross-channel pair on, and 24-bit mono with all three stages, each on the
// plain reference path and on every vector kernel this machine has, in one
// run so that the ratios compare like with like; `speedup` gives the ratios
// with the paths taking turns, the figure to quote, and the gain of each
// kernel's inline assembly over the C form of its steps. The payloads are made once by
// the test-side encoder from synthesised PCM (tones with a little noise).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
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
      p[0].payload = enc.encode_block(
          p[0].pcm, px::test::AudioFrameChoice::all_on(2 + 6 * 2, 3, 1, 0, 10, 10));
    } else {
      p[1].pcm = music(1 << 19, 1, 3);  // 1.5 MiB of 24-bit mono, little-endian
      p[1].payload =
          enc.encode_block(p[1].pcm, px::test::AudioFrameChoice::all_on(0 + 6 * 4, 3, 1, 0));
    }
    done[which] = true;
  }
  return p[which];
}

// One decode of the whole payload from the initial state; false when the
// bytes are not the PCM.
// The frames go to memory whose room was set aside once (`out` keeps its
// capacity from one decode to the next).
bool decode_once(px::AudioDecoder& d, const Prepared& p, px::Kernels kernels,
                 px::MemoryOutput& out) {
  d.reset();
  out.bytes.clear();
  out.bytes.reserve(p.pcm.size());
  px::OutputSink sink = out.sink();
  const px::Status s = px::decode_audio_block(d, px::ByteView(p.payload.data(), p.payload.size()),
                                              static_cast<uint32_t>(p.payload.size()), sink,
                                              static_cast<uint32_t>(p.pcm.size()), kernels);
  benchmark::DoNotOptimize(out.bytes.data());
  return s == px::Status::ok && out.bytes == p.pcm;
}

void decode(benchmark::State& state, int which, px::Kernels kernels) {
  if (!px::kernel_available(kernels.level)) {
    state.SkipWithError("kernel not available here");
    return;
  }
  const Prepared& p = prepared(which);
  auto d = px::create_audio_decoder();
  px::MemoryOutput out;
  for (auto _ : state)
    if (!decode_once(*d, p, kernels, out)) state.SkipWithError("wrong decode");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(p.pcm.size()));
  state.counters["ratio"] =
      static_cast<double>(p.payload.size()) / static_cast<double>(p.pcm.size());
}

// The paths `speedup` and the code-loop ratios take turns on: the plain
// reference path, then each vector level this machine has with its inline
// assembly and with the C form of the steps that have assembly.
struct Path {
  px::Kernels kernels;
  std::string name;
};
std::vector<Path> paths() {
  std::vector<Path> v = {{px::Kernels{px::Kernel::reference}, "reference"}};
  for (const px::Kernel k : {px::Kernel::sse2, px::Kernel::avx2}) {
    if (!px::kernel_available(k)) continue;
    v.push_back({px::Kernels{k, true}, px::kernel_name(k)});
    v.push_back({px::Kernels{k, false}, std::string(px::kernel_name(k)) + "_c"});
  }
  return v;
}

// The vector paths' speed against the plain reference path, with the paths
// taking turns within every iteration (each over the whole payload), so that
// a clock that drifts during the run slows all of them alike: the counters
// are each path's time over the reference path's (`avx2_x`; `avx2_c_x` for
// the C form of the assembly steps), and each C form's time over that with
// assembly (`avx2_asm_gain`), summed over the iterations. The time reported
// is that of all the paths.
void speedup(benchmark::State& state, int which) {
  const Prepared& p = prepared(which);
  const std::vector<Path> ps = paths();
  auto d = px::create_audio_decoder();
  px::MemoryOutput out;
  std::vector<double> seconds(ps.size(), 0.0);
  for (auto _ : state) {
    for (size_t k = 0; k < ps.size(); ++k) {
      const auto start = std::chrono::steady_clock::now();
      const bool right = decode_once(*d, p, ps[k].kernels, out);
      seconds[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!right) state.SkipWithError("wrong decode");
    }
  }
  for (size_t k = 1; k < ps.size(); ++k) {
    state.counters[ps[k].name + "_x"] = seconds[0] / seconds[k];
    if (!ps[k].kernels.assembly)
      state.counters[ps[k - 1].name + "_asm_gain"] = seconds[k] / seconds[k - 1];
  }
}

BENCHMARK_CAPTURE(speedup, stereo16, 0)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(speedup, mono24, 1)->Unit(benchmark::kMillisecond)->MinTime(3);

// The residual codes alone (both channels' code streams of every frame of
// the 16-bit stereo payload): the plain reference loop, the fast loop one
// channel after the other (`single`), and the paired loop that decodes both
// channels together with the coder normalised without a branch, at each
// level (its normalisation differs) with assembly and with the C form
// (`_c`). MB/s count PCM bytes, as above.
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
  px::ResidualCodeModel models[2];
  models[0].reset();
  models[1].reset();
  std::vector<uint8_t> out(px::audio_frame_max_output);
  size_t pos = 0;
  for (size_t at = 0; at < p.pcm.size(); at += px::audio_frame_max_output) {
    const uint32_t size =
        static_cast<uint32_t>(std::min<size_t>(p.pcm.size() - at, px::audio_frame_max_output));
    uint32_t used = 0;
    // The reference path: it leaves the fast loops to the timed runs.
    const uint32_t left = static_cast<uint32_t>(p.payload.size() - pos);
    if (px::decode_audio_frame(*d, p.payload.data() + pos, left, out.data(), size,
                               px::Kernels{px::Kernel::reference}, used) != px::Status::ok)
      break;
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

// Every frame's code streams once, from the initial models: channel by
// channel (`paired` false) or both channels at once. The first failure's
// status, if any.
px::Status decode_code_streams(const CodeStreams& cs, px::Kernels kernels, bool paired,
                               uint8_t* codes) {
  px::ResidualCodeModel models[2];
  models[0].reset();
  models[1].reset();
  uint32_t used = 0;
  for (size_t f = 0; f < cs.counts.size(); ++f) {
    const uint32_t streams = paired ? 1 : 2;
    for (uint32_t c = 0; c < streams; ++c) {
      const Bytes& in = paired ? cs.pairs[f] : cs.streams[c][f];
      const px::Status s =
          px::decode_residual_codes(paired ? models : &models[c], paired ? 2 : 1, in.data(),
                                    in.data() + in.size(), codes, cs.counts[f], kernels, used);
      if (s != px::Status::ok) return s;
    }
  }
  benchmark::DoNotOptimize(codes);
  return px::Status::ok;
}

void residual_codes(benchmark::State& state, px::Kernels kernels, bool paired) {
  if (!px::kernel_available(kernels.level)) {
    state.SkipWithError("kernel not available here");
    return;
  }
  const CodeStreams& cs = code_streams();
  std::vector<uint8_t> codes(px::audio_frame_max_output);
  if (decode_code_streams(cs, kernels, paired, codes.data()) != px::Status::ok) {
    state.SkipWithError("a code stream does not decode");
    return;
  }
  // The timed runs repeat the decode just checked: their status is the same.
  for (auto _ : state) static_cast<void>(decode_code_streams(cs, kernels, paired, codes.data()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(cs.pcm_bytes));
}

// Each code loop's assembly against its C form, the two taking turns in
// every iteration as in `speedup`: the counters are the C form's time over
// the assembly's (`single_asm_gain` for the fast loop one channel after the
// other, `pair_avx2_asm_gain` for the paired loop at a level).
void residual_code_speedup(benchmark::State& state) {
  const CodeStreams& cs = code_streams();
  std::vector<uint8_t> codes(px::audio_frame_max_output);
  struct Loop {
    px::Kernels kernels;
    bool paired;
    std::string name;
  };
  std::vector<Loop> loops;
  for (const bool assembly : {true, false})
    loops.push_back({px::Kernels{px::Kernel::sse2, assembly}, false, "single"});
  for (const px::Kernel k : {px::Kernel::sse2, px::Kernel::avx2})
    if (px::kernel_available(k))
      for (const bool assembly : {true, false})
        loops.push_back(
            {px::Kernels{k, assembly}, true, std::string("pair_") + px::kernel_name(k)});
  for (const Loop& loop : loops)
    if (decode_code_streams(cs, loop.kernels, loop.paired, codes.data()) != px::Status::ok) {
      state.SkipWithError("a code stream does not decode");
      return;
    }
  std::vector<double> seconds(loops.size(), 0.0);
  for (auto _ : state) {
    for (size_t k = 0; k < loops.size(); ++k) {
      const auto start = std::chrono::steady_clock::now();
      // Checked above: the timed runs repeat a decode that succeeds.
      static_cast<void>(decode_code_streams(cs, loops[k].kernels, loops[k].paired, codes.data()));
      seconds[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  for (size_t k = 0; k + 1 < loops.size(); k += 2)
    state.counters[loops[k].name + "_asm_gain"] = seconds[k + 1] / seconds[k];
}

constexpr px::Kernels reference{px::Kernel::reference};
constexpr px::Kernels sse2{px::Kernel::sse2, true}, sse2_c{px::Kernel::sse2, false};
constexpr px::Kernels avx2{px::Kernel::avx2, true}, avx2_c{px::Kernel::avx2, false};

BENCHMARK(residual_code_speedup)->Unit(benchmark::kMillisecond)->MinTime(3);
constexpr auto ms = benchmark::kMillisecond;
BENCHMARK_CAPTURE(residual_codes, stereo16_reference, reference, false)->Unit(ms);
BENCHMARK_CAPTURE(residual_codes, stereo16_single, sse2, false)->Unit(ms);
BENCHMARK_CAPTURE(residual_codes, stereo16_single_c, sse2_c, false)->Unit(ms);
BENCHMARK_CAPTURE(residual_codes, stereo16_pair_sse2, sse2, true)->Unit(ms);
BENCHMARK_CAPTURE(residual_codes, stereo16_pair_sse2_c, sse2_c, true)->Unit(ms);
BENCHMARK_CAPTURE(residual_codes, stereo16_pair_avx2, avx2, true)->Unit(ms);
BENCHMARK_CAPTURE(residual_codes, stereo16_pair_avx2_c, avx2_c, true)->Unit(ms);

BENCHMARK_CAPTURE(decode, stereo16_reference, 0, reference)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, stereo16_sse2, 0, sse2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, stereo16_avx2, 0, avx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, mono24_reference, 1, reference)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, mono24_sse2, 1, sse2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, mono24_avx2, 1, avx2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
