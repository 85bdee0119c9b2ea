// BWT decode speed: the entropy stage and the inverse transform apart, at
// 1 MiB and 16 MiB blocks (16 MiB - 1 takes the packed entries, 16 MiB the
// separate column copy), each fast form beside its plain reference form
// (the stage with the fastest kernels and with the reference ones)
// and a memcpy of the same size. Blocks are made once with the test-side
// encoder from text (this machine's files, generated text to fill up).
//
//   px_bench_bwt [--benchmark_filter=...]
//
// For whole-process runs, bench/bwt-archives writes BWT archives of real
// text and binary at both block sizes, with bzip2 files of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <vector>

#include "codecs/bwt/bwt_stages.h"
#include "common/progress.h"
#include "tests/bwt/bwt_test_data.h"
#include "tests/support/bwt_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Prepared {
  Bytes plain;
  px::test::BwtColumn column;
  Bytes payload;  // entropy-coded column
};

const Prepared& prepared(size_t n) {
  static std::map<size_t, Prepared> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  Prepared p;
  p.plain = px::test::text_data(n);
  p.column = px::test::forward_bwt(p.plain);
  p.payload =
      px::test::encode_entropy_payload(p.column.column, px::test::even_segments(n), [](size_t) {
        return px::test::SegmentPlan{px::test::SegmentKind::distance_coded, true};
      });
  return cache.emplace(n, std::move(p)).first->second;
}

// Working memory as the history gives it: the block, then its room.
Bytes& arena(size_t bytes) {
  static Bytes a;
  if (a.size() < bytes) a.assign(bytes, 0);
  return a;
}

template <bool Fast>
void entropy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Prepared& p = prepared(n);
  Bytes& mem = arena(3 * n + p.payload.size() + 64);
  std::string lines;
  px::ProgressSink sink;
  sink.capture = &lines;
  const px::Kernels kernels =
      Fast ? px::choose_kernels(px::Kernel::avx2, true) : px::Kernels{px::Kernel::reference};
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(mem.data(), p.payload.data(), p.payload.size());
    lines.clear();
    state.ResumeTiming();
    uint32_t length = 0;
    const px::Status s =
        px::decode_bwt_entropy(mem.data(), static_cast<uint32_t>(p.payload.size()),
                               static_cast<uint32_t>(mem.size()), sink, length, kernels);
    if (s != px::Status::ok || length != n) state.SkipWithError("entropy stage failed");
    benchmark::DoNotOptimize(mem.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
  state.counters["packed_ratio"] = static_cast<double>(p.payload.size()) / static_cast<double>(n);
}

template <bool Fast>
void inverse(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Prepared& p = prepared(n);
  // Room as a fresh history leaves it (much more than the transform's
  // 5 n + 3): the fast walk keeps its bytes in one pass there.
  Bytes& mem = arena(8 * n);
  const px::Kernels kernels =
      Fast ? px::choose_kernels(px::Kernel::avx2, true) : px::Kernels{px::Kernel::reference};
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(mem.data(), p.column.column.data(), n);
    state.ResumeTiming();
    const uint32_t len = static_cast<uint32_t>(n), room = static_cast<uint32_t>(mem.size());
    const px::Status s = px::inverse_bwt(mem.data(), len, p.column.index, room, kernels);
    if (s != px::Status::ok) state.SkipWithError("inverse failed");
    benchmark::DoNotOptimize(mem.data());
  }
  if (std::memcmp(mem.data(), p.plain.data(), n) != 0) state.SkipWithError("wrong bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void copy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Bytes a(n, 1), b(n);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

constexpr int64_t mib = 1 << 20;

// The inverse transform's sizes: below, just below and at its 16 MiB threshold.
void inverse_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(mib)->Arg(16 * mib - 1)->Arg(16 * mib)->Unit(benchmark::kMillisecond)->UseRealTime();
}

void entropy_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(mib)->Arg(16 * mib)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(entropy<true>)->Name("entropy_fast")->Apply(entropy_sizes);
BENCHMARK(entropy<false>)->Name("entropy_plain")->Apply(entropy_sizes);
BENCHMARK(inverse<true>)->Name("inverse_fast")->Apply(inverse_sizes);
BENCHMARK(inverse<false>)->Name("inverse_plain")->Apply(inverse_sizes);
BENCHMARK(copy)->Arg(mib)->Arg(16 * mib)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
