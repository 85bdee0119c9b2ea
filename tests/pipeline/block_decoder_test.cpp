// The record loop and the block pipeline, run in process on small buffers:
// dispatch by method and codec, progress lines, the failure rules, the room
// and capacity limits, and the lifetime of the context-mixing model.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "codecs/cm/cm_model.h"
#include "modelling/counter_tables.h"
#include "modelling/stretch_squash.h"
#include "pipeline/decoder.h"
#include "tests/support/archive_writer.h"
#include "tests/support/cm_encoder.h"
#include "tests/support/kernels.h"
#include "tests/support/lz_encoder.h"

// The out-of-memory test asks for more than any allocator can give; under
// AddressSanitizer such a request must return null instead of aborting.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace px {
namespace {

using test::ArchiveWriter;
using test::BlockFields;
using test::Bytes;

constexpr size_t kHistory = 4096;
constexpr size_t kWork = 2048;

RunResult run(const Bytes& archive, size_t history = kHistory, size_t work = kWork) {
  DecodeOptions o;
  o.history_size = history;
  o.work_size = work;
  return decode_archive(archive.data(), archive.size(), o);
}

ArchiveWriter start() {
  ArchiveWriter w;
  w.signature();
  return w;
}

// A method-7 record that builds a small model: 64 KiB match history, the
// smallest hash and match tables.
ArchiveWriter& cm_method(ArchiveWriter& w) { return w.method(7, 0, 0, 0x00); }

// Payload bytes for a block of `unpacked` bytes. Not an encoded stream — the
// decoder makes some bytes of them — but longer than the block needs, so the
// decoder never runs dry: a payload much shorter than its block's size fails
// the block.
Bytes filler(uint32_t unpacked) {
  Bytes b(unpacked + 8);
  uint32_t x = 0x9E3779B9u ^ unpacked;
  for (uint8_t& c : b) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

BlockFields cm_block(uint32_t unpacked, Bytes payload) {
  BlockFields s;
  s.payload = std::move(payload);
  s.codec = 0;
  s.unpacked_size = unpacked;
  return s;
}

BlockFields cm_block(uint32_t unpacked) { return cm_block(unpacked, filler(unpacked)); }

// What a fresh model of the same parameters makes of the given blocks, one
// after the other (the decoder keeps its state between them).
Bytes cm_reference(const std::vector<BlockFields>& blocks, bool reset_before_last = false) {
  CmModelPtr m = test::make_cm_model(20, 18, 65536);
  EXPECT_TRUE(m);
  Bytes out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const BlockFields& s = blocks[i];
    if (reset_before_last && i + 1 == blocks.size()) m->reset_apm();
    Bytes part(s.unpacked_size);
    EXPECT_EQ(m->decode_block(s.payload, part.data(), s.unpacked_size, test::fastest_kernels()),
              Status::ok);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

TEST(Archive, SignatureOnlyDecodesToNothing) {
  const RunResult r = run(start().bytes());
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_TRUE(r.output.empty());
}

TEST(Archive, BadSignaturePrintsError) {
  Bytes wrong = start().bytes();
  ASSERT_FALSE(wrong.empty());
  wrong[wrong.size() - 1] = 8;
  for (const Bytes& b : {Bytes{}, wrong, Bytes{0x4B, 7, 0, 0, 0}}) {
    const RunResult r = run(b);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.exit_status(), 1);
    EXPECT_EQ(r.stdout_text, "error!\n");
  }
}

TEST(Archive, OtherRecordsAreSkippedByTheirLength) {
  ArchiveWriter w = start();
  for (uint32_t type = 1; type <= 30; ++type) {
    if (type == 11) continue;
    // Contents that would fail if parsed as records: type-0 tags and junk.
    w.tag(type, 3).raw({0x00, 0xFF, 0x04});
  }
  w.tag(12, 2, 3).raw({0, 0});  // escape form with a subtype
  w.tag(5, 1000).raw({0, 0});   // runs past the end: ends the loop quietly
  const RunResult r = run(w.bytes());
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.stdout_text, "");
}

TEST(Archive, MethodRecordsOfEveryLength) {
  for (uint32_t n = 0; n <= 8; ++n) {
    ArchiveWriter w = start();
    w.method_record(Bytes(n, 0x03));
    w.record(12, {0, 0, 0});  // still read as a record of its own
    const RunResult r = run(w.bytes());
    EXPECT_TRUE(r.ok()) << n;
  }
  // A method record cut off by the end of the archive.
  ArchiveWriter w = start();
  w.tag(11, 4).byte(7);
  EXPECT_TRUE(run(w.bytes()).ok());
}

// The run's limits stop it where the memory or the work is claimed, after
// the block's line, with a status that names them: the model's tables, the
// bytes the blocks state (all of them, and those of context-mixing blocks),
// the output collected in memory. At the limit itself the run goes on.
TEST(Archive, RunLimitsStopTheRunWhereTheyAreClaimed) {
  ArchiveWriter cm = start();
  cm_method(cm).block(cm_block(40), true).block(cm_block(40), true);
  const uint64_t model = cm_model_bytes(20, 18, 65536);
  struct Case {
    const char* name;
    RunLimits limits;
    Status status;
    size_t lines;  // progress lines before "error!" (or in all)
  } cases[] = {
      {"model at its limit", {.model_bytes = model}, Status::ok, 2},
      {"model over", {.model_bytes = model - 1}, Status::over_limit, 1},
      {"stated at the limit", {.stated_bytes = 80}, Status::ok, 2},
      {"stated over", {.stated_bytes = 79}, Status::over_limit, 2},
      {"cm stated over", {.cm_stated_bytes = 40}, Status::over_limit, 2},
      {"output at the limit", {.output_bytes = 80}, Status::ok, 2},
      {"output over", {.output_bytes = 41}, Status::over_limit, 2},
  };
  for (const Case& c : cases) {
    DecodeOptions o;
    o.history_size = kHistory;
    o.work_size = kWork;
    o.limits = c.limits;
    const RunResult r = decode_archive(cm.bytes().data(), cm.size(), o);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(std::count(r.stdout_text.begin(), r.stdout_text.end(), '\n'),
              static_cast<std::ptrdiff_t>(c.lines + (c.status == Status::ok ? 0 : 1)))
        << c.name << ": " << r.stdout_text;
    EXPECT_EQ(r.output.size(), c.status == Status::ok ? 80u : 0u) << c.name;
  }
}

TEST(Archive, OutOfMemoryForTheWorkBuffersIsAnError) {
  const RunResult r = run(start().bytes(), static_cast<size_t>(-1) / 2, kWork);
  EXPECT_EQ(r.exit_status(), 1);
  EXPECT_EQ(r.stdout_text, "error!\n");
}

// Blocks whose stage is not there yet still print their line and then fail;
// every check before the stage runs. The table pins the dispatch and the
// progress line of each kind.
TEST(Dispatch, ProgressLinesAndFailures) {
  struct Case {
    const char* name;
    uint8_t method;
    BlockFields block;
    const char* stdout_text;
    Status status;
  };
  auto make = [](uint8_t codec, uint32_t payload, uint8_t has_size, uint32_t unpacked) {
    BlockFields s;
    s.payload = Bytes(payload, 0x5A);
    s.codec = codec;
    s.has_size = has_size;
    s.unpacked_size = unpacked;
    return s;
  };
  BlockFields audio = make(2, 3, 1, 5);
  audio.audio_reset = 1;
  // The status says why: "unsupported" (no codec, or one not built yet)
  // must never be mistaken for a rejected input.
  const Case cases[] = {
      {"unknown codec, no line", 0, make(4, 3, 1, 9), "error!\n", Status::unsupported},
      {"codec 255, no line", 0, make(255, 3, 1, 9), "error!\n", Status::unsupported},
      {"cm size flag 2", 7, make(0, 3, 2, 5), "Decoding CM block 3->5\nerror!\n", Status::corrupt},
      {"cm size flag 0", 7, make(1, 3, 0, 0), "Decoding CM block 3->0\nerror!\n", Status::corrupt},
      {"lz without size", 0, make(1, 6, 0, 0), "Decoding LZ block 6->0\nerror!\n", Status::corrupt},
      {"lz too big", 0, make(1, 6, 1, kHistory + 1), "Decoding LZ block 6->4097\nerror!\n",
       Status::no_room},
      {"bwt without size, index past the block", 0,
       [&] {
         BlockFields b = make(0, 2, 0, 0);
         b.bwt_index = 2;
         return b;
       }(),
       "Decoding BWT block 2->0\nerror!\n", Status::corrupt},
      {"bwt size flag, unpacked sizes past the room", 0, make(0, 2, 1, 0),
       "Decoding BWT block 2->0\nbwt round 255: 0, 1486080\nerror!\n", Status::corrupt},
      {"bwt empty", 0, make(0, 0, 0, 0), "Decoding BWT block 0->0\nerror!\n", Status::corrupt},
      {"bwt payload over room", 0, make(0, kHistory + 1, 0, 0),
       "Decoding BWT block 4097->0\nerror!\n", Status::no_room},
      {"sizes print as %d", 0, make(1, 1, 1, 0xFFFFFFFFu), "Decoding LZ block 1->-1\nerror!\n",
       Status::no_room},
      {"audio", 0, audio, "Decoding audio block 5 (1)\nerror!\n", Status::truncated},
      {"audio under method 7", 7, make(2, 3, 1, 6), "Decoding audio block 6 (0)\nerror!\n",
       Status::truncated},
  };
  for (const Case& c : cases) {
    ArchiveWriter w = start();
    w.method(c.method);
    w.block(c.block, c.method == 7);
    const RunResult r = run(w.bytes());
    EXPECT_EQ(r.stdout_text, c.stdout_text) << c.name;
    EXPECT_EQ(status_name(r.status), status_name(c.status)) << c.name;
    EXPECT_EQ(r.exit_status(), 1) << c.name;
    EXPECT_TRUE(r.output.empty()) << c.name;
  }
}

TEST(Dispatch, PayloadRunningPastTheArchiveEnd) {
  // The stated size stands (it is what the line prints); the block is cut by
  // the end of the archive and fails before its codec runs.
  ArchiveWriter w = start();
  w.method(0).tag(0, 0).u32le(100).raw({1, 2, 3});
  const RunResult r = run(w.bytes());
  EXPECT_EQ(r.stdout_text, "Decoding BWT block 100->0\nerror!\n");
  EXPECT_EQ(r.status, Status::truncated);
  ArchiveWriter v = start();
  v.method(0).tag(0, 0).u32le(0xFFFFFFFFu).raw({1, 2, 3});
  EXPECT_EQ(run(v.bytes()).stdout_text, "Decoding BWT block -1->0\nerror!\n");
}

TEST(Dispatch, MethodRecordOfLengthZeroEndsContextMixing) {
  ArchiveWriter w = start();
  cm_method(w);
  w.method_record({});
  BlockFields bwt;
  bwt.payload = {1, 2};
  bwt.has_size = 0;
  w.block(bwt, false);
  const RunResult r = run(w.bytes());
  EXPECT_EQ(r.stdout_text.rfind("Decoding BWT block", 0), 0u) << r.stdout_text;
}

// The tests below need the context-mixing decoder: it fails only on a
// payload that ran dry, so with payloads long enough for their blocks the
// limits of the pipeline around it show.

TEST(ContextMixing, EncodedBlocksDecodeThroughTheArchive) {
  CmModelPtr encoder = test::make_cm_model(20, 18, 65536);
  ASSERT_TRUE(encoder);
  std::string text;
  for (int i = 0; i < 40; ++i)
    text += "the pipeline hands each block to its codec " + std::to_string(i) + "\n";
  const Bytes plain(text.begin(), text.end());
  const Bytes first(plain.begin(), plain.begin() + 700), second(plain.begin() + 700, plain.end());
  ArchiveWriter w = start();
  cm_method(w);
  w.record(20, {1, 2, 3});
  w.block(cm_block(static_cast<uint32_t>(first.size()), test::encode_cm_block(*encoder, first)),
          true);
  w.block(cm_block(static_cast<uint32_t>(second.size()), test::encode_cm_block(*encoder, second)),
          true);
  const RunResult r = run(w.bytes());
  ASSERT_TRUE(r.ok()) << r.stdout_text;
  EXPECT_EQ(r.output, plain);
}

// All state of a run lives in its decoder object: two archives decoded
// record by record, interleaved in one process, each give their own output,
// lines and models (a CM archive and an LZ archive, so both long-lived
// models exist side by side).
TEST(Decoder, TwoArchivesInterleavedInOneProcess) {
  std::string text;
  for (int i = 0; i < 30; ++i)
    text += "interleaved decoders keep their own state " + std::to_string(i) + "\n";
  const Bytes plain(text.begin(), text.end());
  CmModelPtr encoder = test::make_cm_model(20, 18, 65536);
  ASSERT_TRUE(encoder);
  ArchiveWriter cm = start();
  cm_method(cm);
  const Bytes a(plain.begin(), plain.begin() + 500), b(plain.begin() + 500, plain.end());
  cm.block(cm_block(static_cast<uint32_t>(a.size()), test::encode_cm_block(*encoder, a)), true);
  cm.block(cm_block(static_cast<uint32_t>(b.size()), test::encode_cm_block(*encoder, b)), true);

  LzModelPtr lz_encoder_model = create_lz_model();
  ASSERT_TRUE(lz_encoder_model);
  Bytes history(64 + plain.size(), 0);
  std::copy(plain.begin(), plain.end(), history.begin() + 64);
  test::LzGreedyParser parser(history.data() + 64);
  ArchiveWriter lz = start();
  lz.method(0);
  for (size_t at = 0; at < plain.size(); at += 400) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(400, plain.size() - at));
    auto payload = test::encode_lz_block(*lz_encoder_model, parser, history.data() + 64 + at, n,
                                         history.data() + 64);
    ASSERT_TRUE(payload);
    BlockFields f;
    f.payload = *payload;
    f.codec = 1;
    f.unpacked_size = n;
    lz.block(f, false);
  }

  DecodeOptions o;
  o.history_size = kHistory;
  o.work_size = kWork;
  Decoder one, two;
  MemoryOutput out_one, out_two;
  OutputSink sink_one = out_one.sink(), sink_two = out_two.sink();
  ASSERT_EQ(one.open(cm.bytes().data(), cm.size(), o, sink_one), Status::ok);
  ASSERT_EQ(two.open(lz.bytes().data(), lz.size(), o, sink_two), Status::ok);
  while (!one.finished() || !two.finished()) {
    if (!one.finished()) {
      ASSERT_EQ(one.next_record(), Status::ok) << one.captured;
    }
    if (!two.finished()) {
      ASSERT_EQ(two.next_record(), Status::ok) << two.captured;
    }
  }
  EXPECT_EQ(out_one.bytes, plain);
  EXPECT_EQ(out_two.bytes, plain);
  EXPECT_TRUE(!one.codec_state(CodecKind::context_mixing).empty() &&
              one.codec_state(CodecKind::lz).empty());
  EXPECT_TRUE(!two.codec_state(CodecKind::lz).empty() &&
              two.codec_state(CodecKind::context_mixing).empty());
  // Each decoder's lines are its own: two CM lines, four LZ lines.
  const auto lines = [](const std::string& t, const char* what) {
    size_t n = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(lines(one.captured, "Decoding CM block"), 2u);
  EXPECT_EQ(lines(one.captured, "\n"), 2u);
  EXPECT_EQ(lines(two.captured, "Decoding LZ block"), 4u);
  EXPECT_EQ(lines(two.captured, "\n"), 4u);
}

TEST(ContextMixing, BlocksAppendInOrderAndTheModelCarriesOver) {
  const std::vector<BlockFields> blocks = {cm_block(40), cm_block(25, filler(30)), cm_block(1)};
  ArchiveWriter w = start();
  cm_method(w);
  for (const BlockFields& b : blocks) w.block(b, true);
  const RunResult r = run(w.bytes());
  ASSERT_TRUE(r.ok()) << r.stdout_text;
  EXPECT_EQ(r.stdout_text,
            "Decoding CM block 48->40\nDecoding CM block 38->25\nDecoding CM block 9->1\n");
  EXPECT_EQ(r.output, cm_reference(blocks));
  // A second run in the same process starts from fresh state.
  EXPECT_EQ(run(w.bytes()).output, r.output);
}

TEST(ContextMixing, Codec1ResetsTheRefinementStagesAndCodec3HasNoFilterFields) {
  BlockFields second = cm_block(30);
  second.codec = 1;
  const std::vector<BlockFields> blocks = {cm_block(30), second};
  ArchiveWriter w = start();
  cm_method(w);
  for (const BlockFields& b : blocks) w.block(b, true);
  const RunResult r = run(w.bytes());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, cm_reference(blocks, /*reset_before_last=*/true));

  // Under method 7 every codec byte but 2 is a context-mixing block.
  BlockFields odd = cm_block(30);
  odd.codec = 9;
  ArchiveWriter x = start();
  cm_method(x);
  x.block(cm_block(30), true).block(odd, true);
  const RunResult o = run(x.bytes());
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.output, cm_reference({cm_block(30), cm_block(30)}));

  // Codec 3: the header ends after the unpacked size, so the next record
  // starts right there.
  BlockFields plain = cm_block(12);
  plain.codec = 3;
  ArchiveWriter v = start();
  cm_method(v);
  v.block(plain, true).record(12, {0xFF});
  const RunResult q = run(v.bytes());
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q.output, cm_reference({plain}));
}

TEST(ContextMixing, EachMethodRecordBuildsItsOwnModel) {
  // The same block after a second method-7 record decodes as from a fresh
  // model; a record whose match history is 0 bytes cannot build one, which
  // fails its first block (after the progress line), not the record.
  ArchiveWriter w = start();
  cm_method(w).block(cm_block(50), true);
  cm_method(w).block(cm_block(50), true);
  const RunResult r = run(w.bytes());
  ASSERT_TRUE(r.ok());
  const Bytes one = cm_reference({cm_block(50)});
  Bytes twice = one;
  twice.insert(twice.end(), one.begin(), one.end());
  EXPECT_EQ(r.output, twice);

  ArchiveWriter v = start();
  v.method_record({7});  // length 1: every size 0
  EXPECT_TRUE(run(v.bytes()).ok());
  v.block(cm_block(5), true);
  EXPECT_EQ(run(v.bytes()).stdout_text, "Decoding CM block 13->5\nerror!\n");
  ArchiveWriter u = start();
  cm_method(u).block(cm_block(5), true);
  u.method(7, 207).block(cm_block(5), true);  // size code 207 wraps to 0
  EXPECT_EQ(run(u.bytes()).stdout_text,
            "Decoding CM block 13->5\nDecoding CM block 13->5\nerror!\n");
}

TEST(ContextMixing, RoomAndCommitLimits) {
  struct Case {
    size_t history, work;
    std::vector<uint32_t> sizes;
    size_t good_blocks;
  };
  const Case cases[] = {
      {100, 100, {100}, 1},                                // exactly the room
      {100, 100, {101}, 0},                                // over the room
      {100, 100, {60, 40, 1}, 2},                          // the history is never recycled
      {100, 100, {60, 41}, 1},    {100, 50, {50, 50}, 2},  // commit limit: the work-buffer size
      {100, 50, {51}, 0},         {0, 10, {1}, 0},
  };
  for (const Case& c : cases) {
    ArchiveWriter w = start();
    cm_method(w);
    std::vector<BlockFields> blocks;
    for (uint32_t n : c.sizes) {
      blocks.push_back(cm_block(n));
      w.block(blocks.back(), true);
    }
    const RunResult r = run(w.bytes(), c.history, c.work);
    const bool all_good = c.good_blocks == c.sizes.size();
    EXPECT_EQ(r.ok(), all_good) << c.history << " " << c.work << " " << c.sizes.size();
    if (all_good) {
      EXPECT_EQ(r.output, cm_reference(blocks));
    }
    EXPECT_EQ(r.stdout_text.ends_with("error!\n"), !all_good);
  }
}

TEST(ContextMixing, DeltaFlagLeavesShortBlocksUnchanged) {
  // 263 bytes or fewer pass the delta filter untouched, so such a block
  // decodes even while the filter itself is not available.
  BlockFields s = cm_block(263);
  s.has_delta = 1;
  s.delta_data = {0xFF, 0xFF};
  ArchiveWriter w = start();
  cm_method(w).block(s, true);
  const RunResult r = run(w.bytes(), 1024, 1024);
  ASSERT_TRUE(r.ok()) << r.stdout_text;
  EXPECT_EQ(r.output, cm_reference({s}));
}

// The history is shared by every non-audio block, whatever its codec: an LZ
// block matches into the bytes a context-mixing block committed before it.
TEST(History, LzBlockMatchesIntoAnEarlierContextMixingBlock) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "shared history line " + std::to_string(i % 7) + "; ";
  const Bytes cm_plain(text.begin(), text.end());
  const Bytes lz_plain(text.begin() + 100, text.begin() + 400);  // only repeats

  CmModelPtr cm = test::make_cm_model(20, 18, 65536);
  ASSERT_TRUE(cm);
  const Bytes cm_payload = test::encode_cm_block(*cm, cm_plain);

  Bytes history(history_guard_size + cm_plain.size() + lz_plain.size());
  uint8_t* hs = history.data() + history_guard_size;
  std::copy(cm_plain.begin(), cm_plain.end(), hs);
  std::copy(lz_plain.begin(), lz_plain.end(), hs + cm_plain.size());
  auto lz = std::make_unique<LzModel>();
  lz->init();
  test::LzGreedyParser parser(hs);
  const auto lz_payload = test::encode_lz_block(*lz, parser, hs + cm_plain.size(),
                                                static_cast<uint32_t>(lz_plain.size()), hs);
  ASSERT_TRUE(lz_payload);
  ASSERT_LT(lz_payload->size(), 40u);  // it really is made of matches
  ASSERT_LT(cm_payload.size(), cm_plain.size() / 2);

  ArchiveWriter w = start();
  cm_method(w).block(cm_block(static_cast<uint32_t>(cm_plain.size()), cm_payload), true);
  BlockFields s;
  s.codec = 1;
  s.payload = *lz_payload;
  s.unpacked_size = static_cast<uint32_t>(lz_plain.size());
  w.method(1).block(s, false);
  const RunResult r = run(w.bytes());
  ASSERT_TRUE(r.ok()) << r.stdout_text;
  Bytes expected = cm_plain;
  expected.insert(expected.end(), lz_plain.begin(), lz_plain.end());
  EXPECT_EQ(r.output, expected);
}

}  // namespace
}  // namespace px
