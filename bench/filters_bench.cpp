// Speed of the word-run, delta and x86 filters beside memcpy of the same
// bytes in the same run (compare the bytes_per_second columns):
//   memcpy/N               the baseline
//   word_runs/N            random words, no run (the bulk scan and copy)
//   word_runs_plain/N      the same through the word-by-word reference
//   delta_copy/N           an empty control stream (the block is copied)
//   delta_runs/N           runs of distance 4 over the whole block
//   delta_runs_plain/N     the same through the byte-by-byte reference
//   delta_runs_d2, _d16    distances 1, 2, 8 and 16
//   delta_short_runs/N     runs of 24 bytes, 8 apart, of seven distances (the
//                          cost per token), and _plain through the reference
//   x86/elf_text           x86-64 code (the .text of $PX_BENCH_ELF or
//                          /bin/ls, else generated code),
//                          packed by the test-side packer (operands whose
//                          target lies in the code, from a list when there)
//   x86_small/64           a 64-byte block: the per-run set-up of the models
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "filters/delta_filter.h"
#include "filters/word_runs.h"
#include "filters/x86_filter.h"
#include "tests/support/filter_encoders.h"
#include "tests/support/kernels.h"
#include "tests/support/test_rng.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t big = size_t{8} << 20;

Bytes random_bytes(size_t n, uint64_t seed) {
  px::test::Rng rng(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t w = rng();
    std::memcpy(b.data() + i, &w, std::min<size_t>(4, n - i));
  }
  return b;
}

void BM_memcpy(benchmark::State& state) {
  const Bytes in = random_bytes(big, 1);
  Bytes out(big);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_memcpy)->Name("memcpy/8M");

// The kernels of the fast forms, or of the plain reference forms.
px::Kernels kernels_for(bool plain) {
  return plain ? px::Kernels{px::Kernel::reference} : px::test::fastest_kernels();
}

template <bool plain>
void BM_word_runs(benchmark::State& state) {
  const Bytes in = random_bytes(big, 2);
  Bytes out(big);
  const px::Kernels kernels = kernels_for(plain);
  for (auto _ : state) {
    px::StageOutput so{out.data(), static_cast<uint32_t>(out.size()), 0};
    if (px::run_word_runs({}, in, so, kernels) != px::Status::ok || so.length != in.size())
      state.SkipWithError("word runs failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_word_runs<false>)->Name("word_runs/8M");
BENCHMARK(BM_word_runs<true>)->Name("word_runs_plain/8M");

template <int mode, uint32_t d = 4>  // 0 copy, 1 runs, 2 runs through the plain form
void BM_delta(benchmark::State& state) {
  const Bytes plain = random_bytes(big, 3);
  Bytes side;
  Bytes in = plain;
  if (mode != 0) {
    std::vector<px::test::DeltaRun> runs;
    for (uint32_t at = 256; at + 70000 < big; at += 65536 + 8) runs.push_back({at, 65536, d});
    const px::test::DeltaPacked p = px::test::encode_delta(plain, runs);
    in = p.block;
    side = p.side;
  }
  Bytes out(big);
  const px::Kernels kernels = kernels_for(mode == 2);
  for (auto _ : state) {
    px::StageOutput so{out.data(), static_cast<uint32_t>(out.size()), 0};
    if (px::run_delta_filter(side, in, so, kernels) != px::Status::ok)
      state.SkipWithError("delta failed");
    benchmark::DoNotOptimize(out.data());
  }
  if (out != plain) state.SkipWithError("delta gave other bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_delta<0>)->Name("delta_copy/8M");
BENCHMARK(BM_delta<1>)->Name("delta_runs/8M");
BENCHMARK(BM_delta<2>)->Name("delta_runs_plain/8M");
BENCHMARK(BM_delta<1, 1>)->Name("delta_runs_d1/8M");
BENCHMARK(BM_delta<1, 2>)->Name("delta_runs_d2/8M");
BENCHMARK(BM_delta<1, 8>)->Name("delta_runs_d8/8M");
BENCHMARK(BM_delta<1, 16>)->Name("delta_runs_d16/8M");
BENCHMARK(BM_delta<2, 16>)->Name("delta_runs_d16_plain/8M");

// Short runs (24 bytes, 8 apart) of distances 1, 2, 3, 4, 8, 16 and 32 in
// turn: the cost per token.
template <bool plain_form>
void BM_delta_short(benchmark::State& state) {
  const Bytes plain = random_bytes(big, 5);
  std::vector<px::test::DeltaRun> runs;
  const uint32_t distances[] = {1, 2, 3, 4, 8, 16, 32};
  for (uint32_t at = 256, k = 0; at + 24 <= big; at += 32, ++k)
    runs.push_back({at, 24, distances[k % 7]});
  const px::test::DeltaPacked p = px::test::encode_delta(plain, runs);
  Bytes out(big);
  const px::Kernels kernels = kernels_for(plain_form);
  for (auto _ : state) {
    px::StageOutput so{out.data(), static_cast<uint32_t>(out.size()), 0};
    if (px::run_delta_filter(p.side, p.block, so, kernels) != px::Status::ok)
      state.SkipWithError("delta failed");
    benchmark::DoNotOptimize(out.data());
  }
  if (out != plain) state.SkipWithError("delta gave other bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.block.size()));
}
BENCHMARK(BM_delta_short<false>)->Name("delta_short_runs/8M");
BENCHMARK(BM_delta_short<true>)->Name("delta_short_runs_plain/8M");

Bytes machine_code() {
  std::ifstream f(std::getenv("PX_BENCH_ELF") ? std::getenv("PX_BENCH_ELF") : "/bin/ls",
                  std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(f)), {});
  auto u16 = [&](size_t at) {
    return at + 2 <= file.size() ? size_t{file[at]} | size_t{file[at + 1]} << 8 : 0;
  };
  auto u64 = [&](size_t at) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k)
      v = v << 8 | (at + 8 <= file.size() ? file[at + static_cast<size_t>(k)] : 0u);
    return static_cast<size_t>(v);
  };
  if (file.size() > 64 && std::memcmp(file.data(),
                                      "\x7F"
                                      "ELF\x02",
                                      5) == 0) {
    const size_t shoff = u64(0x28), ent = u16(0x3A), num = u16(0x3C), strndx = u16(0x3E);
    if (ent >= 64 && strndx < num && shoff + num * ent <= file.size()) {
      const size_t strtab = u64(shoff + strndx * ent + 0x18);
      for (size_t i = 0; i < num; ++i) {
        const size_t sh = shoff + i * ent;
        const size_t name = strtab + (u64(sh) & 0xFFFFFFFFu);
        const size_t off = u64(sh + 0x18), size = u64(sh + 0x20);
        if (name + 6 <= file.size() && std::memcmp(file.data() + name, ".text", 6) == 0 &&
            off + size <= file.size())
          return Bytes(file.begin() + static_cast<ptrdiff_t>(off),
                       file.begin() + static_cast<ptrdiff_t>(off + size));
      }
    }
  }
  // Generated: calls and jumps among filler.
  px::test::Rng rng(4);
  Bytes b;
  while (b.size() < (size_t{1} << 20)) {
    const uint32_t r = rng() % 24;
    b.push_back(r == 0 ? 0xE8 : r == 1 ? 0xE9 : static_cast<uint8_t>(0x40 + rng() % 64));
    if (r < 2)
      for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(rng() % 4 ? 0 : rng()));
  }
  return b;
}

struct PackedCode {
  Bytes plain, block, side;
};

PackedCode packed_code(Bytes plain) {
  if (!plain.empty() && plain.back() == 0x0F) plain.push_back(0xC3);
  px::test::X86Policy policy{[](uint32_t allowed) {
                               return (allowed & 2u) ? 1u : (allowed & 4u) ? 2u : 0u;
                             },
                             [](uint32_t) { return 0u; }};
  auto p = px::test::encode_x86(plain, policy, true);
  if (!p) return {};
  return {plain, p->block, p->side};
}

// One run of the filter as the program makes it: fresh models, then the
// packed block.
px::Status unfilter(const PackedCode& code, Bytes& out, uint32_t& length) {
  px::StageOutput so{out.data(), static_cast<uint32_t>(out.size()), 0};
  const px::Status s = px::run_x86_filter(code.side, code.block, so);
  length = so.length;
  return s;
}

void BM_x86(benchmark::State& state) {
  static const PackedCode code = packed_code(machine_code());
  if (code.plain.empty()) {
    state.SkipWithError("no code");
    return;
  }
  Bytes out(code.plain.size());
  for (auto _ : state) {
    uint32_t length = 0;
    if (unfilter(code, out, length) != px::Status::ok || length != code.plain.size())
      state.SkipWithError("x86 failed");
    benchmark::DoNotOptimize(out.data());
  }
  if (out != code.plain) state.SkipWithError("x86 gave other bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * code.plain.size()));
  state.counters["code_bytes"] = static_cast<double>(code.plain.size());
}
BENCHMARK(BM_x86)->Name("x86/elf_text");

void BM_x86_small(benchmark::State& state) {
  static const PackedCode code = [] {
    Bytes plain = machine_code();
    plain.resize(64);
    return packed_code(plain);
  }();
  Bytes out(code.plain.size());
  for (auto _ : state) {
    uint32_t length = 0;
    const px::Status s = unfilter(code, out, length);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(length);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * code.plain.size()));
}
BENCHMARK(BM_x86_small)->Name("x86_small/64");

}  // namespace

BENCHMARK_MAIN();
