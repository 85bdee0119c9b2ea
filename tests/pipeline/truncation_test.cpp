// Archives that hold less than they say. The format has no end marker and no
// checksum, so the decoder itself must notice data that is not there:
// - a block record cut by the end of the archive fails (every cut inside a
//   block, whatever field it falls in), while a cut between records, or inside
//   a record of another type, decodes the records before it as always;
// - a coded stream that ran dry — a block whose stated size needs far more
//   than its payload, as a damaged size field makes it — fails its block
//   instead of decoding on from zeros.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "codecs/cm/cm_model.h"
#include "pipeline/block_header.h"
#include "pipeline/decoder.h"
#include "tests/support/archive_writer.h"
#include "tests/support/audio_encoder.h"
#include "tests/support/bwt_encoder.h"
#include "tests/support/cm_encoder.h"
#include "tests/support/filter_encoders.h"
#include "tests/support/lz_encoder.h"
#include "tests/support/text_encoder.h"

namespace px {
namespace {

using test::ArchiveWriter;
using test::BlockFields;
using test::Bytes;

DecodeOptions small_buffers() {
  DecodeOptions o;
  o.history_size = 1 << 16;
  o.work_size = 1 << 16;
  return o;
}

Bytes text(size_t n, int seed) {
  std::string t;
  for (int i = 0; t.size() < n; ++i)
    t += "record " + std::to_string((i * 37 + seed) % 101) + " of block " + std::to_string(seed) +
         "\n";
  t.resize(n);
  return Bytes(t.begin(), t.end());
}

struct Built {
  Bytes archive;
  Bytes plain;                            // what the whole archive decodes to
  bool method_is_context_mixing = false;  // its blocks are CM blocks
};

// Method 7 and three CM blocks (codec bytes 0, 1 and 3) around a skipped
// record; one encoder model runs through them as the decoder's will.
Built cm_archive() {
  Built b;
  CmModelPtr model = test::make_cm_model(20, 18, 65536);
  ArchiveWriter w;
  w.signature().method(7);
  const uint8_t codecs[] = {0, 1, 3};
  for (int i = 0; i < 3; ++i) {
    const Bytes plain = text(60 + 25 * static_cast<size_t>(i), i);
    BlockFields s;
    s.codec = codecs[i];
    if (s.codec == 1) model->reset_apm();
    s.payload = test::encode_cm_block(*model, plain);
    s.unpacked_size = static_cast<uint32_t>(plain.size());
    w.block(s, true);
    if (i == 0) w.record(20, {1, 2, 3, 4});
    b.plain.insert(b.plain.end(), plain.begin(), plain.end());
  }
  b.archive = w.bytes();
  b.method_is_context_mixing = true;
  return b;
}

// Method 0, a skipped record and three LZ blocks that match into each other.
Built lz_archive() {
  Built b;
  for (int i = 0; i < 3; ++i) {
    const Bytes part = text(70, i % 2);
    b.plain.insert(b.plain.end(), part.begin(), part.end());
  }
  Bytes history(64 + b.plain.size(), 0);
  uint8_t* const hs = history.data() + 64;
  std::copy(b.plain.begin(), b.plain.end(), hs);
  LzModelPtr model = create_lz_model();
  test::LzGreedyParser parser(hs);
  ArchiveWriter w;
  w.signature().method(0).record(9, {7, 7});
  for (uint32_t at = 0; at < b.plain.size(); at += 70) {
    auto payload = test::encode_lz_block(*model, parser, hs + at, 70, hs);
    EXPECT_TRUE(payload);
    BlockFields s;
    s.codec = 1;
    s.payload = *payload;
    s.unpacked_size = 70;
    w.block(s, false);
  }
  b.archive = w.bytes();
  return b;
}

// Method 0 and four BWT blocks: distance-coded segments, stored segments,
// the bare column (no size flag, so a header without the size and reserved
// bytes), and one with both match stages: it repeats the first block's start
// (history matches) and a stretch of its own (coded matches).
Built bwt_archive() {
  Built b;
  const Bytes own = text(40, 7);
  const Bytes parts[] = {text(120, 0), text(90, 1), text(70, 2), text(60, 0)};
  std::vector<size_t> at;
  for (const Bytes& p : parts) {
    at.push_back(b.plain.size());
    b.plain.insert(b.plain.end(), p.begin(), p.end());
  }
  b.plain.insert(b.plain.end(), own.begin(), own.end());
  b.plain.insert(b.plain.end(), own.begin(), own.end());
  test::BwtBlockOptions opts[4];
  opts[1].kind = test::SegmentKind::stored;
  opts[2].entropy = false;
  opts[3].coded_matches = opts[3].history_matches = true;
  ArchiveWriter w;
  w.signature().method(0);
  for (size_t i = 0; i < 4; ++i) {
    const size_t n = (i == 3 ? b.plain.size() : at[i + 1]) - at[i];
    const auto e = test::encode_bwt_block(b.plain, at[i], n, opts[i]);
    if (i == 3) {
      EXPECT_TRUE(!e.coded_match_data.empty() && !e.history_match_data.empty());
    }
    w.block(test::bwt_block_fields(e, static_cast<uint32_t>(n)), false);
  }
  b.archive = w.bytes();
  return b;
}

// 16-bit stereo PCM of n bytes: two slow ramps.
Bytes pcm(size_t n, int seed) {
  Bytes p(n);
  for (size_t i = 0; i < n; ++i) {
    const int t = static_cast<int>(i / 4) * (seed + 3);
    const int v = (i & 2) ? 3000 - 11 * t : 40 * t - 2000;
    p[i] = static_cast<uint8_t>(i & 1 ? v >> 8 : v);
  }
  return p;
}

// The bytes of an LZ block coded at history offset `at` of `history`
// (everything up to it being what earlier blocks committed).
Bytes lz_payload(LzModel& model, Bytes history, size_t at) {
  history.insert(history.begin(), 64, 0);
  test::LzGreedyParser parser(history.data() + 64);
  auto payload =
      test::encode_lz_block(model, parser, history.data() + 64 + at,
                            static_cast<uint32_t>(history.size() - 64 - at), history.data() + 64);
  EXPECT_TRUE(payload);
  return payload ? *payload : Bytes{};
}

// Method 0: two audio blocks with an LZ block between them, which resets the
// audio state (the encoder's too).
Built audio_archive() {
  Built b;
  test::AudioEncoder enc;
  LzModelPtr lz = create_lz_model();
  ArchiveWriter w;
  w.signature().method(0);
  for (int i = 0; i < 3; ++i) {
    BlockFields s;
    const Bytes plain = i == 1 ? text(80, 3) : pcm(48 + 32 * static_cast<size_t>(i), i);
    if (i == 1) {
      s.codec = 1;
      s.payload = lz_payload(*lz, plain, 0);
      enc.reset();
    } else {
      s.codec = 2;
      s.payload = enc.encode_block(plain, test::AudioFrameChoice::all_on(14));
    }
    s.unpacked_size = static_cast<uint32_t>(plain.size());
    w.block(s, false);
    b.plain.insert(b.plain.end(), plain.begin(), plain.end());
  }
  b.archive = w.bytes();
  return b;
}

// A CM block carrying word runs, delta and x86 (code with zero padding and a
// ramp), then under method 0 an LZ block carrying the whole text chain.
Built filters_archive() {
  Built b;
  Bytes code;
  for (int i = 0; code.size() < 300; ++i) {
    code.insert(code.end(), {0x55, 0x8B, 0xEC, 0xE8});
    const uint32_t rel = static_cast<uint32_t>(8 * (i % 5)) - static_cast<uint32_t>(code.size());
    for (int k = 0; k < 4; ++k) code.push_back(static_cast<uint8_t>(rel >> (8 * k)));
    code.insert(code.end(), {0x0F, 0x84, 0x10, 0, 0, 0, 0xC3, 0});
    code.insert(code.end(), 4 * static_cast<size_t>(8 + i % 3), 0);
  }
  for (int i = 0; i < 60; ++i) code.push_back(static_cast<uint8_t>(7 * i));
  BlockFields f;
  Bytes stored = code;
  test::X86Policy policy{[](uint32_t allowed) {
                           return (allowed & 2u) ? 1u : (allowed & 4u) ? 2u : 0u;
                         },
                         [](uint32_t n) { return n - 1; }};
  const auto x = test::encode_x86(stored, policy, true);
  EXPECT_TRUE(x);
  if (!x) return b;
  f.has_x86_filter = 1;
  f.x86_data = x->side;
  const test::DeltaPacked d =
      test::encode_delta(x->block, {{255, static_cast<uint32_t>(x->block.size()) - 255, 7}});
  f.has_delta = 1;
  f.delta_data = d.side;
  const test::WordRunPacked r = test::encode_word_runs(d.block);
  f.has_word_runs = 1;
  f.word_run_data = r.side;
  CmModelPtr cm = test::make_cm_model(20, 18, 65536);
  f.payload = test::encode_cm_block(*cm, r.block);
  f.unpacked_size = static_cast<uint32_t>(r.block.size());

  const Bytes words = text(150, 4);
  test::WordOptions permuted;
  permuted.permute = true;
  const test::ChainEncoding e = test::encode_text_chain(words, 0x3F, permuted);
  BlockFields t;
  t.codec = 1;
  t.has_text_transform = 1;
  t.text_flags = 0x3F;
  t.number_data = e.number_data;
  t.line_break_data = e.line_break_data;
  Bytes history = r.block;  // the CM block as committed, before its filters
  history.insert(history.end(), e.data.begin(), e.data.end());
  LzModelPtr lz = create_lz_model();
  t.payload = lz_payload(*lz, history, r.block.size());
  t.unpacked_size = static_cast<uint32_t>(e.data.size());

  ArchiveWriter w;
  w.signature().method(7).block(f, true).method(0).block(t, false);
  b.archive = w.bytes();
  b.plain = code;
  b.plain.insert(b.plain.end(), words.begin(), words.end());
  return b;
}

Built sample_archive() {
  auto slurp = [](const char* name) {
    std::ifstream f(std::string(PX_SOURCE_DIR) + "/samples/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  };
  return {slurp("sample.pxa"), slurp("sample.txt"), true};
}

// Where each record of a complete archive lies, whether it is a block
// record, and how much output the archive has produced after it — taken from
// the decoder's own record loop.
struct RecordSpan {
  size_t begin, end;
  bool block;
  size_t output_after;
};

std::vector<RecordSpan> walk(const Bytes& a) {
  std::vector<RecordSpan> spans;
  Decoder d;
  MemoryOutput out;
  OutputSink sink = out.sink();
  EXPECT_EQ(d.open(a.data(), a.size(), small_buffers(), sink), Status::ok);
  size_t begin = static_cast<size_t>(d.reader.cur - a.data());
  while (!d.finished()) {
    ByteReader peek = d.reader;
    const bool block = read_record_tag(peek).type == block_record;
    EXPECT_EQ(d.next_record(), Status::ok) << d.captured;
    const size_t end = static_cast<size_t>(d.reader.cur - a.data());
    spans.push_back({begin, end, block, static_cast<size_t>(sink.total)});
    begin = end;
  }
  return spans;
}

// Every cut length of each archive. Another codec's archive joins the sweep
// with one line in the table.
TEST(Truncation, EveryCutInsideABlockFails) {
  const struct {
    const char* name;
    Built (*build)();
  } archives[] = {
      {"cm", cm_archive},       {"lz", lz_archive},           {"bwt", bwt_archive},
      {"audio", audio_archive}, {"filters", filters_archive}, {"sample", sample_archive},
  };
  for (const auto& a : archives) {
    const Built b = a.build();
    ASSERT_FALSE(b.archive.empty()) << a.name;
    const RunResult whole = decode_archive(b.archive.data(), b.archive.size(), small_buffers());
    ASSERT_TRUE(whole.ok()) << a.name << ": " << whole.stdout_text;
    ASSERT_EQ(whole.output, b.plain) << a.name;
    const std::vector<RecordSpan> spans = walk(b.archive);
    ASSERT_GE(
        std::count_if(spans.begin(), spans.end(), [](const RecordSpan& s) { return s.block; }), 1)
        << a.name;
    for (size_t cut = 0; cut < b.archive.size(); ++cut) {
      const RunResult r = decode_archive(b.archive.data(), cut, small_buffers());
      // The record the cut falls in (or ends), if any.
      const auto in = std::find_if(spans.begin(), spans.end(), [&](const RecordSpan& s) {
        return cut > s.begin && cut <= s.end;
      });
      if (cut < spans.front().begin) {
        EXPECT_FALSE(r.ok()) << a.name << " cut " << cut << " in the signature";
      } else if (in != spans.end() && in->block && cut < in->end) {
        EXPECT_FALSE(r.ok()) << a.name << " cut " << cut << " inside a block: " << r.stdout_text;
        EXPECT_EQ(r.status, Status::truncated) << a.name << " cut " << cut;
        EXPECT_TRUE(r.stdout_text.ends_with("error!\n")) << a.name << " cut " << cut;
      } else {
        // On a record boundary, or inside a record of another type (read
        // tolerantly): the blocks before the cut decode.
        const size_t produced = in == spans.end()     ? 0
                                : cut == in->end      ? in->output_after
                                : in == spans.begin() ? 0
                                                      : std::prev(in)->output_after;
        ASSERT_TRUE(r.ok()) << a.name << " cut " << cut << ": " << r.stdout_text;
        EXPECT_EQ(r.output,
                  Bytes(b.plain.begin(), b.plain.begin() + static_cast<std::ptrdiff_t>(produced)))
            << a.name << " cut " << cut;
      }
    }
  }
}

// A damaged size field: the sample's one block stated 3, 33 or 8000 times
// larger, and a CM and an LZ block stating twice their size. Each fails as a
// stream that ran dry instead of decoding on from zeros.
TEST(DryStream, BlockStatingMoreThanItsPayloadHoldsFails) {
  Built sample = sample_archive();
  Decoder d;
  MemoryOutput out;
  OutputSink sink = out.sink();
  ASSERT_EQ(d.open(sample.archive.data(), sample.archive.size(), small_buffers(), sink),
            Status::ok);
  ByteReader r = d.reader;
  ASSERT_EQ(read_record_tag(r).type, method_record_type);
  r.skip(4);
  ASSERT_EQ(read_record_tag(r).type, block_record);
  BlockHeader h;
  read_block_header(h, r, true);
  ASSERT_EQ(h.block.unpacked_size, sample.plain.size());
  // codec byte 0 under method 7, then the size flag, then the size
  const size_t size_at = static_cast<size_t>(h.block.payload.data() - sample.archive.data()) +
                         h.block.payload_size + 2;
  ASSERT_EQ(sample.archive[size_at + 1], 0x07);
  for (const auto& [byte, value] : {std::pair<size_t, uint8_t>{1, 0x17}, {2, 0x01}, {3, 0x01}}) {
    Bytes damaged = sample.archive;
    damaged[size_at + byte] = value;
    DecodeOptions o;
    o.history_size = 64u << 20;
    o.work_size = 1 << 16;
    const RunResult run = decode_archive(damaged.data(), damaged.size(), o);
    EXPECT_FALSE(run.ok()) << byte;
    EXPECT_EQ(run.status, Status::truncated) << byte;
  }

  // Twice the stated size over a whole payload: CM, then LZ (LZ reports a
  // payload that ran dry as truncated, but what it decodes past the end
  // often breaks one of its limits first, which is corrupt).
  for (const Built& b : {cm_archive(), lz_archive()}) {
    const std::vector<RecordSpan> spans = walk(b.archive);
    const auto first =
        std::find_if(spans.begin(), spans.end(), [](const RecordSpan& s) { return s.block; });
    ASSERT_NE(first, spans.end());
    Bytes damaged(b.archive.begin(), b.archive.begin() + static_cast<std::ptrdiff_t>(first->end));
    ByteReader hr(damaged.data() + first->begin + 1, damaged.data() + damaged.size());
    BlockHeader bh;
    read_block_header(bh, hr, b.method_is_context_mixing);
    const size_t at =
        static_cast<size_t>(bh.block.payload.data() - damaged.data()) + bh.block.payload_size + 2;
    ASSERT_EQ(damaged[at], first->output_after);
    damaged[at] = static_cast<uint8_t>(2 * first->output_after);
    const RunResult run = decode_archive(damaged.data(), damaged.size(), small_buffers());
    EXPECT_FALSE(run.ok()) << run.stdout_text;
    EXPECT_NE(run.status, Status::no_room);
  }
}

// A fuzz-made block: a short random payload that states a huge size. It
// fails in about the time its payload takes, not after decoding the size.
TEST(DryStream, HugeStatedSizeFailsQuickly) {
  Bytes payload(1024);
  uint32_t x = 12345;
  for (uint8_t& c : payload) {
    x = x * 1103515245u + 12345u;
    c = static_cast<uint8_t>(x >> 23);
  }
  constexpr uint32_t huge = 200u << 20;
  DecodeOptions o;
  o.history_size = huge + 1024;
  o.work_size = 1 << 16;
  for (uint8_t method : {uint8_t{7}, uint8_t{0}}) {
    BlockFields s;
    s.codec = 1;  // LZ outside method 7; a CM block with a refinement reset under it
    s.payload = payload;
    s.unpacked_size = huge;
    ArchiveWriter w;
    w.signature().method(method).block(s, method == 7);
    const auto t0 = std::chrono::steady_clock::now();
    const RunResult run = decode_archive(w.bytes().data(), w.size(), o);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_FALSE(run.ok()) << int{method};
    // Decoding 200 MB would take minutes; a generous bound that holds under
    // the emulator and the sanitizers too.
    EXPECT_LT(seconds, 20.0) << int{method};
  }
}

}  // namespace
}  // namespace px
