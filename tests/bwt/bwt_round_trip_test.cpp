// Round trips through the test-side encoder and the program's BWT codec:
// every segment kind with and without runs, both match stages, several
// blocks in one history, whole archives through the in-process program,
// and damaged payloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codecs/bwt/bwt_stages.h"
#include "pipeline/decoder.h"
#include "tests/bwt/bwt_test_data.h"
#include "tests/support/archive_writer.h"
#include "tests/support/bwt_encoder.h"
#include "tests/support/kernels.h"
#include "tests/support/lz_encoder.h"
#include "tests/support/test_rng.h"

namespace px {
namespace {

using Bytes = std::vector<uint8_t>;
using test::BwtBlockOptions;
using test::SegmentKind;

// The 32-bit build runs under an emulator: keep its data small.
constexpr size_t scale = sizeof(void*) == 4 ? 8 : 1;

struct History {
  Bytes mem;
  size_t guard = 64;
  explicit History(size_t size) : mem(64 + size, 0) {}
  uint8_t* start() { return mem.data() + guard; }
  uint32_t room(size_t at) const { return static_cast<uint32_t>(mem.size() - guard - at); }
};

// Decodes the block at history offset `at`, with a scratch buffer of
// `capacity` bytes.
Status decode_at(History& h, size_t at, const test::BwtBlockEncoded& e, uint32_t& length,
                 std::string* lines = nullptr, size_t capacity = 0,
                 Kernels kernels = Kernels{Kernel::avx2}) {
  Bytes scratch(capacity ? capacity : h.mem.size());
  ProgressSink sink;
  std::string ignored;
  sink.capture = lines ? lines : &ignored;
  const CodecSpace space{h.start() + at, h.room(at), h.start(), scratch.data(),
                         static_cast<uint32_t>(scratch.size())};
  return decode_bwt_block(test::codec_block_of(e), space, sink, kernels, length);
}

struct PathCase {
  const char* name;
  BwtBlockOptions options;
};

class BwtPaths : public ::testing::TestWithParam<PathCase> {};

// Every data kind through one path: the block decodes to the plain bytes.
TEST_P(BwtPaths, BlocksDecodeToTheirData) {
  const BwtBlockOptions& o = GetParam().options;
  const size_t n = 300000 / scale;
  const std::vector<Bytes> inputs = {
      test::text_data(n), test::binary_data(n), test::repeat_data(n), test::random_data(n / 4),
      Bytes(n / 2, 0),    Bytes{'x'},           Bytes{0, 0, 0}};
  for (size_t k = 0; k < inputs.size(); ++k) {
    const Bytes& data = inputs[k];
    History h(6 * data.size() + 4096);
    std::copy(data.begin(), data.end(), h.start());
    const auto e = test::encode_bwt_block(data, 0, data.size(), o);
    // Every level: the fast and the plain forms of the entropy stage and of
    // the inverse transform.
    for (const Kernels kernels : test::kernel_levels()) {
      std::fill(h.start(), h.start() + h.mem.size() - h.guard, uint8_t{0xA5});
      uint32_t length = 0;
      ASSERT_STREQ(status_name(decode_at(h, 0, e, length, nullptr, 0, kernels)), "ok")
          << test::form_name(kernels) << " input " << k;
      ASSERT_EQ(length, data.size()) << "input " << k;
      EXPECT_TRUE(std::equal(data.begin(), data.end(), h.start()))
          << test::form_name(kernels) << " input " << k;
    }
  }
}

BwtBlockOptions opts(bool entropy, SegmentKind kind, bool runs, bool mixed = false,
                     bool coded = false) {
  BwtBlockOptions o;
  o.entropy = entropy;
  o.kind = kind;
  o.runs = runs;
  o.mixed = mixed;
  o.coded_matches = coded;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BwtPaths,
    ::testing::Values(PathCase{"bare_column", opts(false, SegmentKind::stored, false)},
                      PathCase{"stored", opts(true, SegmentKind::stored, false)},
                      PathCase{"stored_runs", opts(true, SegmentKind::stored, true)},
                      PathCase{"coded", opts(true, SegmentKind::distance_coded, false)},
                      PathCase{"coded_runs", opts(true, SegmentKind::distance_coded, true)},
                      PathCase{"mixed", opts(true, SegmentKind::distance_coded, true, true)},
                      PathCase{"coded_matches",
                               opts(true, SegmentKind::distance_coded, true, false, true)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

size_t count_lines(const std::string& text, const std::string& prefix) {
  size_t n = 0;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) ++n;
  return n;
}

// Several blocks in one history: history matches reach into earlier BWT
// blocks and into an LZ block, coded matches into the block itself; the
// whole archive goes through the in-process program.
TEST(BwtArchive, BlocksMatchIntoEarlierBlocksOfEveryCodec) {
  const size_t n = 400000 / scale;
  const Bytes a = test::text_data(n);
  const Bytes lz = test::random_data(n / 4, 77);
  // Block c repeats long stretches of a and of the LZ block's bytes.
  Bytes c;
  test::Rng rng(5);
  while (c.size() < n) {
    const Bytes& from = rng() % 2 ? a : lz;
    const size_t at = rng() % (from.size() - 3000), len = 100 + rng() % 2500;
    c.insert(c.end(), from.begin() + static_cast<std::ptrdiff_t>(at),
             from.begin() + static_cast<std::ptrdiff_t>(at + len));
    for (int k = 0; k < 50; ++k) c.push_back(static_cast<uint8_t>(rng()));
  }
  const Bytes d = test::binary_data(n / 2);
  const Bytes e(3, 0xFE);  // a tiny block

  Bytes plain;
  std::vector<size_t> at;
  for (const Bytes* b : std::vector<const Bytes*>{&a, &lz, &c, &d, &e}) {
    at.push_back(plain.size());
    plain.insert(plain.end(), b->begin(), b->end());
  }
  Bytes history(64 + plain.size() + 64, 0);
  std::copy(plain.begin(), plain.end(), history.begin() + 64);

  BwtBlockOptions full;
  full.history_matches = true;
  full.coded_matches = true;
  BwtBlockOptions stored;
  stored.kind = SegmentKind::stored;
  const auto ea = test::encode_bwt_block(plain, at[0], a.size(), {});
  const auto ec = test::encode_bwt_block(plain, at[2], c.size(), full);
  const auto ed = test::encode_bwt_block(plain, at[3], d.size(), stored);
  BwtBlockOptions bare;
  bare.entropy = false;
  const auto ee = test::encode_bwt_block(plain, at[4], e.size(), bare);
  EXPECT_LT(ec.payload.size() + ec.history_match_data.size(), c.size() / 10);

  auto lz_model = std::make_unique<LzModel>();
  lz_model->init();
  test::LzGreedyParser parser(history.data() + 64);
  const auto lz_payload =
      test::encode_lz_block(*lz_model, parser, history.data() + 64 + at[1],
                            static_cast<uint32_t>(lz.size()), history.data() + 64);
  ASSERT_TRUE(lz_payload);

  test::ArchiveWriter w;
  w.signature().method(1);
  w.block(test::bwt_block_fields(ea, static_cast<uint32_t>(a.size())), false);
  test::BlockFields lzf;
  lzf.codec = 1;
  lzf.payload = *lz_payload;
  lzf.unpacked_size = static_cast<uint32_t>(lz.size());
  w.block(lzf, false);
  w.block(test::bwt_block_fields(ec, static_cast<uint32_t>(c.size())), false);
  w.block(test::bwt_block_fields(ed, static_cast<uint32_t>(d.size())), false);
  w.block(test::bwt_block_fields(ee, 0), false);

  DecodeOptions options;
  options.history_size = 6 * plain.size();
  options.work_size = plain.size();
  const RunResult r = decode_archive(w.bytes().data(), w.size(), options);
  EXPECT_TRUE(r.ok()) << status_name(r.status);
  EXPECT_TRUE(r.output == plain);
  EXPECT_EQ(count_lines(r.stdout_text, "Decoding BWT block "), 4u);
  EXPECT_EQ(count_lines(r.stdout_text, "Decoding LZ block "), 1u);
  // Every segment of the three entropy-coded blocks is non-empty here.
  EXPECT_EQ(count_lines(r.stdout_text, "bwt round "), 3u * 256u);
  EXPECT_EQ(r.stdout_text.rfind("Decoding BWT block " + std::to_string(ea.payload.size()) + "->" +
                                    std::to_string(a.size()) + "\nbwt round 255: ",
                                0),
            0u);
  EXPECT_NE(r.stdout_text.find("Decoding BWT block " + std::to_string(ee.payload.size()) + "->0\n"),
            std::string::npos);

  // The history-match block alone, without the blocks it refers to, decodes
  // other bytes (or fails).
  test::ArchiveWriter lone;
  lone.signature().method(1);
  lone.block(test::bwt_block_fields(ec, static_cast<uint32_t>(c.size())), false);
  const RunResult l = decode_archive(lone.bytes().data(), lone.size(), options);
  EXPECT_FALSE(l.ok() && l.output == c);
}

// Damaged payloads and side data end cleanly: no write outside the room or
// the scratch capacity (and, under the sanitizers, no read outside them).
TEST(BwtMalformed, DamagedBlocksFailCleanly) {
  const size_t n = 60000 / scale;
  const Bytes data = test::repeat_data(n);
  BwtBlockOptions o;
  o.coded_matches = true;
  o.mixed = true;
  const auto good = test::encode_bwt_block(data, 0, n, o);
  test::Rng rng(17);
  const size_t room = 6 * n, cap = n + 1000;
  const int rounds = sizeof(void*) == 4 ? 150 : 800;
  for (int i = 0; i < rounds; ++i) {
    test::BwtBlockEncoded e = good;
    switch (i % 4) {
      case 0: e.payload[rng() % e.payload.size()] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
      case 1: e.payload.resize(rng() % e.payload.size()); break;
      case 2:
        if (!e.coded_match_data.empty())
          e.coded_match_data[rng() % e.coded_match_data.size()] ^= static_cast<uint8_t>(rng());
        e.index = static_cast<uint32_t>(rng() % (n + 2));
        break;
      default:
        for (int k = 0; k < 4; ++k)
          e.payload[e.payload.size() - 1 - rng() % 40] = static_cast<uint8_t>(rng());
    }
    Bytes mem(64 + room + 64, 0xA5);
    Bytes scratch(cap + 64, 0xA5);
    std::fill(mem.begin(), mem.begin() + 64, uint8_t{0});
    uint8_t* hs = mem.data() + 64;
    const CodecSpace space{hs, static_cast<uint32_t>(room), hs, scratch.data(),
                           static_cast<uint32_t>(cap)};
    std::string lines;
    ProgressSink sink;
    sink.capture = &lines;
    uint32_t length = 0;
    const Status s =
        decode_bwt_block(test::codec_block_of(e), space, sink, Kernels{Kernel::avx2}, length);
    if (s == Status::ok) {
      ASSERT_LE(length, cap);
    }
    for (size_t k = 64 + room; k < mem.size(); ++k)
      ASSERT_EQ(mem[k], 0xA5) << "past the room, round " << i;
    for (size_t k = cap; k < scratch.size(); ++k)
      ASSERT_EQ(scratch[k], 0xA5) << "past the capacity";
    for (size_t k = 0; k < 64; ++k) ASSERT_EQ(mem[k], 0) << "into the guard";
  }
}

}  // namespace
}  // namespace px
