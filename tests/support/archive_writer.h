// Test-side archive writer: builds archives byte for byte as the program
// reads them, so that every codec's tests can wrap their payloads in real
// block records.
//
// Besides the well-formed parts (signature, record tags, method records,
// block headers that follow the wire layout) it offers the raw primitives to
// build damaged or unusual archives: tags in every escape form, lying
// lengths, truncated tails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/stage.h"

namespace px::test {

using Bytes = std::vector<uint8_t>;

// A copy of viewed bytes, for comparing against expected ones.
inline Bytes bytes_of(ByteView v) { return Bytes(v.begin(), v.end()); }

// How a record tag spells its type.
enum class TagForm {
  shortest,     // direct for types 0..14 without subtype, else the one escape needed
  escape,       // one escape byte (types 15..30, or a type 0..15 with subtype)
  long_escape,  // escape byte 248..255 plus one more byte
};

// The tag value V (length << 4 | type nibble) in the biased base-128 code.
Bytes encode_tag_value(uint32_t value);

// A whole record tag. Throws std::invalid_argument for a combination that the
// form cannot express (e.g. type 14 with subtype 0 in an escape).
Bytes encode_record_tag(uint32_t type, uint32_t length, uint32_t subtype = 0,
                        TagForm form = TagForm::shortest);

// Plain (unbiased) base-128, as side-data lengths of the text stages use.
Bytes encode_leb128(uint32_t value);

// Everything a block header can carry. Fields are written only where the
// wire layout has them for the codec and method; `payload_size` defaults to
// the payload's length and may be set larger to model a truncated archive.
struct BlockFields {
  Bytes payload;
  int64_t payload_size = -1;  // -1: payload.size()
  uint8_t codec = 0;
  uint8_t audio_reset = 0;
  uint8_t has_size = 1;
  uint32_t unpacked_size = 0;
  Bytes skipped;  // the skip count is its length
  uint8_t bwt_reserved = 0;
  uint32_t bwt_index = 0;
  uint8_t has_coded_matches = 0;
  Bytes coded_match_data;
  uint8_t has_history_matches = 0;
  Bytes history_match_data;
  uint8_t has_word_runs = 0;
  Bytes word_run_data;
  uint8_t has_delta = 0;
  Bytes delta_data;
  uint8_t reserved = 0;
  uint8_t has_text_transform = 0;
  uint8_t text_flags = 0;
  Bytes line_break_data;
  Bytes number_data;
  uint8_t has_x86_filter = 0;
  Bytes x86_data;
};

class ArchiveWriter {
 public:
  // AE 01, the 18 signature bytes, 1F 0F 09.
  ArchiveWriter& signature();

  ArchiveWriter& tag(uint32_t type, uint32_t length, uint32_t subtype = 0,
                     TagForm form = TagForm::shortest);
  // A record of another type, skipped by the program.
  ArchiveWriter& record(uint32_t type, const Bytes& content);
  // A method record with the given parameter bytes (any number of them).
  ArchiveWriter& method_record(const Bytes& params);
  // The usual four-byte method record.
  ArchiveWriter& method(uint8_t method, uint8_t history_code = 0, uint8_t second_code = 0,
                        uint8_t bits = 0) {
    return method_record({method, history_code, second_code, bits});
  }
  // A block record (tag of type 0, then the header).
  // `method_is_context_mixing` must match the method record the block
  // follows: it decides whether a codec-0 header carries the BWT fields.
  ArchiveWriter& block(const BlockFields& fields, bool method_is_context_mixing);

  ArchiveWriter& byte(uint8_t b);
  ArchiveWriter& u32le(uint32_t v);
  ArchiveWriter& leb128(uint32_t v);
  ArchiveWriter& raw(const Bytes& bytes);
  ArchiveWriter& text(const std::string& s);
  // Side data with a 32-bit LE or a LEB128 length.
  ArchiveWriter& side_data(const Bytes& bytes);
  ArchiveWriter& side_data_leb128(const Bytes& bytes);

  const Bytes& bytes() const { return out_; }
  size_t size() const { return out_.size(); }

 private:
  Bytes out_;
};

// Just the block header bytes (no tag), as `ArchiveWriter::block` writes them.
Bytes encode_block_header(const BlockFields& fields, bool method_is_context_mixing);

}  // namespace px::test
