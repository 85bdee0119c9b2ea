/*
 * Builds archive bytes for tests by appending to one growing buffer. The free encoders turn tag
 * values, record tags, LEB128 numbers and block headers into byte vectors. Each ArchiveWriter
 * method appends to `out_` and returns the writer, so calls chain in the order the bytes must
 * appear. `encode_block_header` uses a local writer to lay out the header fields for each codec.
 */
#include "tests/support/archive_writer.h"

#include <stdexcept>

namespace px::test {

Bytes encode_tag_value(uint32_t value) {
  // Each continuation group g adds (g + 1) << 7k, so after emitting the low
  // seven bits the rest is (value >> 7) - 1.
  Bytes out;
  uint64_t v = value;
  // Example: 200 gives low 72 and rest 1, so it emits C8; the rest then drops to 0 and 00 ends it
  // (C8 00).
  for (;;) {
    const uint8_t low = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
    if (v == 0) {
      out.push_back(low);
      return out;
    }
    out.push_back(static_cast<uint8_t>(low | 0x80));
    // The rest is stored less one, because a continuation already stands for at least one more
    // step.
    v -= 1;
  }
}

Bytes encode_record_tag(uint32_t type, uint32_t length, uint32_t subtype, TagForm form) {
  // The length bound keeps `length << 4` inside 32 bits.
  if (type > 30 || length >= (1u << 28)) throw std::invalid_argument("record tag out of range");
  if (form == TagForm::shortest) {
    if (type < 15 && subtype == 0) return encode_tag_value(length << 4 | type);
    // Types 15..30 without a subtype give e = type, which is below 248, so they take the one-byte
    // escape.
    form = (subtype << 4 | type) >= 248 ? TagForm::long_escape : TagForm::escape;
  }
  // A type nibble of 15 in the tag value says an escape byte or two follow.
  Bytes out = encode_tag_value(length << 4 | 15u);
  if (form == TagForm::escape) {
    if (subtype == 0) {
      if (type < 15) throw std::invalid_argument("an escape byte below 16 gives types 15..30");
      // Type 20 gives escape byte 5, so escape bytes 0..15 stand for types 15..30.
      out.push_back(static_cast<uint8_t>(type - 15));
    } else {
      const uint32_t e = subtype << 4 | type;
      if (type > 15 || e > 247) throw std::invalid_argument("no one-byte escape for this subtype");
      out.push_back(static_cast<uint8_t>(e));
    }
    return out;
  }
  // Two-byte escape: w = 248 + (e & 7) + 8 n.
  const uint32_t w = subtype << 4 | type;
  if (type > 15 || w < 248 || w > 248 + 7 + 8 * 255)
    throw std::invalid_argument("no two-byte escape for this type and subtype");
  // Example: subtype 16 and type 0 give w = 256, so the bytes are 248 then 1.
  out.push_back(static_cast<uint8_t>(248 + ((w - 248) & 7)));
  out.push_back(static_cast<uint8_t>((w - 248) >> 3));
  return out;
}

// Unlike `encode_tag_value` there is no bias, so 200 gives C8 01.
Bytes encode_leb128(uint32_t value) {
  Bytes out;
  do {
    const uint8_t low = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
    out.push_back(value ? static_cast<uint8_t>(low | 0x80) : low);
  } while (value);
  return out;
}

ArchiveWriter& ArchiveWriter::signature() {
  // The value 18 << 4 | 14 = 302 encodes as AE 01. The later tag(30, 1) takes the escape, giving
  // 1F 0F.
  tag(14, 18);
  text("Pelorix 0.09 alpha");
  tag(30, 1);
  return byte(9);
}

ArchiveWriter& ArchiveWriter::tag(uint32_t type, uint32_t length, uint32_t subtype, TagForm form) {
  return raw(encode_record_tag(type, length, subtype, form));
}

ArchiveWriter& ArchiveWriter::record(uint32_t type, const Bytes& content) {
  tag(type, static_cast<uint32_t>(content.size()));
  return raw(content);
}

ArchiveWriter& ArchiveWriter::method_record(const Bytes& params) { return record(11, params); }

ArchiveWriter& ArchiveWriter::block(const BlockFields& fields, bool method_is_context_mixing) {
  // The block tag states length 0, and the header bytes follow outside that length.
  tag(0, 0);
  return raw(encode_block_header(fields, method_is_context_mixing));
}

ArchiveWriter& ArchiveWriter::byte(uint8_t b) {
  out_.push_back(b);
  return *this;
}

ArchiveWriter& ArchiveWriter::u32le(uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

ArchiveWriter& ArchiveWriter::leb128(uint32_t v) { return raw(encode_leb128(v)); }

ArchiveWriter& ArchiveWriter::raw(const Bytes& bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

ArchiveWriter& ArchiveWriter::text(const std::string& s) {
  out_.insert(out_.end(), s.begin(), s.end());
  return *this;
}

ArchiveWriter& ArchiveWriter::side_data(const Bytes& bytes) {
  u32le(static_cast<uint32_t>(bytes.size()));
  return raw(bytes);
}

ArchiveWriter& ArchiveWriter::side_data_leb128(const Bytes& bytes) {
  leb128(static_cast<uint32_t>(bytes.size()));
  return raw(bytes);
}

Bytes encode_block_header(const BlockFields& s, bool method_is_context_mixing) {
  ArchiveWriter w;
  // A `payload_size` above the payload's length states more bytes than are written, which makes a
  // truncated archive.
  w.u32le(s.payload_size < 0 ? static_cast<uint32_t>(s.payload.size())
                             : static_cast<uint32_t>(s.payload_size));
  w.raw(s.payload);
  w.byte(s.codec);
  uint8_t has_size = 1;
  // Codec 2 writes its reset byte and codec 3 writes no flag, so both always carry the unpacked
  // size. Both also stop right after it.
  if (s.codec == 2) {
    w.byte(s.audio_reset);
  } else if (s.codec != 3) {
    has_size = s.has_size;
    w.byte(has_size);
  }
  if (has_size) w.u32le(s.unpacked_size);
  if (s.codec == 2 || s.codec == 3) return w.bytes();

  if (s.skipped.size() > 255) throw std::invalid_argument("at most 255 skipped header bytes");
  w.byte(static_cast<uint8_t>(s.skipped.size()));
  w.raw(s.skipped);
  // The BWT fields appear only for codec 0 under a non-context-mixing method, and `bwt_reserved`
  // only when a size is present.
  if (!method_is_context_mixing && s.codec == 0) {
    if (has_size) w.byte(s.bwt_reserved);
    w.u32le(s.bwt_index);
    w.byte(s.has_coded_matches);
    if (s.has_coded_matches) w.side_data(s.coded_match_data);
    w.byte(s.has_history_matches);
    if (s.has_history_matches) w.side_data(s.history_match_data);
  }
  w.byte(s.has_word_runs);
  if (s.has_word_runs) w.side_data(s.word_run_data);
  w.byte(s.has_delta);
  if (s.has_delta) w.side_data(s.delta_data);
  w.byte(s.reserved);
  w.byte(s.has_text_transform);
  if (s.has_text_transform) {
    w.byte(s.text_flags);
    // Text flag bits 0x02 and 0x10 each add side data with a LEB128 length, where the other side
    // data use 32-bit lengths.
    if (s.text_flags & 0x02) w.side_data_leb128(s.line_break_data);
    if (s.text_flags & 0x10) w.side_data_leb128(s.number_data);
  }
  w.byte(s.has_x86_filter);
  if (s.has_x86_filter) w.side_data(s.x86_data);
  return w.bytes();
}

}  // namespace px::test
