// Word run expansion: encoder-free cases where an empty side stream (every
// decision 1: the largest value of each bucket) or an all-0xFF one (every
// decision 0: the smallest) fixes each run length, round trips through the
// test-side packer, and the bulk form against the word-by-word reference
// form, both reached through the stage with the kernels that choose them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "filters/word_runs.h"
#include "tests/support/filter_encoders.h"
#include "tests/support/kernels.h"
#include "tests/support/stage_run.h"
#include "tests/support/test_rng.h"

namespace px {
namespace {

using test::Bytes;
using test::cat;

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

// Runs the stage with the plain reference form and with the fastest form;
// they must agree on the status, the length and the bytes. The bytes are the
// output on ok, else empty.
test::StageRun expand(const Bytes& side, const Bytes& in, uint32_t cap) {
  test::StageRun r[2];
  const Kernels kernels[2] = {Kernels{Kernel::reference}, test::fastest_kernels()};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(kernel_name(kernels[k].level));
    r[k] = test::run_stage(
        cap, [&](StageOutput& out) { return run_word_runs(side, in, out, kernels[k]); });
  }
  EXPECT_EQ(r[0].status, r[1].status) << "bulk and word-by-word forms disagree on the status";
  EXPECT_TRUE(r[0].out == r[1].out) << "bulk and word-by-word forms disagree on the bytes";
  return r[1];
}

const Bytes none;            // every decision 1
const Bytes ones(64, 0xFF);  // every decision 0

TEST(WordRuns, EncoderFreeCases) {
  struct Case {
    const char* what;
    Bytes side, in;
    uint32_t cap;
    Bytes out;
    Status status = Status::ok;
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
      {"31 marker copies are corrupt",
       ones,
       cat({repeat(9, 38), words({3})}),
       1u << 20,
       {},
       Status::corrupt},
      {"the next run starts afresh", none, cat({repeat(1, 7), repeat(2, 7)}), 64,
       cat({repeat(1, 8), repeat(2, 8)})},
      {"equal bytes across word boundaries are no run", none,
       cat({Bytes{0}, Bytes(28, 0x11), Bytes{0x22, 0x22, 0x22}}), 64,
       cat({Bytes{0}, Bytes(28, 0x11), Bytes{0x22, 0x22, 0x22}})},
      {"capacity 10: two words and a tail of 2", none, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10,
       Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"capacity 9: the tail does not fit",
       none,
       Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       9,
       {},
       Status::no_room},
      {"capacity 7: fewer whole words than the input",
       none,
       Bytes{1, 2, 3, 4, 5, 6, 7, 8},
       7,
       {},
       Status::no_room},
      {"a run that ends exactly at the capacity", none, seven9, 32, repeat(9, 8)},
      {"one byte less", none, seven9, 31, {}, Status::no_room},
      {"a run and the words after it must fit",
       none,
       cat({seven9, words({4})}),
       35,
       {},
       Status::no_room},
      // The first finding of the filters fuzzer: no buffer at all.
      {"empty input (no buffer) is corrupt", none, {}, 64, {}, Status::corrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::StageRun r = expand(c.side, c.in, c.cap);
    EXPECT_STREQ(status_name(r.status), status_name(c.status));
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
      const size_t n = kind < 4   ? 1
                       : kind < 7 ? 7 + (size_t{1} << (rng() % 10)) + rng() % 50
                                  : 7 + (size_t{1} << (rng() % 17));
      const Bytes r = repeat(w, n);
      plain.insert(plain.end(), r.begin(), r.end());
    }
    for (uint32_t t = 0; t < static_cast<uint32_t>(trial % 4); ++t)
      plain.push_back(static_cast<uint8_t>(rng()));
    const test::WordRunPacked p = test::encode_word_runs(plain);
    const uint32_t size = static_cast<uint32_t>(plain.size());
    const test::StageRun r = expand(p.side, p.block, size);
    ASSERT_EQ(r.status, Status::ok) << "trial " << trial;
    ASSERT_EQ(r.out, plain) << "trial " << trial;
    // One word less of room; the word runs check whole words of room first.
    if (size >= 4 + plain.size() % 4) {
      EXPECT_EQ(expand(p.side, p.block, size - 4).status, Status::no_room);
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
    const test::StageRun r = expand(p.side, p.block, static_cast<uint32_t>(plain.size()));
    EXPECT_EQ(r.status, Status::ok) << start;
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
  EXPECT_EQ(run_word_runs({}, in, so, test::fastest_kernels()), Status::ok);
  EXPECT_EQ(so.length, 32u);
  StageOutput small{out.data(), 31, 0};
  EXPECT_EQ(run_word_runs({}, in, small, test::fastest_kernels()), Status::no_room);
}

}  // namespace
}  // namespace px
