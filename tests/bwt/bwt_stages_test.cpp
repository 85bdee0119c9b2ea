// The stages of the BWT codec one by one: the worked examples of the
// format, limits at their exact values and one past them, and the sound
// forms of the cases the format leaves open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "codecs/bwt/bwt_entropy.h"
#include "codecs/bwt/bwt_stages.h"
#include "codecs/bwt/byte_runs.h"
#include "codecs/bwt/distance_coder.h"
#include "codecs/bwt/inverse_bwt.h"
#include "codecs/bwt/match_models.h"
#include "tests/bwt/bwt_test_data.h"
#include "tests/support/binary_encoder.h"
#include "tests/support/bwt_encoder.h"
#include "tests/support/kernels.h"
#include "tests/support/stage_run.h"
#include "tests/support/test_rng.h"

namespace px {
namespace {

using Bytes = std::vector<uint8_t>;
using test::BinaryEncoder;
using test::BitWriter;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The inverse transform's two forms: the plain reference walk and the
// fastest form this machine runs.
const Kernels plain{Kernel::reference};
const Kernels fast = test::fastest_kernels();

// A coder that answers decisions from a script and records their
// probabilities.
struct ScriptCoder {
  std::vector<uint32_t> answers;
  std::vector<uint32_t> probabilities;
  size_t next = 0;
  uint32_t code_bit(uint32_t p, uint32_t) {
    probabilities.push_back(p);
    return next < answers.size() ? answers[next++] : 0u;
  }
};

// ---------------------------------------------------------------- trailer

TEST(BackwardVarint, TrailerExampleReadsBackwards) {
  const Bytes t = {0xC8, 0x01, 0xAC, 0x02, 0xFE, 0x01, 0x80};
  uint32_t cursor = static_cast<uint32_t>(t.size());
  std::vector<uint32_t> values;
  for (int i = 0; i < 4; ++i) values.push_back(read_backward_varint(t.data(), cursor));
  EXPECT_EQ(values, (std::vector<uint32_t>{0, 254, 300, 200}));
  EXPECT_EQ(cursor, 0u);
  // An exhausted range reads as a final 0x80: zero, cursor stays.
  EXPECT_EQ(read_backward_varint(t.data(), cursor), 0u);
  EXPECT_EQ(cursor, 0u);
  // A group that is cut off by the start still ends with the zero group.
  const Bytes part = {0x05};
  cursor = 1;
  EXPECT_EQ(read_backward_varint(part.data(), cursor), 5u << 7);
  // Groups beyond 32 bits are shifted out.
  const Bytes big = {0x81, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F};
  cursor = 6;
  EXPECT_EQ(read_backward_varint(big.data(), cursor), 0xFFFFFF81u);
  // The test writer's numbers come back.
  for (uint32_t v : {0u, 1u, 127u, 128u, 300u, 16383u, 16384u, 0xFFFFFFFFu}) {
    Bytes reading;
    test::put_backward_varint_reading_order(reading, v);
    const Bytes file = test::file_order(reading);
    cursor = static_cast<uint32_t>(file.size());
    EXPECT_EQ(read_backward_varint(file.data(), cursor), v);
    EXPECT_EQ(cursor, 0u);
  }
}

struct EntropyRun {
  Status status;
  uint32_t length = 0;
  std::string lines;
  Bytes area;
};

EntropyRun run_entropy_with(const Bytes& payload, uint32_t room, Kernels kernels) {
  EntropyRun r;
  r.area.assign(std::max<size_t>(room, payload.size()) + 16, 0xEE);
  std::copy(payload.begin(), payload.end(), r.area.begin());
  ProgressSink sink;
  sink.capture = &r.lines;
  r.status = decode_bwt_entropy(r.area.data(), static_cast<uint32_t>(payload.size()), room, sink,
                                r.length, kernels);
  for (size_t i = room; i < r.area.size(); ++i)
    if (r.area[i] != 0xEE) ADD_FAILURE() << "wrote past the room at " << i;
  return r;
}

// The reference level's run; every other level must give the same status,
// lines and bytes.
EntropyRun run_entropy(const Bytes& payload, uint32_t room) {
  const std::vector<Kernels> levels = test::kernel_levels();
  EntropyRun r = run_entropy_with(payload, room, levels[0]);
  for (size_t k = 1; k < levels.size(); ++k) {
    const EntropyRun f = run_entropy_with(payload, room, levels[k]);
    EXPECT_EQ(f.status, r.status) << test::form_name(levels[k]);
    EXPECT_EQ(f.lines, r.lines) << test::form_name(levels[k]);
    if (r.status == Status::ok && f.status == Status::ok) {
      EXPECT_EQ(f.length, r.length) << test::form_name(levels[k]);
      EXPECT_TRUE(std::equal(r.area.begin(), r.area.begin() + r.length, f.area.begin()))
          << test::form_name(levels[k]);
    }
  }
  return r;
}

// The format's example: segments 255..1 empty, segment 0 with U = 300 and
// K = 200, the trailer C8 01 AC 02 FE 01 80.
TEST(EntropyStage, TrailerExample) {
  // A segment of 300 bytes that packs to exactly 200: a run that byte runs
  // shorten, then bytes stored as they are.
  DcModel model;
  Bytes data, seg;
  for (uint32_t run = 3; run < 300 && seg.size() != 200; ++run) {
    data.assign(run, 'r');
    for (uint32_t i = 0; data.size() < 300; ++i) data.push_back(static_cast<uint8_t>(i % 251));
    seg = test::encode_segment(model, data, test::SegmentKind::stored, true);
  }
  ASSERT_EQ(seg.size(), 200u);
  Bytes payload = seg;
  payload.insert(payload.end(), {0xC8, 0x01, 0xAC, 0x02, 0xFE, 0x01, 0x80});
  EXPECT_EQ(test::encode_block_trailer(
                [] {
                  std::vector<uint32_t> u(256, 0);
                  u[0] = 300;
                  return u;
                }(),
                [] {
                  std::vector<uint32_t> k(256, 0);
                  k[0] = 200;
                  return k;
                }()),
            Bytes(payload.end() - 7, payload.end()));
  const EntropyRun r = run_entropy(payload, 900);
  EXPECT_EQ(r.status, Status::ok);
  EXPECT_EQ(r.length, 300u);
  EXPECT_EQ(r.lines, "bwt round 0: 200, 300\n");
  EXPECT_TRUE(std::equal(data.begin(), data.end(), r.area.begin()));

  // A stored segment without runs is its bytes and 80 80.
  Bytes stored = test::encode_segment(model, data, test::SegmentKind::stored, false);
  EXPECT_EQ(Bytes(stored.begin(), stored.end() - 2), data);
  EXPECT_EQ(Bytes(stored.end() - 2, stored.end()), (Bytes{0x80, 0x80}));
}

// Builds a payload from the given segments (number, data, kind, runs).
struct Seg {
  uint32_t r;
  Bytes data;
  test::SegmentKind kind = test::SegmentKind::distance_coded;
  bool runs = false;
};
Bytes payload_of(const std::vector<Seg>& segs, std::vector<uint32_t>* packed_out = nullptr) {
  DcModel model;
  std::vector<uint32_t> unpacked(256, 0), packed(256, 0);
  Bytes out;
  for (const Seg& s : segs) {
    const Bytes b = test::encode_segment(model, s.data, s.kind, s.runs);
    unpacked[s.r] = static_cast<uint32_t>(s.data.size());
    packed[s.r] = static_cast<uint32_t>(b.size());
    out.insert(out.end(), b.begin(), b.end());
  }
  const Bytes t = test::encode_block_trailer(unpacked, packed);
  out.insert(out.end(), t.begin(), t.end());
  if (packed_out) *packed_out = packed;
  return out;
}

TEST(EntropyStage, EmptyBlocksFail) {
  // No payload: every segment reads as empty, nothing printed.
  EntropyRun r = run_entropy({}, 100);
  EXPECT_NE(r.status, Status::ok);
  EXPECT_EQ(r.lines, "");
  // Segment 255 empty with N = 255.
  const Bytes all_empty =
      test::encode_block_trailer(std::vector<uint32_t>(256, 0), std::vector<uint32_t>(256, 0));
  EXPECT_EQ(all_empty, (Bytes{0xFF, 0x01, 0x80}));  // U = 0, N = 255
  r = run_entropy(all_empty, 100);
  EXPECT_NE(r.status, Status::ok);
  EXPECT_EQ(r.lines, "");
  // A segment with U > 0 and K = 0: its line is printed, then the block fails.
  std::vector<uint32_t> u(256, 0), k(256, 0);
  u[7] = 5;
  r = run_entropy(test::encode_block_trailer(u, k), 100);
  EXPECT_NE(r.status, Status::ok);
  EXPECT_EQ(r.lines, "bwt round 7: 0, 5\n");
}

// Segments of every kind side by side, decoded in order and concatenated;
// lines from 255 down.
TEST(EntropyStage, SegmentKindsSideBySide) {
  const Bytes text = test::text_data(3000);
  const std::vector<Seg> segs = {
      {0, Bytes(text.begin(), text.begin() + 1000), test::SegmentKind::distance_coded, false},
      {1, Bytes{'q'}, test::SegmentKind::distance_coded, false},
      {3, Bytes(700, 0), test::SegmentKind::distance_coded, true},  // runs of the virtual 0
      {4, Bytes(300, 'z'), test::SegmentKind::stored, true},
      {9, Bytes(text.begin() + 1000, text.begin() + 1500), test::SegmentKind::stored, false},
      {200, Bytes{0, 0}, test::SegmentKind::stored, true},
      {255, Bytes(text.begin() + 1500, text.end()), test::SegmentKind::distance_coded, true},
  };
  std::vector<uint32_t> packed;
  const Bytes payload = payload_of(segs, &packed);
  Bytes expect;
  std::string lines;
  for (const Seg& s : segs) expect.insert(expect.end(), s.data.begin(), s.data.end());
  for (auto it = segs.rbegin(); it != segs.rend(); ++it)
    lines += "bwt round " + std::to_string(it->r) + ": " + std::to_string(packed[it->r]) + ", " +
             std::to_string(it->data.size()) + "\n";
  const EntropyRun r = run_entropy(payload, static_cast<uint32_t>(3 * expect.size()));
  ASSERT_EQ(r.status, Status::ok);
  EXPECT_EQ(r.lines, lines);
  ASSERT_EQ(r.length, expect.size());
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), r.area.begin()));
}

// Limits of the trailer sums and the working space at their exact values
// and one past.
TEST(EntropyStage, Limits) {
  const Bytes data = bytes_of("limits of the working space");  // 27 bytes
  const Bytes seg =
      test::encode_segment(*std::make_unique<DcModel>(), data, test::SegmentKind::stored, false);
  std::vector<uint32_t> u(256, 0), k(256, 0);
  u[0] = static_cast<uint32_t>(data.size());
  const auto with_k = [&](uint32_t packed) {
    k[0] = packed;
    Bytes p = seg;
    const Bytes t = test::encode_block_trailer(u, k);
    p.insert(p.end(), t.begin(), t.end());
    return p;
  };
  const uint32_t ks = static_cast<uint32_t>(seg.size());
  const uint32_t room = 3 * u[0];
  // Packed sizes equal to the bytes in front of the trailer: accepted.
  EXPECT_EQ(run_entropy(with_k(ks), room).status, Status::ok);
  // One more: fails at the limits step, after the line.
  EntropyRun r = run_entropy(with_k(ks + 1), room);
  EXPECT_NE(r.status, Status::ok);
  EXPECT_EQ(r.lines, "bwt round 0: " + std::to_string(ks + 1) + ", 27\n");
  // Passing len stops the trailer right after the entry that passes it.
  u[5] = 4;
  k[5] = 1000;
  {
    Bytes p = seg;
    const Bytes t = test::encode_block_trailer(u, k);
    p.insert(p.end(), t.begin(), t.end());
    r = run_entropy(p, 1000);
    EXPECT_EQ(r.lines, "bwt round 5: 1000, 4\n");
    EXPECT_NE(r.status, Status::ok);
  }
  u[5] = k[5] = 0;
  // Room: 3 x the unpacked total exactly fits; one byte less fails.
  EXPECT_EQ(run_entropy(with_k(ks), room).status, Status::ok);
  EXPECT_NE(run_entropy(with_k(ks), room - 1).status, Status::ok);
  // Unpacked sizes adding up to exactly the room pass the running check
  // and fail the area check: both lines printed.
  std::vector<uint32_t> u2(256, 0), k2(256, 0);
  u2[0] = 10;
  k2[0] = 1;
  u2[1] = 20;
  k2[1] = 1;
  r = run_entropy(test::encode_block_trailer(u2, k2), 30);
  EXPECT_EQ(r.lines, "bwt round 1: 1, 20\nbwt round 0: 1, 10\n");
  EXPECT_NE(r.status, Status::ok);
  r = run_entropy(test::encode_block_trailer(u2, k2), 29);
  EXPECT_EQ(r.lines, "bwt round 1: 1, 20\nbwt round 0: 1, 10\n");
}

// Segment trailers: V1 = U reads no run-stream length; V1 > U fails; a
// stored segment short of its symbols and a byte-run expansion short of U
// fail the segment instead of taking what the area held.
TEST(EntropyStage, SegmentTrailers) {
  DcModel model;
  // The segment's bytes, or nothing when it fails (always as corrupt).
  const auto decode_with = [&](Bytes seg, uint32_t u, Kernels kernels) {
    const uint32_t k = static_cast<uint32_t>(seg.size());
    seg.resize(std::max<size_t>(seg.size(), 3 * u), 0x77);
    const Status s = decode_bwt_segment(model, seg.data(), k, u, kernels);
    if (s != Status::ok) {
      EXPECT_STREQ(status_name(s), "corrupt");
      return Bytes{};
    }
    return Bytes(seg.begin(), seg.begin() + u);
  };
  // Every level gives the reference level's bytes.
  const auto decode = [&](const Bytes& seg, uint32_t u) {
    const std::vector<Kernels> levels = test::kernel_levels();
    const Bytes r = decode_with(seg, u, levels[0]);
    for (size_t k = 1; k < levels.size(); ++k)
      EXPECT_EQ(decode_with(seg, u, levels[k]), r) << test::form_name(levels[k]);
    return r;
  };
  const auto trailer = [](std::vector<uint32_t> reading) {
    Bytes b;
    for (uint32_t v : reading) test::put_backward_varint_reading_order(b, v);
    return test::file_order(b);
  };
  const auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Stored: V3 = 0, V1 = 0.
  EXPECT_EQ(decode(cat(bytes_of("abc"), trailer({0, 0})), 3), bytes_of("abc"));
  // V1 = U: no V2 is read, no expansion (the next number is V3).
  EXPECT_EQ(decode(cat(bytes_of("abc"), trailer({3, 0})), 3), bytes_of("abc"));
  // V1 > U.
  EXPECT_TRUE(decode(cat(bytes_of("abc"), trailer({4, 0})), 3).empty());
  // Stored symbols fewer than U in front of the trailer.
  EXPECT_TRUE(decode(cat(bytes_of("ab"), trailer({0, 0})), 3).empty());
  // No byte left for symbols after the run and raw streams (V2 = 2, E = 1).
  EXPECT_TRUE(decode(cat(bytes_of("abc"), trailer({1, 2, 2})), 4).empty());
  // One byte in front of the trailer is enough; none is not.
  EXPECT_EQ(decode(cat(bytes_of("a"), trailer({0, 0})), 1), bytes_of("a"));
  EXPECT_TRUE(decode(trailer({0, 0}), 1).empty());
  // Runs: "xxx" + e = 0 gives 3 or 4 bytes; claimed U = 5 cannot be reached:
  // the expansion writes at most 4.
  BinaryEncoder enc;
  uint16_t runs[32];
  for (uint16_t& p : runs) p = 0x8000;
  code_run_mantissa(enc, runs, 0, 1);
  const Bytes rs = enc.finish();
  const Bytes seg4 =
      cat(cat(rs, bytes_of("xxx")), trailer({1, static_cast<uint32_t>(rs.size()), 0}));
  EXPECT_EQ(decode(seg4, 4), bytes_of("xxxx"));
  const Bytes seg5 =
      cat(cat(rs, bytes_of("xxx")), trailer({2, static_cast<uint32_t>(rs.size()), 0}));
  EXPECT_TRUE(decode(seg5, 5).empty());
  // Distance coded with E = 0 (V3 = 1): raw bits read as 0.
  const test::DcStreams dc = test::encode_dc_symbols(model, bytes_of("aaabbaab"));
  ASSERT_TRUE(dc.raw.empty());
  EXPECT_EQ(decode(cat(dc.coded, trailer({0, 1})), 8), bytes_of("aaabbaab"));
}

// ------------------------------------------------------- distance coding

TEST(DistanceCoding, UniformNumbers) {
  struct Case {
    uint32_t m;
    std::vector<uint32_t> answers;
    std::vector<uint32_t> probabilities;
    uint32_t value;
  };
  const Case cases[] = {
      {1, {}, {}, 0},
      {2, {1}, {2048}, 1},
      {3, {1}, {1024}, 2},
      {3, {0, 1}, {1024, 2048}, 1},
      {256, {1, 0, 0, 0, 0, 0, 0, 1}, std::vector<uint32_t>(8, 2048), 129},
      {200, {0, 1, 1, 1, 1, 1, 1, 1}, {1152, 2048, 2048, 2048, 2048, 2048, 2048, 2048}, 127},
      {200, {1, 0, 0, 0, 0, 0, 0, 1}, {1152, 256, 2048, 2048, 2048, 2048, 2048, 2048}, 129},
      {200, {1, 1, 1, 0, 1}, {1152, 256, 2048, 2048, 2048}, 128 + 64 + 5},
      {257, {1}, {8}, 256},
  };
  for (const Case& c : cases) {
    ScriptCoder coder;
    coder.answers = c.answers;
    EXPECT_EQ(code_uniform(coder, c.m, 0), c.value) << c.m;
    EXPECT_EQ(coder.probabilities, c.probabilities) << c.m;
    // The encoder side codes the value back to the same decisions.
    BinaryEncoder enc;
    code_uniform(enc, c.m, c.value);
    const Bytes b = enc.finish();
    BinaryDecoder dec;
    dec.init(b.data(), b.data() + b.size());
    EXPECT_EQ(code_uniform(dec, c.m, 0), c.value) << c.m;
  }
}

TEST(DistanceCoding, ContextTables) {
  // Bucket tables at every boundary.
  const uint32_t gap_at[][2] = {{0, 5}, {1, 4}, {2, 3},  {3, 2},  {6, 2},
                                {7, 1}, {9, 1}, {10, 0}, {255, 0}};
  for (const auto& g : gap_at) EXPECT_EQ(dc_tables.gap_buckets[g[0]], g[1]) << g[0];
  const uint32_t dist_at[][2] = {{0, 0},   {1, 0},   {2, 1},   {3, 2},   {4, 2},  {5, 3},  {7, 3},
                                 {8, 4},   {13, 4},  {14, 5},  {25, 5},  {26, 6}, {48, 6}, {49, 7},
                                 {111, 7}, {112, 8}, {318, 8}, {319, 9}, {383, 9}};
  for (const auto& d : dist_at) EXPECT_EQ(dc_tables.distance_buckets[d[0]], d[1]) << d[0];
  // The example's first run: a over 0..2, b at 3, absent values from 8.
  EXPECT_EQ(dc_neighbour_context(3, 3, 8, 9, 10), 4u);
  EXPECT_EQ(dc_neighbour_context(1, 3, 4, 5, 6), 1u + 2u * (5 + 1 + 1));
  EXPECT_EQ(dc_neighbour_context(2, 10, 267, 300, 400), 2u * 5u);  // gap 256 reads index 0
  DcModel::SymbolStats st{0, 0};
  EXPECT_EQ(dc_distance_context(st), 0u);
  st.distance_avg = 383u << 8;
  EXPECT_EQ(dc_distance_context(st), 1u + 9u);
  st.distance_avg = (2048u << 8) + 127;  // h = 2048
  EXPECT_EQ(dc_distance_context(st), 1u + 9u);
  st.distance_avg = (2048u << 8) + 128;  // h = 2049
  EXPECT_EQ(dc_distance_context(st), 2u + 9u);
  // Averages: the slow one from the old fast one, then the fast one; D *
  // 1024 wraps from 2^22 on.
  DcModel::SymbolStats s2{100, 50};
  dc_update_stats(s2, 3);
  EXPECT_EQ(s2.distance_avg_slow, (3u * 50 + 5 * 100 + 259) >> 3);
  EXPECT_EQ(s2.distance_avg, (3u * 1024 + 12 * s2.distance_avg_slow + 8) >> 4);
  DcModel::SymbolStats s3{0, 0};
  dc_update_stats(s3, 4194304);
  EXPECT_EQ(s3.distance_avg, (0u + 12 * 32 + 8) >> 4);
}

Status dc_round_trip(const Bytes& symbols, Kernels kernels, Bytes* streams = nullptr) {
  DcModel model;
  const test::DcStreams s = test::encode_dc_symbols(model, symbols);
  if (streams) *streams = s.coded;
  Bytes out(symbols.size() + 8, 0xCC);
  BitReader raw;
  raw.init(s.raw.data(), s.raw.size());
  if (const Status r =
          decode_dc_segment(model, s.coded.data(), static_cast<uint32_t>(s.coded.size()),
                            out.data(), static_cast<uint32_t>(symbols.size()), raw, kernels);
      r != Status::ok)
    return r;
  for (size_t i = symbols.size(); i < out.size(); ++i)
    if (out[i] != 0xCC) return Status::no_room;
  return std::equal(symbols.begin(), symbols.end(), out.begin()) ? Status::ok : Status::corrupt;
}

TEST(DistanceCoding, SegmentsRoundTrip) {
  test::Rng rng(21);
  Bytes all256(256);
  for (uint32_t i = 0; i < 256; ++i) all256[i] = static_cast<uint8_t>(255 - i);
  Bytes all256_twice = all256;
  all256_twice.insert(all256_twice.end(), all256.begin(), all256.end());
  Bytes far(5000000 / (sizeof(void*) == 4 ? 8 : 1), 'a');  // one distance above 2^22
  far[0] = 'b';
  far.back() = 'b';
  std::vector<Bytes> cases = {bytes_of("aaabbaab"),
                              Bytes{'z'},
                              bytes_of("abcdefgh"),  // n = outlen
                              all256,
                              all256_twice,
                              Bytes(1000, 7),
                              far,
                              test::text_data(20000),
                              test::random_data(20000),
                              test::repeat_data(50000)};
  for (int i = 0; i < 200; ++i) {
    Bytes b(1 + rng() % 600);
    const uint32_t alpha = 1 + rng() % 256;
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng() % alpha);
    cases.push_back(b);
  }
  // Every level: the fast list steps meet every slot of the list (up to
  // 256 values), runs longer than one store and runs at the output's end.
  for (const Kernels kernels : test::kernel_levels())
    for (size_t k = 0; k < cases.size(); ++k)
      EXPECT_EQ(dc_round_trip(cases[k], kernels), Status::ok)
          << test::form_name(kernels) << " case " << k << " size " << cases[k].size();
}

// Failures: a retire point at outlen (the single raw bit of outlen = 1),
// empty runs and positions that could never fit.
TEST(DistanceCoding, BrokenStreamsFail) {
  DcModel model;
  Bytes out(16, 0xCC);
  BitReader raw;
  raw.init(nullptr, 0);
  // outlen = 1: 8 raw bits of the symbol, then one raw bit of the retire
  // point: 1 makes it equal to outlen.
  for (uint32_t bit : {0u, 1u}) {
    BinaryEncoder enc;
    code_raw_bits(enc, 8, 'q');
    enc.code_bit(2048, bit);
    Bytes b = enc.finish();
    b.push_back(0);
    const Status r = decode_dc_segment(model, b.data(), static_cast<uint32_t>(b.size()), out.data(),
                                       1, raw, Kernels{});
    EXPECT_EQ(r, bit ? Status::corrupt : Status::ok) << bit;
    if (bit == 0) {
      EXPECT_EQ(out[0], 'q');
    }
  }
  // Random streams never write outside the output and fail only as corrupt.
  test::Rng rng(5);
  for (int i = 0; i < 3000; ++i) {
    Bytes src(1 + rng() % 40);
    for (uint8_t& x : src) x = static_cast<uint8_t>(rng());
    Bytes raws(rng() % 8);
    for (uint8_t& x : raws) x = static_cast<uint8_t>(rng());
    const uint32_t outlen = 1 + rng() % 300;
    // Every level: the same status, on ok the same bytes.
    Bytes first;
    Status first_status = Status::ok;
    for (const Kernels kernels : test::kernel_levels()) {
      Bytes o(outlen + 16, 0xCC);
      BitReader rr;
      rr.init(raws.data(), raws.size());
      const Status r = decode_dc_segment(model, src.data(), static_cast<uint32_t>(src.size()),
                                         o.data(), outlen, rr, kernels);
      EXPECT_TRUE(r == Status::ok || r == Status::corrupt) << status_name(r);
      for (size_t k = outlen; k < o.size(); ++k) ASSERT_EQ(o[k], 0xCC);
      if (kernels.reference()) {
        first = o;
        first_status = r;
      } else {
        EXPECT_EQ(r, first_status) << test::form_name(kernels) << " stream " << i;
        if (r == Status::ok) {
          EXPECT_EQ(o, first) << test::form_name(kernels) << " stream " << i;
        }
      }
    }
  }
  // An empty stream: code register 0, every decision is a 1.
  for (uint32_t outlen : {1u, 2u, 100u}) {
    BitReader rr;
    rr.init(nullptr, 0);
    for (const Kernels kernels : test::kernel_levels())
      EXPECT_EQ(
          decode_dc_segment(model, nullptr, 0, out.data(), std::min(outlen, 16u), rr, kernels),
          Status::corrupt);
  }
}

// A bucket count of 31 takes 30 raw bits; D wraps only for all ones.
TEST(DistanceCoding, LongestBucket) {
  DcModel model;
  model.reset();
  BinaryEncoder enc;
  BitWriter raw_w;
  test::DcRawBitWriter raw{&raw_w};
  const uint32_t d = (3u << 30) + 12345u + 1u;  // bucket 31 of d - 1
  code_dc_distance(enc, raw, model, 3, 5, d);
  const Bytes b = enc.finish();
  const Bytes rb = raw_w.finish();
  EXPECT_EQ(rb.size(), 4u);  // 30 bits
  model.reset();
  BinaryDecoder dec;
  dec.init(b.data(), b.data() + b.size());
  BitReader br;
  br.init(rb.data(), rb.size());
  DcRawBitReader rr{&br};
  EXPECT_EQ(code_dc_distance(dec, rr, model, 3, 5, 0), d);
}

// ------------------------------------------------------------ byte runs

struct RunCase {
  const char* name;
  Bytes collapsed;
  std::vector<std::pair<uint32_t, uint32_t>> runs;  // (bucket, value) in the stream
  uint32_t capacity;
  Bytes expect;
  Status status = Status::ok;
};

// Expands `collapsed` with `stream` into a buffer that shows any write past
// `capacity`; the bytes on ok. Every level must give the reference level's
// status and bytes.
Status expand_runs(const Bytes& stream, const Bytes& collapsed, uint32_t capacity, Bytes& bytes) {
  Status first = Status::ok;
  for (const Kernels kernels : test::kernel_levels()) {
    RunCoder coder;
    coder.init(ByteView(stream));
    Bytes out(capacity + 8, 0xCC);
    uint32_t length = 0;
    const Status s =
        expand_byte_runs(coder, collapsed.data(), static_cast<uint32_t>(collapsed.size()),
                         out.data(), capacity, length, kernels);
    for (size_t i = capacity; i < out.size(); ++i)
      if (out[i] != 0xCC) ADD_FAILURE() << "wrote past the capacity at " << i;
    const Bytes got = s == Status::ok ? Bytes(out.begin(), out.begin() + length) : Bytes{};
    if (s == Status::ok) {
      EXPECT_LE(length, capacity);
    }
    if (kernels.reference()) {
      first = s;
      bytes = got;
    } else {
      EXPECT_EQ(s, first) << test::form_name(kernels);
      EXPECT_EQ(got, bytes) << test::form_name(kernels);
    }
  }
  return first;
}

TEST(ByteRuns, ExpansionTable) {
  const Bytes b30(33, 'c');  // a triple and 30 more
  const Bytes b31(34, 'c');
  const RunCase cases[] = {
      {"no runs", bytes_of("abc"), {}, 3, bytes_of("abc")},
      {"c c c d, 0 more", bytes_of("cccd"), {{0, 0}}, 10, bytes_of("cccd")},
      {"c c c d, 1 more", bytes_of("cccd"), {{0, 1}}, 10, bytes_of("ccccd")},
      {"c c c c d, 2 more", bytes_of("ccccd"), {{1, 2}}, 10, bytes_of("cccccd")},
      {"c c c c d, 3 more", bytes_of("ccccd"), {{1, 3}}, 10, bytes_of("ccccccd")},
      {"virtual 0 in front", Bytes{0, 0, 'x'}, {{0, 1}}, 10, Bytes{0, 0, 0, 'x'}},
      {"triple at the end", bytes_of("abbb"), {{0, 1}}, 10, bytes_of("abbbb")},
      {"pair at the end", bytes_of("abb"), {}, 10, bytes_of("abb")},
      // The e copies that spell the bucket are consumed, not copied.
      {"run ends at the capacity", bytes_of("cccc"), {{1, 3}}, 6, bytes_of("cccccc")},
      {"run one past the capacity", bytes_of("cccc"), {{1, 3}}, 5, {}, Status::no_room},
      {"input left after the run", bytes_of("ccccd"), {{1, 3}}, 6, {}, Status::no_room},
      {"empty input", {}, {}, 10, {}, Status::corrupt},
      {"capacity one below the input", bytes_of("abc"), {}, 2, {}, Status::no_room},
      {"bucket 31", b31, {}, 100, {}, Status::corrupt},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    BinaryEncoder enc;
    uint16_t models[32];
    for (uint16_t& p : models) p = 0x8000;
    for (const auto& [e, v] : c.runs) code_run_mantissa(enc, models, e, v);
    Bytes out;
    EXPECT_STREQ(status_name(expand_runs(enc.finish(), c.collapsed, c.capacity, out)),
                 status_name(c.status));
    if (c.status == Status::ok) {
      EXPECT_EQ(out, c.expect);
    }
  }
  // Bucket 30: tree entries 17..31 and 26 raw bits.
  {
    BinaryEncoder enc;
    uint16_t models[32];
    for (uint16_t& p : models) p = 0x8000;
    code_run_mantissa(enc, models, 30, (1u << 30) + 5);
    const Bytes stream = enc.finish();
    RunCoder coder;
    coder.init(ByteView(stream));
    EXPECT_EQ(coder.decode_mantissa(30), (1u << 30) + 5);
    // The expansion itself refuses it for lack of room, after the decode.
    Bytes out;
    EXPECT_EQ(expand_runs(stream, b30, 100, out), Status::no_room);
  }
}

TEST(ByteRuns, CollapseRoundTrip) {
  for (const Bytes& data : {test::repeat_data(100000), Bytes(5000, 0), test::text_data(10000),
                            Bytes{0, 0}, Bytes{0}, Bytes{1, 1, 1}}) {
    const test::CollapsedRuns c = test::collapse_byte_runs(data);
    Bytes out;
    ASSERT_EQ(
        expand_runs(test::encode_run_stream(c), c.symbols, static_cast<uint32_t>(data.size()), out),
        Status::ok);
    EXPECT_EQ(out, data);
  }
}

// ---------------------------------------------------------- inverse BWT

TEST(InverseBwt, Examples) {
  struct Case {
    const char* column;
    uint32_t index;
    const char* data;
  };
  const Case cases[] = {{"nnbaaa", 3, "banana"},
                        {"rdarcaaaabb", 2, "abracadabra"},
                        {"pssmipissii", 4, "mississippi"},
                        {"x", 0, "x"},
                        {"aaaa", 2, "aaaa"}};
  for (const Case& c : cases) {
    const Bytes data = bytes_of(c.data);
    const test::BwtColumn fwd = test::forward_bwt(data);
    EXPECT_EQ(fwd.column, bytes_of(c.column)) << c.data;
    if (std::string(c.data) != "aaaa") {
      EXPECT_EQ(fwd.index, c.index) << c.data;
    }
    const uint32_t len = static_cast<uint32_t>(data.size());
    for (const Kernels k : {plain, fast}) {
      Bytes buf(5 * len + 3 + 8, 0);
      std::memcpy(buf.data(), c.column, len);
      EXPECT_EQ(inverse_bwt(buf.data(), len, c.index, 5 * len + 3, k), Status::ok);
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), data) << c.data;
    }
  }
}

TEST(InverseBwt, IndexAndRoomLimits) {
  const Bytes col = bytes_of("nnbaaa");
  for (size_t misalign = 0; misalign < 4; ++misalign) {
    // The vector starts at the first 4-aligned address at or after buf +
    // len; the check reserves 3 bytes for the gap whatever it is.
    Bytes mem(64, 0);
    uint8_t* buf = mem.data() + misalign;
    for (const Kernels k : {plain, fast}) {
      std::copy(col.begin(), col.end(), buf);
      EXPECT_EQ(inverse_bwt(buf, 6, 6, 40, k), Status::corrupt);  // index = len
      EXPECT_EQ(Bytes(buf, buf + 6), col);                        // nothing written
      EXPECT_EQ(inverse_bwt(buf, 6, 3, 32, k), Status::no_room);  // 6 + 3 + 24 = 33 > 32
      EXPECT_EQ(Bytes(buf, buf + 6), col);
      EXPECT_EQ(inverse_bwt(buf, 6, 3, 33, k), Status::ok);
      EXPECT_EQ(Bytes(buf, buf + 6), bytes_of("banana"));
    }
  }
}

// The fast walk and the plain one agree on every size class, on valid
// columns and on columns whose walk goes round a shorter cycle, in a room
// of exactly the working space (two passes) and in a larger one (one pass
// that keeps its bytes behind the vector).
TEST(InverseBwt, FastWalkEqualsPlainWalk) {
  const size_t big = sizeof(void*) == 4 ? 300000 : 3000000;
  test::Rng rng(8);
  for (size_t n :
       {size_t{1}, size_t{100}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{300001}, big}) {
    for (int kind = 0; kind < 3; ++kind) {
      Bytes col;
      uint32_t index = 0;
      if (kind == 0) {
        const test::BwtColumn f = test::forward_bwt(test::text_data(n));
        col = f.column;
        index = f.index;
      } else if (kind == 1) {
        const test::BwtColumn f = test::forward_bwt(test::random_data(n, n));
        col = f.column;
        index = f.index;
      } else {
        col = test::random_data(n, n + 1);  // not a transform: several cycles
        index = static_cast<uint32_t>(rng() % n);
      }
      const uint32_t len = static_cast<uint32_t>(n);
      Bytes b(5 * n + 3);
      std::copy(col.begin(), col.end(), b.begin());
      ASSERT_EQ(inverse_bwt(b.data(), len, index, static_cast<uint32_t>(b.size()), plain),
                Status::ok);
      for (size_t room : {5 * n + 3, 8 * n + 4096}) {
        Bytes a(room);
        std::copy(col.begin(), col.end(), a.begin());
        ASSERT_EQ(inverse_bwt(a.data(), len, index, static_cast<uint32_t>(room), fast), Status::ok);
        EXPECT_TRUE(std::equal(a.begin(), a.begin() + len, b.begin()))
            << n << " kind " << kind << " room " << room;
      }
    }
  }
}

// ------------------------------------------------------- coded matches

test::StageRun coded(const Bytes& in, const Bytes& side, uint32_t cap = 1000) {
  return test::run_stage(cap, [&](StageOutput& out) {
    return expand_coded_matches(ByteView(side), ByteView(in), out);
  });
}

struct CodedMatch {
  uint32_t kind, distance, length;
};
Bytes coded_side(const std::vector<CodedMatch>& ms) {
  CodedMatchModel m;
  m.init();
  BinaryEncoder enc;
  for (const CodedMatch& x : ms) {
    m.code_kind(enc, x.kind);
    m.code_match_distance(enc, x.kind, x.distance);
    uint32_t coded = 0;
    EXPECT_EQ(m.code_length(enc, x.kind, x.length, coded), Status::ok);
  }
  return enc.finish();
}

TEST(CodedMatches, EscapesAndRuns) {
  const Bytes none;
  struct Case {
    const char* name;
    Bytes in;
    std::vector<CodedMatch> matches;
    uint32_t cap;
    Bytes expect;
    Status status;
  };
  // One case a line, as a table.
  // clang-format off
  const Case cases[] = {
      {"FE F1 01 is data", {0xFE, 0xF1, 0x01}, {}, 10, {0xFE, 0xF1}, Status::ok},
      {"a new run after the escape", {0xFE, 0xF1, 0x01, 0xF1, 0x00}, {}, 10, {0xFE, 0xF1, 0xF1, 0x00}, Status::ok},
      {"FE F1 02 copied", {0xFE, 0xF1, 0x02, 0xFE, 0xF1}, {}, 10, {0xFE, 0xF1, 0x02, 0xFE, 0xF1}, Status::ok},
      {"input ends with FE F1", {'a', 0xFE, 0xF1}, {}, 10, {'a', 0xFE, 0xF1}, Status::ok},
      {"FE FE F1 00", {'x', 'y', 0xFE, 0xFE, 0xF1, 0x00}, {{0, 1, 7}}, 20,
       {'x', 'y', 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE}, Status::ok},
      {"kind 1 first repeats the byte before", {'q', 0xFE, 0xF1, 0x00, 'r'}, {{1, 1, 8}}, 20,
       {'q', 'q', 'q', 'q', 'q', 'q', 'q', 'q', 'q', 'r'}, Status::ok},
      {"overlap repeats the pattern", {'a', 'b', 'c', 0xFE, 0xF1, 0x00}, {{0, 3, 9}}, 20, bytes_of("abcabcabcabc"), Status::ok},
      {"output exactly full", {'a', 'b', 'c', 0xFE, 0xF1, 0x00}, {{0, 3, 9}}, 12, bytes_of("abcabcabcabc"), Status::ok},
      {"match one past the capacity", {'a', 'b', 'c', 0xFE, 0xF1, 0x00}, {{0, 3, 9}}, 11, {}, Status::no_room},
      {"capacity reached with input left", bytes_of("abcd"), {}, 3, {}, Status::no_room},
      {"final escape 01 past the capacity", {'a', 0xFE, 0xF1, 0x01}, {}, 3, {}, Status::no_room},
      {"empty input", {}, {}, 10, {}, Status::corrupt},
      {"escape at the very start", {0xFE, 0xF1, 0x00}, {{1, 1, 7}}, 20, {}, Status::corrupt},
      {"distance before the start", {'a', 0xFE, 0xF1, 0x00}, {{0, 2, 7}}, 20, {}, Status::corrupt},
      {"distance 0", {'a', 0xFE, 0xF1, 0x00}, {{0, 0, 7}}, 20, {}, Status::corrupt},
  };
  // clang-format on
  for (const Case& c : cases) {
    const test::StageRun r = coded(c.in, coded_side(c.matches), c.cap);
    EXPECT_STREQ(status_name(r.status), status_name(c.status)) << c.name;
    if (c.status == Status::ok) {
      EXPECT_EQ(r.out, c.expect) << c.name;
    }
  }
  // An exhausted side stream decodes 1s: the length class reaches 31 and
  // its 1 there fails the stage (it would otherwise never end).
  EXPECT_EQ(coded({'a', 0xFE, 0xF1, 0x00}, none).status, Status::corrupt);
}

TEST(CodedMatches, RecentDistancesAndLengthClasses) {
  // Every kind and length classes 0..12, through the test encoder's model.
  Bytes data;
  test::Rng rng(3);
  for (int i = 0; i < 200; ++i) data.push_back(static_cast<uint8_t>(rng()));
  std::vector<CodedMatch> ms;
  Bytes in = data;
  Bytes expect = data;
  uint32_t recent[4] = {1, 1, 1, 1};
  for (uint32_t l = 0; l <= 12; ++l) {
    for (uint32_t kind = 0; kind <= 4; ++kind) {
      const uint32_t d = kind == 0 ? 1 + rng() % 150 : recent[kind - 1];
      const uint32_t len = (l == 0 ? 0 : (1u << l)) + rng() % (l == 0 ? 2 : (1u << l)) + 7;
      ms.push_back({kind, d, len});
      if (kind == 0) {
        std::copy_backward(recent, recent + 3, recent + 4);
        recent[0] = d;
      } else {
        const uint32_t x = recent[kind - 1];
        std::copy_backward(recent, recent + kind - 1, recent + kind);
        recent[0] = x;
      }
      in.insert(in.end(), {0xFE, 0xF1, 0x00});
      const size_t o = expect.size();
      for (uint32_t k = 0; k < len; ++k) expect.push_back(expect[o + k - d]);
      in.push_back('|');
      expect.push_back('|');
    }
  }
  const test::StageRun r = coded(in, coded_side(ms), static_cast<uint32_t>(expect.size()));
  ASSERT_EQ(r.status, Status::ok);
  EXPECT_EQ(r.out, expect);
  // The greedy encoder's output comes back too.
  const Bytes t = test::repeat_data(200000);
  const test::MatchEncoded e = test::encode_coded_matches(t);
  EXPECT_GT(e.matches, 100u);
  EXPECT_EQ(coded(e.input, e.side, static_cast<uint32_t>(t.size())).out, t);
}

// ------------------------------------------------------ history matches

TEST(HistoryMatches, EscapesAndPositions) {
  // History: 40 bytes before the block, then the block's input.
  Bytes mem(64 + 4096, 0);
  uint8_t* hs = mem.data() + 64;
  for (int i = 0; i < 40; ++i) hs[i] = static_cast<uint8_t>('A' + i % 26);
  const auto run = [&](const Bytes& in, const std::vector<uint32_t>& lengths, uint32_t cap,
                       Bytes* out_bytes) {
    std::copy(in.begin(), in.end(), hs + 40);
    HistoryMatchModel m;
    m.init();
    BinaryEncoder enc;
    for (uint32_t l : lengths) {
      uint32_t coded = 0;
      EXPECT_EQ(m.code_length(enc, l, coded), Status::ok);
    }
    const Bytes side = enc.finish();
    test::StageRun r = test::run_stage(cap, [&](StageOutput& out) {
      return expand_history_matches(ByteView(side), ByteView(hs + 40, in.size()), out, hs);
    });
    if (out_bytes && r.status == Status::ok) *out_bytes = std::move(r.out);
    return r.status;
  };
  const auto pos = [](uint32_t p) {
    const uint32_t v = ~p;
    return Bytes{0xFE,
                 0xF0,
                 static_cast<uint8_t>(v >> 24),
                 static_cast<uint8_t>(v >> 16),
                 static_cast<uint8_t>(v >> 8),
                 static_cast<uint8_t>(v)};
  };
  const auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  Bytes out;
  EXPECT_EQ(run({0xFE, 0xF0, 0x00, 'x'}, {}, 10, &out), Status::ok);
  EXPECT_EQ(out, (Bytes{0xFE, 0xF0, 'x'}));
  EXPECT_EQ(run({'x', 0xFE, 0xF0}, {}, 10, &out), Status::ok);  // ends with FE F0
  EXPECT_EQ(out, (Bytes{'x', 0xFE, 0xF0}));
  // FF FF FF FF names position 0; the shortest repeat is 8 bytes.
  EXPECT_EQ(run(cat(bytes_of("z"), pos(0)), {8}, 20, &out), Status::ok);
  EXPECT_EQ(out, bytes_of("zABCDEFGH"));
  // FE FE F0 + position: the first FE stays.
  EXPECT_EQ(run(cat(bytes_of("\xFE"), pos(2)), {9}, 20, &out), Status::ok);
  EXPECT_EQ(out, cat(Bytes{0xFE}, bytes_of("CDEFGHIJK")));
  // A position at the history position copies the stage's own input.
  const Bytes self = cat(bytes_of("0123456789"), pos(40));
  EXPECT_EQ(run(self, {10}, 40, &out), Status::ok);
  EXPECT_EQ(out, bytes_of("01234567890123456789"));
  // Sources must lie inside the history written so far (up to the end of
  // the input): exactly to the end passes, one byte further fails.
  const Bytes tail = cat(bytes_of("0123456789"), pos(40 + 16 - 8));
  EXPECT_EQ(run(tail, {8}, 40, &out), Status::ok);
  EXPECT_EQ(run(cat(bytes_of("0123456789"), pos(40 + 16 - 7)), {8}, 40, nullptr), Status::corrupt);
  EXPECT_EQ(run(cat(bytes_of("0123456789"), pos(0xFEFFFFFFu)), {8}, 40, nullptr), Status::corrupt);
  // Value bytes cut off by the end of the input.
  EXPECT_EQ(run({'a', 0xFE, 0xF0, 0x01, 0x02}, {8}, 40, nullptr), Status::corrupt);
  // A repeat one past the capacity; exactly up to it.
  EXPECT_EQ(run(cat(bytes_of("z"), pos(0)), {8}, 9, &out), Status::ok);
  EXPECT_EQ(run(cat(bytes_of("z"), pos(0)), {8}, 8, nullptr), Status::no_room);
  // Empty input; an exhausted side stream (length class past 31).
  EXPECT_EQ(run({}, {}, 10, nullptr), Status::corrupt);
  EXPECT_EQ(run(cat(bytes_of("z"), pos(0)), {}, 40, nullptr), Status::corrupt);
}

TEST(HistoryMatches, LengthClassesRoundTrip) {
  for (uint32_t l = 0; l <= 20; ++l) {
    const uint32_t length = (l == 0 ? 0 : (1u << l)) + (l == 0 ? 1 : (1u << l) - 1) + 8;
    HistoryMatchModel m;
    m.init();
    BinaryEncoder enc;
    uint32_t coded = 0;
    ASSERT_EQ(m.code_length(enc, length, coded), Status::ok);
    ASSERT_EQ(m.code_length(enc, 8, coded), Status::ok);
    const Bytes side = enc.finish();
    HistoryMatchModel d;
    d.init();
    BinaryDecoder dec;
    dec.init(side.data(), side.data() + side.size());
    uint32_t first = 0, second = 0;
    ASSERT_EQ(d.code_length(dec, 0, first), Status::ok) << l;
    ASSERT_EQ(d.code_length(dec, 0, second), Status::ok) << l;
    EXPECT_EQ(first, length) << l;
    EXPECT_EQ(second, 8u) << l;
  }
}

}  // namespace
}  // namespace px
