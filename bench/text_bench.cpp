// Speed of each text-chain stage on real text, beside memcpy, in one run.
// Each stage's input is made once by the test-side forward transform of
// its own flag; the figure is bytes of the stage's output per second. Also
// the chain's per-block set-up on a tiny block, with the number stage (its
// model of several hundred kilobytes is reset per block) off and on.
//
// The forward transforms live with the tests; the benchmark target links
// only the program's libraries, so their one source file is compiled in.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "filters/text/number_model.h"
#include "filters/text/text_filter_chain.h"
#include "filters/text/text_stages.h"
#include "tests/support/test_rng.h"
#include "tests/support/text_encoder.cpp"  // NOLINT: see above

namespace {

using Bytes = std::vector<uint8_t>;

// Text files of this machine, about 4 MB; generated text when there are none.
const Bytes& corpus() {
  // Built once, on the first call. The walk takes files with one of the listed extensions or with
  // no extension, and it stops once 4 MiB (4 << 20 = 4194304 bytes) have been gathered.
  static const Bytes text = [] {
    Bytes out;
    const size_t want = size_t{4} << 20;
    for (const char* dir : {"/usr/share/doc", "/usr/share/common-licenses", "/usr/include"}) {
      // The error_code overloads keep a missing or unreadable directory from throwing. An entry
      // whose check fails is skipped, and the walk moves on.
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
           it != std::filesystem::recursive_directory_iterator() && out.size() < want;
           it.increment(ec)) {
        if (ec || !it->is_regular_file(ec)) continue;
        const std::string ext = it->path().extension().string();
        if (ext != ".html" && ext != ".txt" && ext != ".h" && ext != ".xml" && !ext.empty())
          continue;
        std::ifstream f(it->path(), std::ios::binary);
        Bytes b((std::istreambuf_iterator<char>(f)), {});
        out.insert(out.end(), b.begin(), b.end());
      }
    }
    // When under 1 MiB is found, words drawn by an Rng seeded with 1 are appended up to 4 MiB. The
    // generated text is therefore the same in every run.
    if (out.size() < (size_t{1} << 20)) {
      px::test::Rng rng(1);
      const char* words[] = {"the ", "archive ", "<p>",       "</p>\n",
                             "12 ",  "0x1F ",    "block\r\n", "of "};
      while (out.size() < want) {
        const char* w = words[rng() % 8];
        out.insert(out.end(), w, w + std::strlen(w));
      }
    }
    // The last file read can overshoot the 4 MiB, so the text is cut back to at most that size.
    out.resize(std::min(out.size(), want));
    return out;
  }();
  return text;
}

// One stage's benchmark data: `input` is the stage's encoded input, `e` is the full encoding with
// its side streams, and `output` only fixes the size of the buffer the stage writes into.
struct Prepared {
  Bytes input;
  px::test::ChainEncoding e;
  Bytes output;
};

// Encodes the corpus once per flag and keeps the result for later calls. The cache has 64 slots
// indexed by the flag, so a flag must be below 64.
const Prepared& prepared(uint8_t flag) {
  static std::unique_ptr<Prepared> cache[64];
  if (!cache[flag]) {
    auto p = std::make_unique<Prepared>();
    px::test::WordOptions words;
    p->e = px::test::encode_text_chain(corpus(), flag, words);
    p->input = p->e.data;
    // Twice the corpus plus 64 bytes, so a stage's output has room even when it is larger than its
    // input.
    p->output.resize(corpus().size() * 2 + 64);
    cache[flag] = std::move(p);
  }
  return *cache[flag];
}

// Every iteration runs the stage over the same input into a fresh StageOutput. The run is marked
// as an error when a stage fails or when its output length is not the corpus length. The rate
// counts corpus-sized output per iteration.
template <typename Stage>
void run_stage(benchmark::State& state, uint8_t flag, Stage&& stage) {
  const Prepared& p = prepared(flag);
  Bytes out(p.output.size());
  for (auto _ : state) {
    px::StageOutput o{out.data(), static_cast<uint32_t>(out.size()), 0};
    const px::Status s = stage(px::ByteView(p.input.data(), p.input.size()), o, p.e);
    if (s != px::Status::ok || o.length != corpus().size()) state.SkipWithError("stage failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus().size()));
}

void BM_memcpy(benchmark::State& state) {
  const Bytes& text = corpus();
  Bytes out(text.size());
  for (auto _ : state) {
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// One model serves every iteration and is created outside the timed loop. The stage also reads the
// encoding's separate number_data stream.
void BM_numbers(benchmark::State& state) {
  auto model = std::make_unique<px::NumberModel>();
  run_stage(state, 0x10,
            [&](px::ByteView in, px::StageOutput& o, const px::test::ChainEncoding& e) {
              return px::restore_numbers(
                  *model, px::ByteView(e.number_data.data(), e.number_data.size()), in, o);
            });
}
void BM_words(benchmark::State& state) {
  run_stage(state, 0x08, [](px::ByteView in, px::StageOutput& o, const px::test::ChainEncoding&) {
    return px::expand_words(nullptr, false, in, o);
  });
}
// The permuted encoding is built once. The stage reads that encoding in place of the prepared
// input, while prepared(0x08) still supplies the buffer size and the length check.
void BM_words_permuted(benchmark::State& state) {
  static const px::test::ChainEncoding permuted = [] {
    px::test::WordOptions w;
    w.permute = true;
    return px::test::encode_text_chain(corpus(), 0x08, w);
  }();
  run_stage(state, 0x08, [](px::ByteView, px::StageOutput& o, const px::test::ChainEncoding&) {
    return px::expand_words(nullptr, true, px::ByteView(permuted.data.data(), permuted.data.size()),
                            o);
  });
}
void BM_closing_tags(benchmark::State& state) {
  run_stage(state, 0x04, [](px::ByteView in, px::StageOutput& o, const px::test::ChainEncoding&) {
    return px::restore_closing_tags(in, o);
  });
}
void BM_line_breaks(benchmark::State& state) {
  run_stage(state, 0x02, [](px::ByteView in, px::StageOutput& o, const px::test::ChainEncoding& e) {
    return px::restore_line_breaks(px::ByteView(e.line_break_data.data(), e.line_break_data.size()),
                                   in, o);
  });
}
void BM_prefix_copies(benchmark::State& state) {
  run_stage(state, 0x20, [](px::ByteView in, px::StageOutput& o, const px::test::ChainEncoding&) {
    return px::expand_prefix_copies(in, o);
  });
}
void BM_line_endings(benchmark::State& state) {
  run_stage(state, 0x01, [](px::ByteView in, px::StageOutput& o, const px::test::ChainEncoding&) {
    return px::restore_line_endings(in, o);
  });
}

// One block of 64 bytes through the chain: the cost of a block's set-up.
void chain_setup(benchmark::State& state, uint8_t flags) {
  // The chain can write over the block's buffer, so each iteration copies the 64 bytes of 'a' in
  // again. Each iteration also builds fresh settings, so the measured time includes a whole
  // block's set-up.
  Bytes block(64, 'a');
  Bytes a(256), b(256);
  for (auto _ : state) {
    std::copy(block.begin(), block.end(), a.begin());
    px::WorkPair pair{a.data(), b.data(), 64, 256};
    px::TextChainSettings settings;
    settings.flags = flags;
    benchmark::DoNotOptimize(px::run_text_chain(settings, pair));
  }
}
void BM_chain_setup_numbers_off(benchmark::State& state) { chain_setup(state, 0x01); }
// 0x10 is the number stage's flag (as in BM_numbers). This run differs from the one above only in
// that stage.
void BM_chain_setup_numbers_on(benchmark::State& state) { chain_setup(state, 0x11); }

}  // namespace

// The per-stage runs are reported in milliseconds, and the two set-up runs in microseconds.
BENCHMARK(BM_memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_numbers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_words)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_words_permuted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_closing_tags)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_line_breaks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_prefix_copies)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_line_endings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_chain_setup_numbers_off)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_chain_setup_numbers_on)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
