// CM decode speed on a few MB of text and of binary data: each payload is
// made once with the test-side encoder, then decoded again and again with a
// fresh model (built outside the timed region). Reports bytes/s of output.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "codecs/cm/cm_model.h"
#include "tests/cm/cm_test_data.h"
#include "tests/support/cm_encoder.h"
#include "tests/support/kernels.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kHashBits = 22, kMatchBits = 20, kHistory = 1u << 24;

struct Prepared {
  Bytes plain;
  Bytes payload;
};

const Prepared& prepared(int kind) {
  static Prepared cache[2];
  Prepared& p = cache[kind];
  if (p.plain.empty()) {
    const size_t n = 3u << 20;
    if (kind == 0) {
      p.plain = px::test::sample_text(n);
    } else {
      // Executables of this machine, one after the other.
      p.plain = px::test::gather_files(
          {"/usr/bin/cmake", "/usr/bin/gdb", "/usr/bin/perl", "/usr/bin/python3", "/usr/bin/ls"},
          n);
      if (p.plain.size() < n / 2) p.plain = px::test::sample_binary(n);
    }
    auto model = px::test::make_cm_model(kHashBits, kMatchBits, kHistory);
    p.payload = px::test::encode_cm_block(*model, p.plain);
  }
  return p;
}

void decode(benchmark::State& state, int kind, px::Kernels kernels) {
  const Prepared& p = prepared(kind);
  Bytes out(p.plain.size());
  for (auto _ : state) {
    state.PauseTiming();
    auto model = px::test::make_cm_model(kHashBits, kMatchBits, kHistory);
    state.ResumeTiming();
    if (model->decode_block(p.payload, out.data(), static_cast<uint32_t>(out.size()), kernels) !=
        px::Status::ok)
      state.SkipWithError("the payload ran dry");
    benchmark::DoNotOptimize(out.data());
  }
  if (out != p.plain) state.SkipWithError("decoded bytes differ");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(p.plain.size()));
  state.counters["ratio"] =
      static_cast<double>(p.payload.size()) / static_cast<double>(p.plain.size());
}

// The fastest form the machine has, as the program runs.
px::Kernels fast() { return px::test::fastest_kernels(); }

void BM_CmDecodeText(benchmark::State& s) { decode(s, 0, fast()); }
void BM_CmDecodeBinary(benchmark::State& s) { decode(s, 1, fast()); }
// The plain per-bit reference form, for comparison.
void BM_CmDecodeTextReferencePath(benchmark::State& s) {
  decode(s, 0, px::Kernels{px::Kernel::reference});
}

BENCHMARK(BM_CmDecodeText)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CmDecodeBinary)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CmDecodeTextReferencePath)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
