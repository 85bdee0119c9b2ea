// Block header parsing against the wire layout, including short data.
#include <gtest/gtest.h>

#include "pipeline/block_header.h"
#include "tests/support/archive_writer.h"

namespace px {
namespace {

using test::BlockFields;
using test::Bytes;

struct Parsed {
  BlockHeader h;
  size_t used = 0;
};

Parsed parse(const Bytes& b, bool method_is_context_mixing) {
  Parsed p;
  ByteReader r{b.data(), b.data() + b.size()};
  read_block_header(p.h, r, method_is_context_mixing);
  p.used = static_cast<size_t>(r.cur - b.data());
  return p;
}

// A header followed by a marker byte, so that the test sees exactly where
// parsing stopped.
Bytes with_marker(const BlockFields& fields, bool method_is_context_mixing) {
  Bytes b = test::encode_block_header(fields, method_is_context_mixing);
  b.push_back(0xEE);
  return b;
}

void expect_no_stage_fields(const BlockHeader& h) {
  EXPECT_EQ(h.skip_count, 0);
  EXPECT_EQ(h.bwt_reserved, 0);
  EXPECT_EQ(h.block.bwt_index, 0u);
  EXPECT_EQ(h.block.has_coded_matches | h.block.has_history_matches | h.has_word_runs |
                h.has_delta | h.reserved | h.has_text_transform | h.text_flags | h.has_x86_filter,
            0);
  EXPECT_TRUE(h.number_data.empty() && h.line_break_data.empty() && h.word_run_data.empty() &&
              h.block.coded_match_data.empty() && h.block.history_match_data.empty() &&
              h.delta_data.empty() && h.x86_data.empty());
}

TEST(BlockHeader, AudioAndCodec3HeadersEndAfterTheUnpackedSize) {
  BlockFields audio;
  audio.payload = {1, 2, 3};
  audio.codec = 2;
  audio.audio_reset = 5;
  audio.unpacked_size = 0x01020304;
  audio.has_word_runs = 1;  // not on the wire for codec 2
  for (bool m7 : {false, true}) {
    const Bytes b = with_marker(audio, m7);
    ASSERT_EQ(b.size(), 4 + 3 + 1 + 1 + 4 + 1u);
    const Parsed p = parse(b, m7);
    EXPECT_EQ(p.used, b.size() - 1);
    EXPECT_EQ(p.h.block.payload_size, 3u);
    EXPECT_EQ(p.h.block.payload.data(), b.data() + 4);
    EXPECT_EQ(p.h.block.payload.size(), 3u);
    EXPECT_EQ(p.h.block.codec, 2);
    EXPECT_EQ(p.h.block.audio_reset, 5);
    EXPECT_EQ(p.h.block.has_size, 1);
    EXPECT_EQ(p.h.block.unpacked_size, 0x01020304u);
    expect_no_stage_fields(p.h);
  }

  BlockFields plain;
  plain.payload = {9};
  plain.codec = 3;
  plain.unpacked_size = 77;
  plain.has_size = 0;  // codec 3 has no size flag byte: the size is always there
  const Bytes b = with_marker(plain, true);
  ASSERT_EQ(b.size(), 4 + 1 + 1 + 4 + 1u);
  const Parsed p = parse(b, true);
  EXPECT_EQ(p.used, b.size() - 1);
  EXPECT_EQ(p.h.block.codec, 3);
  EXPECT_EQ(p.h.block.audio_reset, 0);
  EXPECT_EQ(p.h.block.has_size, 1);
  EXPECT_EQ(p.h.block.unpacked_size, 77u);
  expect_no_stage_fields(p.h);
}

TEST(BlockHeader, FullBwtHeaderRoundTrips) {
  BlockFields s;
  s.payload = {0xB0, 0xB1};
  s.codec = 0;
  s.unpacked_size = 1234;
  s.skipped = {0xD0, 0xD1, 0xD2};
  s.bwt_reserved = 0x44;
  s.bwt_index = 0xA1B2C3D4;
  s.has_coded_matches = 2;
  s.coded_match_data = {1};
  s.has_history_matches = 1;
  s.history_match_data = {2, 2};
  s.has_word_runs = 1;
  s.word_run_data = {3, 3, 3};
  s.has_delta = 1;
  s.delta_data = {4};
  s.reserved = 0x55;
  s.has_text_transform = 1;
  s.text_flags = 0x12;                // both text streams: line breaks first on the wire
  s.line_break_data = Bytes(200, 5);  // a two-byte LEB128 length
  s.number_data = {6, 6};
  s.has_x86_filter = 1;
  s.x86_data = {7};
  const Bytes b = with_marker(s, false);
  const Parsed p = parse(b, false);
  const BlockHeader& h = p.h;
  EXPECT_EQ(p.used, b.size() - 1);
  EXPECT_EQ(h.block.payload_size, 2u);
  EXPECT_EQ(h.block.codec, 0);
  EXPECT_EQ(h.block.has_size, 1);
  EXPECT_EQ(h.block.unpacked_size, 1234u);
  EXPECT_EQ(h.skip_count, 3);
  EXPECT_EQ(h.bwt_reserved, 0x44);
  EXPECT_EQ(h.block.bwt_index, 0xA1B2C3D4u);
  EXPECT_EQ(h.block.has_coded_matches, 2);
  EXPECT_EQ(test::bytes_of(h.block.coded_match_data), s.coded_match_data);
  EXPECT_EQ(test::bytes_of(h.block.history_match_data), s.history_match_data);
  EXPECT_EQ(test::bytes_of(h.word_run_data), s.word_run_data);
  EXPECT_EQ(test::bytes_of(h.delta_data), s.delta_data);
  EXPECT_EQ(h.reserved, 0x55);
  EXPECT_EQ(h.text_flags, 0x12);
  EXPECT_EQ(test::bytes_of(h.line_break_data), s.line_break_data);
  EXPECT_EQ(test::bytes_of(h.number_data), s.number_data);
  EXPECT_EQ(test::bytes_of(h.x86_data), s.x86_data);
}

TEST(BlockHeader, BwtFieldsOnlyForCodec0OutsideMethod7) {
  BlockFields s;
  s.payload = {1};
  s.codec = 0;
  s.unpacked_size = 10;
  s.has_word_runs = 1;
  s.word_run_data = {8, 8};
  // Under method 7 codec 0 is a context-mixing block: after the skipped bytes
  // comes has_word_runs directly.
  {
    const Bytes b = with_marker(s, true);
    const Parsed p = parse(b, true);
    EXPECT_EQ(p.used, b.size() - 1);
    EXPECT_EQ(test::bytes_of(p.h.word_run_data), s.word_run_data);
    EXPECT_EQ(p.h.block.bwt_index, 0u);
  }
  // A BWT block without the size flag: no unpacked size, no reserved byte;
  // the index follows the skipped bytes.
  s.has_size = 0;
  s.bwt_index = 0x01000002;
  {
    const Bytes b = with_marker(s, false);
    EXPECT_EQ(b[4 + 1 + 1 + 1], 0);      // skip count right after the size flag
    EXPECT_EQ(b[4 + 1 + 1 + 1 + 1], 2);  // then the index
    const Parsed p = parse(b, false);
    EXPECT_EQ(p.used, b.size() - 1);
    EXPECT_EQ(p.h.block.unpacked_size, 0u);
    EXPECT_EQ(p.h.block.bwt_index, 0x01000002u);
    EXPECT_EQ(test::bytes_of(p.h.word_run_data), s.word_run_data);
  }
  // An LZ block has no BWT fields either.
  s.codec = 1;
  s.has_size = 1;
  const Bytes b = with_marker(s, false);
  const Parsed p = parse(b, false);
  EXPECT_EQ(p.used, b.size() - 1);
  EXPECT_EQ(p.h.block.bwt_index, 0u);
}

TEST(BlockHeader, ShortData) {
  // The archive ends right after the payload size (of a payload that is not
  // there): codec 0, no size flag, every later field 0.
  {
    const Bytes b = {0x10, 0, 0, 0};
    const Parsed p = parse(b, false);
    EXPECT_EQ(p.used, 4u);
    EXPECT_EQ(p.h.block.payload_size, 16u);
    EXPECT_EQ(p.h.block.payload.size(), 0u);
    EXPECT_EQ(p.h.block.codec, 0);
    EXPECT_EQ(p.h.block.has_size, 0);
    EXPECT_EQ(p.h.block.unpacked_size, 0u);
    expect_no_stage_fields(p.h);
  }
  // A payload that runs past the end keeps its stated size; only the bytes
  // that exist are available.
  {
    const Bytes b = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3};
    const Parsed p = parse(b, false);
    EXPECT_EQ(p.h.block.payload_size, 0xFFFFFFFFu);
    EXPECT_EQ(p.h.block.payload.size(), 3u);
    EXPECT_EQ(p.used, b.size());
  }
  // A side-data length of 5 with 3 bytes left: nothing copied, and the three
  // bytes become the following fields (has_delta 1, its length ... ).
  {
    test::ArchiveWriter w;
    w.u32le(0).byte(1).byte(1).u32le(9).byte(0);  // LZ block, no skip
    w.byte(1).u32le(5);                           // word runs, length 5
    w.raw({1, 0, 0});                             // only three bytes left
    const Parsed p = parse(w.bytes(), false);
    EXPECT_TRUE(p.h.word_run_data.empty());
    EXPECT_EQ(p.h.has_word_runs, 1);
    EXPECT_EQ(p.h.has_delta, 1);  // read from what would have been side data
    EXPECT_TRUE(p.h.delta_data.empty());
    EXPECT_EQ(p.used, w.size());
  }
  // A skip count larger than the rest moves to the end.
  {
    const Bytes b = {0, 0, 0, 0, 1, 0, 200, 1, 2};
    const Parsed p = parse(b, false);
    EXPECT_EQ(p.h.skip_count, 200);
    EXPECT_EQ(p.used, b.size());
    EXPECT_EQ(p.h.has_word_runs, 0);
  }
}

// The header notes whether any of its bytes lies past the end of the data:
// never for a complete header (with or without bytes after it), always for
// every cut of one, whatever field the cut falls in. Parsing itself stays as
// tolerant as above.
TEST(BlockHeader, NotesWhenTheDataEndsInsideIt) {
  BlockFields bwt;
  bwt.payload = {0xB0, 0xB1};
  bwt.unpacked_size = 77;
  bwt.skipped = {0xD0};
  bwt.has_coded_matches = 1;
  bwt.coded_match_data = {1, 1};
  bwt.has_history_matches = 1;
  bwt.history_match_data = {2};
  BlockFields filters;  // a CM block with every filter's side data
  filters.payload = {9, 9, 9};
  filters.unpacked_size = 300;
  filters.has_word_runs = 1;
  filters.word_run_data = {3};
  filters.has_delta = 1;
  filters.delta_data = {4, 4};
  filters.has_text_transform = 1;
  filters.text_flags = 0x12;
  filters.line_break_data = Bytes(130, 5);
  filters.number_data = {6};
  filters.has_x86_filter = 1;
  filters.x86_data = {7, 7, 7};
  BlockFields audio;
  audio.payload = {1, 2};
  audio.codec = 2;
  audio.unpacked_size = 4;
  BlockFields plain_cm = audio;
  plain_cm.codec = 3;
  BlockFields no_size;  // an LZ header without the size flag
  no_size.codec = 1;
  no_size.has_size = 0;
  const struct {
    const char* name;
    BlockFields fields;
    bool method_is_context_mixing;
  } cases[] = {{"bwt", bwt, false},
               {"filters", filters, true},
               {"audio", audio, false},
               {"codec 3", plain_cm, true},
               {"no size", no_size, false}};
  for (const auto& c : cases) {
    const Bytes whole = test::encode_block_header(c.fields, c.method_is_context_mixing);
    EXPECT_FALSE(parse(whole, c.method_is_context_mixing).h.runs_past_end) << c.name;
    EXPECT_FALSE(
        parse(with_marker(c.fields, c.method_is_context_mixing), c.method_is_context_mixing)
            .h.runs_past_end)
        << c.name;
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_TRUE(parse(part, c.method_is_context_mixing).h.runs_past_end)
          << c.name << " cut at " << cut;
    }
  }
  // A side-data length beyond the end counts, although the bytes after the
  // length are then read as the following fields and suffice for them.
  test::ArchiveWriter w;
  w.u32le(0).byte(1).byte(1).u32le(9).byte(0);  // LZ block, no skip
  w.byte(1).u32le(5).raw({0, 0, 0, 0});         // word runs of 5 bytes; 4 left
  const Parsed p = parse(w.bytes(), false);
  EXPECT_EQ(p.used, w.size());
  EXPECT_TRUE(p.h.word_run_data.empty());
  EXPECT_TRUE(p.h.runs_past_end);
}

}  // namespace
}  // namespace px
