// LZ decode speed on text and binary data: the payloads are made once with
// the test-side encoder, then decoded again and again with a fresh model.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "codecs/lz/lz_model.h"
#include "modelling/counter_tables.h"
#include "modelling/stretch_squash.h"
#include "tests/support/file_bytes.h"
#include "tests/support/lz_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Prepared {
  Bytes plain;
  std::vector<Bytes> payloads;
  std::vector<uint32_t> sizes;
};

Prepared prepare(Bytes plain, uint32_t block_size) {
  Prepared p;
  p.plain = std::move(plain);
  Bytes history(64 + p.plain.size());
  std::copy(p.plain.begin(), p.plain.end(), history.begin() + 64);
  const uint8_t* hs = history.data() + 64;
  auto model = std::make_unique<px::LzModel>();
  model->init();
  px::test::LzGreedyParser parser(hs);
  for (size_t at = 0; at < p.plain.size(); at += block_size) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block_size, p.plain.size() - at));
    auto payload = px::test::encode_lz_block(*model, parser, history.data() + 64 + at, n, hs);
    if (!payload) return {};
    p.payloads.push_back(std::move(*payload));
    p.sizes.push_back(n);
  }
  return p;
}

// Decodes on the form of the block loop `kernels` chooses: by default the one
// the program runs on this machine, or the plain reference form, for
// comparison.
void run(benchmark::State& state, const Prepared& p,
         px::Kernels kernels = px::choose_kernels(px::Kernel::avx2, true)) {
  if (p.payloads.empty()) {
    state.SkipWithError("no data");
    return;
  }
  Bytes history(64 + p.plain.size(), 0);
  uint8_t* hs = history.data() + 64;
  // The program's own model allocation.
  const px::LzModelPtr model = px::create_lz_model();
  size_t packed = 0;
  for (const Bytes& b : p.payloads) packed += b.size();
  for (auto _ : state) {
    state.PauseTiming();
    model->init();
    state.ResumeTiming();
    size_t at = 0;
    for (size_t i = 0; i < p.payloads.size(); ++i) {
      if (px::decode_lz_block(*model, p.payloads[i], hs + at, p.sizes[i], hs, kernels) !=
          px::Status::ok)
        state.SkipWithError("decode failed");
      at += p.sizes[i];
    }
    benchmark::DoNotOptimize(hs[0]);
  }
  if (!std::equal(p.plain.begin(), p.plain.end(), hs)) state.SkipWithError("wrong bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.plain.size()));
  state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(p.plain.size());
}

void BM_LzDecodeText(benchmark::State& state) {
  static const Prepared p =
      prepare(px::test::file_bytes({"/usr/include/c++/12/bits", "/usr/include"}, 8 << 20), 4 << 20);
  run(state, p);
}

const Prepared& binary_input() {
  static const Prepared p = prepare(px::test::file_bytes({"/usr/bin"}, 8 << 20), 4 << 20);
  return p;
}

void BM_LzDecodeBinary(benchmark::State& state) { run(state, binary_input()); }
void BM_LzDecodeBinaryPlain(benchmark::State& state) {
  run(state, binary_input(), px::Kernels{px::Kernel::reference});
}
// The fast form with the C form of its decision instead of the assembly.
void BM_LzDecodeBinaryC(benchmark::State& state) {
  run(state, binary_input(), px::choose_kernels(px::Kernel::avx2, false));
}

// Incompressible data: every byte a modelled literal.
void BM_LzDecodeLiterals(benchmark::State& state) {
  static const Prepared p = [] {
    Bytes b(1 << 20);
    uint32_t x = 1;
    for (uint8_t& c : b) {
      x = x * 1103515245u + 12345u;
      c = static_cast<uint8_t>(x >> 24);
    }
    return prepare(std::move(b), 1 << 20);
  }();
  run(state, p);
}

BENCHMARK(BM_LzDecodeText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzDecodeBinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzDecodeBinaryPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzDecodeBinaryC)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzDecodeLiterals)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
