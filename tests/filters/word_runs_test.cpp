// Word run expansion: encoder-free cases where an empty side stream (every
// decision 1: the largest value of each bucket) or an all-0xFF one (every
// decision 0: the smallest) fixes each run length, round trips through the
// test-side packer, and the bulk path against the word-by-word one.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "filters/word_runs.h"
#include "tests/support/filter_encoders.h"
#include "tests/support/test_rng.h"

namespace px {
namespace {

using test::Bytes;

Bytes words(std::initializer_list<uint32_t> ws, Bytes tail = {}) {
  Bytes b;
  for (uint32_t w : ws)
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(w >> (8 * k)));
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

Bytes repeat(uint32_t w, size_t n) {
  Bytes b;
  for (size_t i = 0; i < n; ++i)
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(w >> (8 * k)));
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Runs both forms; they must agree on the length and the bytes.
struct Result {
  uint32_t length;
  Bytes out;
};
Result expand(const Bytes& side, const Bytes& in, uint32_t cap) {
  Bytes fast(cap + 16, 0xEE), plain(cap + 16, 0xEE);
  RunCoder a, b;
  a.init(side);
  b.init(side);
  uint32_t va = cap, vb = cap;
  expand_word_runs(a, in.data(), static_cast<uint32_t>(in.size()), fast.data(), va);
  expand_word_runs_plain(b, in.data(), static_cast<uint32_t>(in.size()), plain.data(), vb);
  EXPECT_EQ(va, vb) << "bulk and word-by-word forms disagree on the length";
  if (va == vb) {
    EXPECT_TRUE(std::equal(fast.begin(), fast.begin() + va, plain.begin()));
  }
  EXPECT_TRUE(std::all_of(fast.begin() + cap, fast.end(), [](uint8_t c) { return c == 0xEE; }))
      << "wrote past the capacity";
  return {va, Bytes(fast.begin(), fast.begin() + va)};
}

const Bytes none;              // every decision 1
const Bytes ones(64, 0xFF);    // every decision 0

TEST(WordRuns, EncoderFreeCases) {
  struct Case {
    const char* what;
    Bytes side, in;
    uint32_t cap;
    Bytes out;  // empty: the stage fails
  };
  const Bytes seven9 = repeat(9, 7);
  const Case cases[] = {
      {"fewer than 4 bytes are copied", none, {1, 2, 3}, 3, {1, 2, 3}},
      {"six 0 words at the start are a run (n = 1)", none, words({0, 0, 0, 0, 0, 0, 5}), 64,
       cat({repeat(0, 7), words({5})})},
      {"six 0 words, n = 0", ones, words({0, 0, 0, 0, 0, 0, 5}), 64,
       cat({repeat(0, 6), words({5})})},
      {"seven words that end the whole words still decode a mantissa", none,
       cat({seven9, Bytes{7, 8}}), 64, cat({repeat(9, 8), Bytes{7, 8}})},
      {"one marker copy: bucket 1, largest (3)", none, cat({repeat(9, 8), words({3})}), 64,
       cat({repeat(9, 10), words({3})})},
      {"one marker copy: bucket 1, smallest (2)", ones, cat({repeat(9, 8), words({3})}), 64,
       cat({repeat(9, 9), words({3})})},
      {"three marker copies: bucket 3, largest (15)", none, cat({repeat(9, 10), words({3})}), 256,
       cat({repeat(9, 22), words({3})})},
      {"31 marker copies fail", ones, cat({repeat(9, 38), words({3})}), 1u << 20, {}},
      {"the next run starts afresh", none, cat({repeat(1, 7), repeat(2, 7)}), 64,
       cat({repeat(1, 8), repeat(2, 8)})},
      {"equal bytes across word boundaries are no run", none,
       cat({Bytes{0}, Bytes(28, 0x11), Bytes{0x22, 0x22, 0x22}}), 64,
       cat({Bytes{0}, Bytes(28, 0x11), Bytes{0x22, 0x22, 0x22}})},
      {"capacity 10: two words and a tail of 2", none, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10,
       Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"capacity 9: the tail does not fit", none, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 9, {}},
      {"capacity 7: fewer whole words than the input", none, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, 7, {}},
      {"a run that ends exactly at the capacity", none, seven9, 32, repeat(9, 8)},
      {"one byte less", none, seven9, 31, {}},
      {"a run and the words after it must fit", none, cat({seven9, words({4})}), 35, {}},
      // The first finding of the filters fuzzer: no buffer at all.
      {"empty input (no buffer) gives 0", none, {}, 64, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = expand(c.side, c.in, c.cap);
    EXPECT_EQ(r.length, c.out.size());
    EXPECT_EQ(r.out, c.out);
  }
}

// Runs of every bucket up to 16, at the start (0 words), mid-block, back to
// back and at the end, with and without a tail; the output must end exactly
// at its capacity and fail one word short.
TEST(WordRuns, RoundTripsThroughThePacker) {
  test::Rng rng(14);
  for (int trial = 0; trial < 40; ++trial) {
    Bytes plain;
    if (trial % 3 == 0) plain = repeat(0, 6 + rng() % 40);
    while (plain.size() < 200000) {
      const uint32_t w = rng() % 4 == 0 ? rng() % 3 : rng();
      const uint32_t kind = rng() % 8;
      const size_t n = kind < 4 ? 1 : kind < 7 ? 7 + (size_t{1} << (rng() % 10)) + rng() % 50
                                               : 7 + (size_t{1} << (rng() % 17));
      const Bytes r = repeat(w, n);
      plain.insert(plain.end(), r.begin(), r.end());
    }
    for (uint32_t t = 0; t < static_cast<uint32_t>(trial % 4); ++t) plain.push_back(static_cast<uint8_t>(rng()));
    const test::WordRunPacked p = test::encode_word_runs(plain);
    const uint32_t size = static_cast<uint32_t>(plain.size());
    const Result r = expand(p.side, p.block, size);
    ASSERT_EQ(r.length, size) << "trial " << trial;
    ASSERT_EQ(r.out, plain) << "trial " << trial;
    // One word less of room; the word runs check whole words of room first.
    if (size >= 4 + plain.size() % 4) {
      EXPECT_EQ(expand(p.side, p.block, size - 4).length, 0u);
    }
  }
}

// The bulk form copies stretches without equal neighbours in chunks of 1 MB:
// runs that start just before, at and after a chunk's end, and equal
// neighbours that straddle it.
TEST(WordRuns, RunsAtTheBulkCopyChunkBoundary) {
  constexpr size_t chunk = 262144;  // words
  for (size_t start : {chunk - 9, chunk - 7, chunk - 1, chunk, chunk + 1}) {
    test::Rng rng(start);
    Bytes plain;
    for (size_t i = 0; i < start; ++i) {
      const Bytes w = repeat(rng() | 1u, 1);
      plain.insert(plain.end(), w.begin(), w.end());
    }
    const Bytes run = repeat(0, 7 + 40);
    plain.insert(plain.end(), run.begin(), run.end());
    const Bytes pair = repeat(5, 2);
    plain.insert(plain.end(), pair.begin(), pair.end());
    for (int i = 0; i < 50; ++i) {
      const Bytes w = repeat(rng() | 1u, 1);
      plain.insert(plain.end(), w.begin(), w.end());
    }
    const test::WordRunPacked p = test::encode_word_runs(plain);
    const Result r = expand(p.side, p.block, static_cast<uint32_t>(plain.size()));
    EXPECT_EQ(r.length, plain.size()) << start;
    EXPECT_TRUE(r.out == plain) << start;
  }
}

// Random blocks full of short runs with random side streams: the bulk and
// word-by-word forms agree, successes and failures alike.
TEST(WordRuns, BulkFormAgreesWithPlainOnRandomSideData) {
  test::Rng rng(1401);
  for (int trial = 0; trial < 300; ++trial) {
    Bytes in;
    const size_t n = rng() % 3000;
    while (in.size() < n) {
      const Bytes r = repeat(rng() % 4, 1 + rng() % 12);
      in.insert(in.end(), r.begin(), r.end());
    }
    Bytes side(rng() % 40);
    for (uint8_t& b : side) b = static_cast<uint8_t>(rng());
    expand(side, in, static_cast<uint32_t>(in.size() * (1 + rng() % 3) + rng() % 64));
  }
}

TEST(WordRuns, StageReportsFailureAndLength) {
  Bytes out(64);
  const Bytes in = repeat(9, 7);
  StageOutput so{out.data(), 64, 0};
  EXPECT_EQ(run_word_runs({}, in, so, Kernels{Kernel::avx2}), Status::ok);
  EXPECT_EQ(so.length, 32u);
  StageOutput small{out.data(), 31, 0};
  EXPECT_NE(run_word_runs({}, in, small, Kernels{Kernel::avx2}), Status::ok);
}

}  // namespace
}  // namespace px
