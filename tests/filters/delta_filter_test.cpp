// The delta filter: the worked token, the codes of its numbers, runs of
// every distance through the test-side coder on PCM-like samples and tables
// of integers, tokens outside the limits, and the bulk form against the
// byte-by-byte reference form, both reached through the stage with the
// kernels that choose them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "filters/delta_filter.h"
#include "tests/support/bit_writer.h"
#include "tests/support/filter_encoders.h"
#include "tests/support/kernels.h"
#include "tests/support/test_rng.h"

namespace px {
namespace {

using test::Bytes;
using test::DeltaRun;

Bytes numbered(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// Runs the stage with the plain reference form and with the fastest form,
// which must agree on the status and the bytes; returns the output (empty
// when the filter rejected the tokens, which must be as corrupt).
Bytes expand(const Bytes& side, const Bytes& in) {
  Bytes fast(in.size()), plain(in.size());
  StageOutput to_fast{fast.data(), static_cast<uint32_t>(fast.size()), 0};
  StageOutput to_plain{plain.data(), static_cast<uint32_t>(plain.size()), 0};
  const Status s_fast = run_delta_filter(side, in, to_fast, test::fastest_kernels());
  const Status s_plain = run_delta_filter(side, in, to_plain, Kernels{Kernel::reference});
  EXPECT_EQ(s_fast, s_plain) << "bulk and byte-by-byte forms disagree on the status";
  if (s_fast != Status::ok) {
    EXPECT_STREQ(status_name(s_fast), "corrupt");
    return {};
  }
  EXPECT_EQ(to_fast.length, in.size());
  EXPECT_EQ(fast, plain) << "bulk and byte-by-byte forms disagree";
  return fast;
}

TEST(DeltaFilter, WorkedToken) {
  // 40 03 FC 00: distance 2, L = 0, position 255, then END.
  const Bytes in = numbered(300);
  const Bytes out = expand({0x40, 0x03, 0xFC, 0x00}, in);
  ASSERT_EQ(out.size(), 300u);
  for (size_t j = 0; j < 300; ++j) {
    if (j >= 255 && j < 263)
      EXPECT_EQ(out[j], static_cast<uint8_t>(in[j] + out[j - 2])) << j;
    else
      EXPECT_EQ(out[j], in[j]) << j;
  }
}

TEST(DeltaFilter, EmptyControlStreamCopies) {
  for (size_t n : {264u, 1000u}) EXPECT_EQ(expand({}, numbered(n)), numbered(n));
}

TEST(DeltaFilter, NumberCodes) {
  // Each number written by the test coder reads back; the smallest codes
  // are the bits the format names (000 is 0, 001 is 1).
  const uint32_t values[] = {0,   1,   2,     3,        4,          7,           8,
                             255, 256, 65535, 1u << 20, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
  test::BitWriter bw;
  for (uint32_t v : values) test::write_delta_number(bw, v);
  const Bytes bits = bw.finish();
  DeltaControl f;
  f.init(bits);
  for (uint32_t v : values) {
    uint32_t n = 0;
    ASSERT_EQ(f.read_number(n), Status::ok);
    EXPECT_EQ(n, v);
  }
  test::BitWriter small;
  test::write_delta_number(small, 0);
  test::write_delta_number(small, 1);
  EXPECT_EQ(small.finish(false), Bytes{0x04});  // 000 001 00
}

TEST(DeltaFilter, DistanceOneGivesRunningSums) {
  Bytes plain = numbered(400);
  // Output = running sums of the input over the run, from the byte before.
  const test::DeltaPacked p = test::encode_delta(plain, {{300, 40, 1}});
  const Bytes out = expand(p.side, p.block);
  EXPECT_EQ(out, plain);
  uint8_t sum = plain[299];
  for (size_t j = 300; j < 340; ++j) {
    sum = static_cast<uint8_t>(sum + p.block[j]);
    EXPECT_EQ(out[j], sum);
  }
}

TEST(DeltaFilter, RunShapes) {
  struct Case {
    const char* what;
    std::vector<DeltaRun> runs;
  };
  const Case cases[] = {
      {"L = 0 covers 8 bytes", {{255, 8, 2}}},
      {"a run that ends the block reads no END", {{600, 400, 4}}},
      {"two runs back to back", {{300, 20, 3}, {320, 30, 17}}},
      {"distances from 1 to the run position",
       {{255, 9, 255}, {270, 300, 16}, {700, 16, 15}, {720, 40, 8}, {770, 33, 4}}},
      {"a long run past 256 bytes, distance 700", {{701, 299, 700}}},
      {"distances 1, 2 and 4 over odd lengths", {{300, 301, 1}, {601, 203, 2}, {805, 195, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes plain = numbered(1000);
    test::DeltaPacked p = test::encode_delta(plain, c.runs);
    // Garbage after the last token must not be read when the last run ends
    // the block: 32 one bits would be a bucket above 31.
    if (c.runs.back().pos + c.runs.back().count == 1000) p.side.insert(p.side.end(), 8, 0xFF);
    EXPECT_EQ(expand(p.side, p.block), plain);
  }
}

// 16-bit stereo samples (delta of 4: the same channel's previous sample)
// and a table of growing 32-bit integers, under runs of random shape and
// the distances that fit them, plus random distances of 1 to 40.
TEST(DeltaFilter, RoundTripsRealisticData) {
  test::Rng rng(6102);
  Bytes pcm;
  for (int i = 0; i < 50000; ++i) {
    for (int ch = 0; ch < 2; ++ch) {
      const int v = static_cast<int>(9000 * std::sin(i * (ch ? 0.013 : 0.021))) +
                    static_cast<int>(rng() % 64) - 32;
      pcm.push_back(static_cast<uint8_t>(v));
      pcm.push_back(static_cast<uint8_t>(static_cast<unsigned>(v) >> 8));
    }
  }
  Bytes table;
  for (uint32_t i = 0, v = 5; i < 40000; ++i, v += 17 + rng() % 5)
    for (int k = 0; k < 4; ++k) table.push_back(static_cast<uint8_t>(v >> (8 * k)));
  for (const Bytes* data : {&pcm, &table}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<DeltaRun> runs;
      uint32_t at = 255 + rng() % 300;
      while (true) {
        const uint32_t count = 8 + rng() % (trial % 2 ? 40000 : 600);
        if (at + count > data->size()) break;
        const uint32_t d = trial % 3 == 0 ? 1 + rng() % 40 : 4;
        if (d <= at) runs.push_back({at, count, d});
        at += count + (rng() % 2 ? 0 : rng() % 3000);
      }
      if (trial == 0 && !runs.empty())
        runs.back().count = static_cast<uint32_t>(data->size()) - runs.back().pos;
      const test::DeltaPacked p = test::encode_delta(*data, runs);
      ASSERT_EQ(expand(p.side, p.block), *data) << "trial " << trial;
    }
  }
}

// Tokens no packer writes fail the block instead of reaching outside it.
TEST(DeltaFilter, TokensOutsideTheLimitsFail) {
  auto token = [](test::BitWriter& bw, uint32_t d, uint32_t l, uint32_t rel) {
    test::write_delta_number(bw, d);
    bw.write_bits(l & 0xFF, 8);
    test::write_delta_number(bw, l >> 8);
    bw.write_bits(rel & 0xFF, 8);
    test::write_delta_number(bw, rel >> 8);
  };
  struct Case {
    const char* what;
    Bytes side;
  };
  std::vector<Case> cases;
  {
    test::BitWriter bw;
    token(bw, 1, 0, 100);  // before the 255 bytes already written
    cases.push_back({"position before pos", bw.finish()});
  }
  {
    test::BitWriter bw;
    token(bw, 1, 0, 300);
    token(bw, 1, 0, 0);  // run_base = 300: starts 8 bytes inside the first run
    cases.push_back({"second run overlapping the first", bw.finish()});
  }
  {
    test::BitWriter bw;
    token(bw, 1, 1000 - 255 - 7, 255);  // one byte past the end
    cases.push_back({"run past the end", bw.finish()});
  }
  {
    test::BitWriter bw;
    token(bw, 1, 0xFFFFFFF8u, 255);  // L + 8 wraps to 0 in 32 bits
    cases.push_back({"length that wraps", bw.finish()});
  }
  {
    test::BitWriter bw;
    token(bw, 301, 0, 300);
    cases.push_back({"distance above the position", bw.finish()});
  }
  {
    test::BitWriter bw;
    test::write_delta_gamma(bw, 32);  // a bucket of 32 for the distance
    bw.write_bits(0, 32);
    cases.push_back({"bucket above 31", bw.finish()});
  }
  cases.push_back({"32 one bits", Bytes(8, 0xFF)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(expand(c.side, numbered(1000)).empty());
    Bytes out(1000);
    StageOutput so{out.data(), 1000, 0};
    const Bytes in = numbered(1000);
    EXPECT_EQ(run_delta_filter(c.side, in, so, test::fastest_kernels()), Status::corrupt);
  }
}

// Random control streams: the bulk and byte-wise forms agree on every
// outcome (the helper checks), and nothing reads outside (the sanitizers).
TEST(DeltaFilter, RandomControlStreams) {
  test::Rng rng(61020);
  for (int trial = 0; trial < 500; ++trial) {
    Bytes side(rng() % 24);
    for (uint8_t& b : side) b = static_cast<uint8_t>(rng() & (trial % 2 ? 0x0F : 0xFF));
    Bytes in(264 + rng() % 2000);
    for (uint8_t& b : in) b = static_cast<uint8_t>(rng());
    expand(side, in);
  }
}

TEST(DeltaFilter, StageKeepsTheLength) {
  const Bytes in = numbered(263);
  Bytes out(263);
  StageOutput so{out.data(), 263, 0};
  // Below the minimum the stage leaves the bytes as they are.
  const Bytes token = {0x40, 0x03, 0xFC, 0x00};
  EXPECT_EQ(run_delta_filter(token, in, so, test::fastest_kernels()), Status::ok);
  EXPECT_EQ(so.length, 263u);
  EXPECT_EQ(out, in);
  StageOutput tight{out.data(), 262, 0};
  EXPECT_EQ(run_delta_filter({}, in, tight, test::fastest_kernels()), Status::no_room);
}

}  // namespace
}  // namespace px
