// The filters carried in whole archives: CM and LZ blocks with each filter
// and with all three, decoded by the in-process program; the driver's
// length threshold for the delta filter; damaged side data failing the run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codecs/cm/cm_model.h"
#include "codecs/lz/lz_model.h"
#include "pipeline/decoder.h"
#include "tests/support/archive_writer.h"
#include "tests/support/cm_encoder.h"
#include "tests/support/filter_encoders.h"
#include "tests/support/lz_encoder.h"
#include "tests/support/test_rng.h"

namespace px {
namespace {

using test::ArchiveWriter;
using test::BlockFields;
using test::Bytes;

constexpr uint32_t word_runs = 1, delta = 2, x86 = 4;

// Filter side data and the bytes the codec must produce, for `plain` and
// the filters in `which`: packed in the reverse of the decoding order.
BlockFields filtered(const Bytes& plain, uint32_t which, uint64_t seed) {
  BlockFields f;
  Bytes stored = plain;
  test::Rng rng(seed);
  if (which & x86) {
    test::X86Policy policy{[&](uint32_t allowed) {
                             for (;;) {
                               const uint32_t k = rng() % 3;
                               if (allowed & (1u << k)) return k;
                             }
                           },
                           [&](uint32_t n) { return rng() % n; }};
    auto p = test::encode_x86(stored, policy);
    EXPECT_TRUE(p);
    stored = p->block;
    f.has_x86_filter = 1;
    f.x86_data = p->side;
  }
  if (which & delta) {
    std::vector<test::DeltaRun> runs;
    for (uint32_t at = 300; at + 600 < stored.size(); at += 1000)
      runs.push_back({at, 500, 2 + at % 7});
    const test::DeltaPacked p = test::encode_delta(stored, runs);
    stored = p.block;
    f.has_delta = 1;
    f.delta_data = p.side;
  }
  if (which & word_runs) {
    const test::WordRunPacked p = test::encode_word_runs(stored);
    stored = p.block;
    f.has_word_runs = 1;
    f.word_run_data = p.side;
  }
  f.payload = stored;  // replaced by the codec's payload
  f.has_size = 1;
  f.unpacked_size = static_cast<uint32_t>(stored.size());
  return f;
}

// Code with zero padding between functions and a stretch of 16-bit samples,
// so that every filter has work.
Bytes sample_data(uint64_t seed) {
  test::Rng rng(seed);
  Bytes b;
  for (int fn = 0; fn < 30; ++fn) {
    for (int i = 0; i < 40; ++i) {
      const uint32_t r = rng() % 8;
      const uint32_t here = static_cast<uint32_t>(b.size());
      if (r == 0) {
        b.push_back(0xE8);
        const uint32_t rel = 0x100u * (rng() % 5) - (here + 1);
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(rel >> (8 * k)));
      } else if (r == 1) {
        b.insert(b.end(), {0x0F, 0x85, static_cast<uint8_t>(rng() % 64), 0, 0, 0});
      } else {
        b.push_back(static_cast<uint8_t>(0x40 + rng() % 16));
      }
    }
    b.push_back(0xC3);
    while (b.size() % 4) b.push_back(0xCC);
    b.insert(b.end(), 4 * (6 + rng() % 40), 0);
  }
  for (int i = 0; i < 3000; ++i) {
    const int v = static_cast<int>(8000 * std::sin(i * 0.02));
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(static_cast<unsigned>(v) >> 8));
  }
  b.push_back(0x90);
  return b;
}

RunResult run(const ArchiveWriter& w) { return decode_archive(w.bytes().data(), w.size()); }

// One CM block (method 7) carrying `f`.
ArchiveWriter cm_archive(BlockFields f) {
  auto model = test::make_cm_model(20, 18, 65536);
  f.payload = test::encode_cm_block(*model, f.payload);
  ArchiveWriter w;
  w.signature().method(7).block(f, true);
  return w;
}

// One LZ block (method 1) carrying `f`.
ArchiveWriter lz_archive(BlockFields f) {
  Bytes history(64 + f.payload.size());
  std::copy(f.payload.begin(), f.payload.end(), history.begin() + 64);
  auto model = std::make_unique<LzModel>();
  model->init();
  test::LzGreedyParser parser(history.data() + 64);
  auto payload =
      test::encode_lz_block(*model, parser, history.data() + 64,
                            static_cast<uint32_t>(f.payload.size()), history.data() + 64);
  EXPECT_TRUE(payload);
  f.payload = *payload;
  f.codec = 1;
  ArchiveWriter w;
  w.signature().method(1).block(f, false);
  return w;
}

class FiltersInArchives : public ::testing::Test {};

TEST_F(FiltersInArchives, EachFilterAndAllThreeUnderCmAndLz) {
  const Bytes plain = sample_data(1);
  for (uint32_t which : {word_runs, delta, x86, word_runs | delta | x86}) {
    const BlockFields f = filtered(plain, which, which);
    for (bool lz : {false, true}) {
      SCOPED_TRACE((lz ? "LZ, filters " : "CM, filters ") + std::to_string(which));
      const RunResult r = run(lz ? lz_archive(f) : cm_archive(f));
      EXPECT_EQ(r.exit_status(), 0) << r.stdout_text;
      EXPECT_EQ(r.output, plain);
    }
  }
}

TEST_F(FiltersInArchives, DeltaRunsFromTheMinimumLength) {
  // 263 bytes come out unchanged; 264 bytes run the worked token.
  for (uint32_t n : {263u, 264u}) {
    Bytes data(n);
    for (uint32_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 13);
    BlockFields f;
    f.payload = data;
    f.has_size = 1;
    f.unpacked_size = n;
    f.has_delta = 1;
    f.delta_data = {0x40, 0x03, 0xFC, 0x00};
    const RunResult r = run(cm_archive(f));
    ASSERT_EQ(r.exit_status(), 0);
    Bytes expected = data;
    if (n == 264)
      for (uint32_t j = 255; j < 263; ++j)
        expected[j] = static_cast<uint8_t>(data[j] + expected[j - 2]);
    EXPECT_EQ(r.output, expected) << n;
  }
}

TEST_F(FiltersInArchives, DamagedSideDataFailsTheRun) {
  Bytes data(400, 0x90);
  struct Case {
    const char* what;
    uint32_t filter;
    Bytes side;
    Bytes data;
  };
  Bytes runs(4 * (7 + 31), 0);  // a zero run with 31 marker copies
  Bytes call = data;
  call[10] = 0xE8;  // kind 2 with no stored target (empty side data)
  const Case cases[] = {
      {"word runs: 31 marker copies", word_runs, {}, runs},
      {"delta: a run before the untouched head", delta, {0x40, 0x00, 0x00, 0x00}, data},
      {"x86: a new call target that is not there", x86, {}, call},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockFields f;
    f.payload = c.data;
    f.has_size = 1;
    f.unpacked_size = static_cast<uint32_t>(c.data.size());
    if (c.filter == word_runs) f.has_word_runs = 1, f.word_run_data = c.side;
    if (c.filter == delta) f.has_delta = 1, f.delta_data = c.side;
    if (c.filter == x86) f.has_x86_filter = 1, f.x86_data = c.side;
    for (bool lz : {false, true}) {
      const RunResult r = run(lz ? lz_archive(f) : cm_archive(f));
      EXPECT_EQ(r.exit_status(), 1);
      EXPECT_TRUE(r.stdout_text.ends_with("error!\n")) << r.stdout_text;
      EXPECT_TRUE(r.output.empty());
    }
  }
}

}  // namespace
}  // namespace px
