// Limits the fuzz harnesses put on inputs, kept apart from the program.
//
// The buffers are small so that one execution takes milliseconds; the
// history still holds blocks far larger than an input of `max_len` bytes can
// describe with real compressed data. A block whose stated size exceeds the
// room fails before any decoding, so large stated sizes stay cheap.
//
// A method record of method 7 sizes the context-mixing model: 2^hash_bits
// bytes of hashed contexts, a match table of 2^match_bits entries (both
// exponents taken modulo 32, so up to 2^31) and a match history of up to
// 4 GiB. Those are legal archives; the program would really ask for that much
// memory and fail cleanly when it cannot have it. Under libFuzzer such a
// request trips the malloc limit, so the whole-path harness declines inputs
// whose method records would build a model beyond `max_cm_model_bytes`.
//
// The context-mixing and LZ decoders write every byte a block states,
// whatever its payload: a random LZ payload decodes as literals until the
// stated size is reached. Under the sanitizers and coverage hooks that runs
// at some tens of KB per second (the release build decodes LZ literals at
// about 1.3 MB/s, linear in the size), so a stated size of a megabyte is
// seconds of legitimate work, not a hang. The harness therefore declines
// inputs whose blocks together state more than `max_stated_output` bytes
// that fit the history or output (more than `max_cm_output` in
// context-mixing blocks, the slowest per byte); cm_fuzzer and lz_fuzzer go
// deeper into those codecs. These are the only inputs the harness declines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pipeline/block_header.h"
#include "modelling/byte_reader.h"
#include "pipeline/record_stream.h"

namespace px::fuzz {

inline constexpr size_t history_size = size_t{1} << 20;
inline constexpr size_t work_size = size_t{256} << 10;
inline constexpr size_t output_limit = size_t{8} << 20;
inline constexpr uint64_t max_cm_model_bytes = uint64_t{256} << 20;
inline constexpr uint64_t max_cm_output = uint64_t{16} << 10;
inline constexpr uint64_t max_stated_output = uint64_t{256} << 10;

// An upper estimate of the tables a model built from `m` allocates: the
// hashed-context table, the match table (8 bytes per entry covers its
// tables), the match history, and 32 MB for the fixed-size tables.
inline uint64_t cm_model_bytes(const MethodRecord& m) {
  const uint64_t hash = uint64_t{1} << (m.hash_bits & 31u);
  const uint64_t match = uint64_t{8} << (m.match_bits & 31u);
  return hash + match + m.match_history_size + (uint64_t{32} << 20);
}

// Walks the record stream the way the program does and reports whether the
// input stays within both limits. A failed signature passes (the program reads
// nothing further then).
inline bool archive_within_limits(const uint8_t* data, size_t size) {
  ByteReader reader{data, data + size};
  if (!check_signature(reader)) return true;
  MethodRecord method;
  uint64_t cm_output = 0, stated_output = 0;
  while (reader.bytes_left() != 0) {
    const RecordTag tag = read_record_tag(reader);
    if (tag.type == block_record) {
      BlockHeader header;
      read_block_header(header, reader, method.method == 7);
      const bool audio = header.codec == 2;
      // Larger sizes fail before any decoding.
      const uint64_t room = audio ? output_limit : history_size;
      uint64_t stated = header.unpacked_size <= room ? header.unpacked_size : 0;
      // A BWT block's stages run over its payload, copied to the history.
      if (!audio && method.method != 7 && header.codec == 0 && header.payload_size <= room)
        stated += header.payload_size;
      stated_output += stated;
      if (method.method == 7 && !audio) cm_output += stated;
      if (cm_output > max_cm_output || stated_output > max_stated_output) return false;
    } else if (tag.type == method_record_type) {
      read_method_record(reader, tag.length, method);
      if (tag.length > 4) reader.skip(tag.length - 4);
      if (method.method == 7 && cm_model_bytes(method) > max_cm_model_bytes) return false;
    } else {
      reader.skip(tag.length);
    }
  }
  return true;
}

}  // namespace px::fuzz
