// The record stream: record tags, the signature record and method records.
//
// An archive is a sequence of records, each introduced by a tag holding a
// type (0..30) and a length. The first two records are the signature record
// (type 14, 18 bytes of text) and a type-30 record of one byte, 9.
#pragma once

#include <cstdint>

#include "common/byte_reader.h"
#include "common/stage.h"

namespace px {

struct RecordTag {
  uint32_t length = 0;   // tag value >> 4
  uint32_t type = 0;     // 0..30
  uint32_t subtype = 0;  // from the escape byte; unused by every handled type
};

enum RecordType : uint32_t {
  block_record = 0,
  method_record_type = 11,
  signature_record = 14,
  signature_trailer_record = 30,
};

inline constexpr char signature_text[] = "Pelorix 0.09 alpha";
inline constexpr uint32_t signature_length = 18;

// Parameters of the last method record. Blocks that follow are context-mixing
// blocks while `method` is 7.
struct MethodRecord {
  uint32_t method = 0;
  uint32_t match_history_size = 0;  // bytes of the CM match model's history
  uint32_t second_size = 0;         // carried but never used
  uint32_t hash_bits = 0;           // log2 bytes of the CM hashed-context table
  uint32_t match_bits = 0;          // log2 entries of the CM match hash table
};

// Never fails; missing bytes read as 0.
RecordTag read_record_tag(ByteReader& reader);

// Consumes the signature record, the type-30 record and its byte; `corrupt`
// when they are not the signature.
Status check_signature(ByteReader& reader);

// `count` is the tag's length. Overwrites all five fields and reads at most
// min(count, 4) bytes.
void read_method_record(ByteReader& reader, uint32_t count, MethodRecord& out);

// One-byte size code: a four-bit mantissa with an implicit leading 1 above
// code 14, in units of 64 KiB; wraps to 32 bits from code 207 on.
uint32_t decode_size_code(uint8_t b);

}  // namespace px
