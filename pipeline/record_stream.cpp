#include "pipeline/record_stream.h"

namespace px {

RecordTag read_record_tag(ByteReader& reader) {
  // Base-128 with a bias: each continuation group adds (g + 1) << 7k, so the
  // values of k + 1 bytes start right after the largest value of k bytes and
  // every value has exactly one encoding. A missing byte reads as 0, adds
  // 1 << 7k and ends the number. Arithmetic wraps at 32 bits, shifts mod 32.
  uint32_t b = reader.read_byte();
  uint32_t value = b & 0x7Fu;
  for (uint32_t k = 1; b & 0x80u; ++k) {
    b = reader.read_byte();
    value += ((b & 0x7Fu) + 1u) << ((7u * k) & 31u);
  }

  RecordTag tag;
  tag.type = value & 15u;
  tag.length = value >> 4;
  if (tag.type == 15) {
    // Escape byte: a type above 15, or a low type with a subtype. The
    // two-byte form reaches the larger type/subtype combinations.
    const uint32_t e = reader.read_byte();
    if (e < 16) {
      tag.type = 15 + e;
    } else {
      uint32_t w = e;
      if (e >= 248) w = 248 + (e & 7u) + 8u * reader.read_byte();
      tag.type = w & 15u;
      tag.subtype = w >> 4;
    }
  }
  return tag;
}

Status check_signature(ByteReader& reader) {
  const RecordTag sig = read_record_tag(reader);
  if (sig.type != signature_record || sig.length != signature_length) return Status::corrupt;
  bool match = true;
  for (uint32_t i = 0; i < signature_length; ++i) {
    // A missing byte reads as 0, which the text never contains.
    if (reader.read_byte() != static_cast<uint8_t>(signature_text[i])) match = false;
  }
  if (!match) return Status::corrupt;
  const RecordTag trailer = read_record_tag(reader);
  if (trailer.type != signature_trailer_record || trailer.length != 1) return Status::corrupt;
  if (reader.bytes_left() == 0) return Status::corrupt;
  return reader.read_byte() == 9 ? Status::ok : Status::corrupt;
}

void read_method_record(ByteReader& reader, uint32_t count, MethodRecord& out) {
  out = MethodRecord{};
  if (count == 0) return;
  out.method = reader.read_byte();
  if (count >= 2) out.match_history_size = decode_size_code(reader.read_byte());
  if (count >= 3) out.second_size = decode_size_code(reader.read_byte());
  if (count >= 4) {
    const uint32_t b = reader.read_byte();
    out.hash_bits = (b >> 4) + 20;
    out.match_bits = (b & 15u) + 18;
  }
}

uint32_t decode_size_code(uint8_t b) {
  const uint32_t x = static_cast<uint32_t>(b) + 1;
  const uint32_t m = x & 15u;
  const uint32_t e = x >> 4;  // 0..16
  const uint32_t v = e == 0 ? m : (m + 16) << (e - 1);
  return v << 16;  // keeps the low 32 bits
}

}  // namespace px
