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
// A context-mixing or LZ block fails soon after its payload has run dry, but
// a payload can legitimately describe far more output than its own size (a
// run of one byte, a repeated text), and under the sanitizers and coverage
// hooks decoding runs at some tens of KB per second, so a stated size of a
// megabyte can be seconds of legitimate work, not a hang. The harness
// therefore declines inputs whose blocks together state more than
// `max_stated_output` bytes that fit the room left (more than
// `max_cm_output` in context-mixing blocks, the slowest per byte); cm_fuzzer
// and lz_fuzzer go deeper into those codecs. These are the only inputs the
// harness declines.
//
// The records go through the program's own loop (`decode_archive`, i.e.
// Decoder::open and next_record); `RecordLimits` is the filter it asks before
// each record. It looks ahead at that record with the program's own parsers,
// on a copy of the decoder's reader, and with the decoder's own state (its
// method record, the room left in its history).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_reader.h"
#include "pipeline/block_header.h"
#include "pipeline/codec_selection.h"
#include "pipeline/decoder.h"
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

// The filter for decode_archive: false before the first record that would
// take the run past a limit. One object per run (it sums the blocks' sizes).
class RecordLimits {
 public:
  bool operator()(const Decoder& d) {
    ByteReader peek = d.reader;
    const RecordTag tag = read_record_tag(peek);
    if (tag.type == method_record_type) {
      MethodRecord m;
      read_method_record(peek, tag.length, m);
      return m.method != context_mixing_method || cm_model_bytes(m) <= max_cm_model_bytes;
    }
    if (tag.type != block_record) return true;
    BlockHeader header;
    const bool cm = d.method.method == context_mixing_method;
    read_block_header(header, peek, cm);
    const bool audio = header.codec == 2;
    // Larger sizes fail before any decoding.
    const uint64_t room = audio ? output_limit - d.output->total
                                : static_cast<uint64_t>(d.buffers->history_end - d.buffers->history_pos);
    uint64_t stated = header.unpacked_size <= room ? header.unpacked_size : 0;
    // A BWT block's stages run over its payload, copied to the history.
    if (!audio && !cm && header.codec == 0 && header.payload_size <= room) stated += header.payload_size;
    stated_output_ += stated;
    if (cm && !audio) cm_output_ += stated;
    return cm_output_ <= max_cm_output && stated_output_ <= max_stated_output;
  }

 private:
  uint64_t cm_output_ = 0, stated_output_ = 0;
};

// The options the whole-path harness runs with.
inline DecodeOptions harness_options() {
  DecodeOptions options;
  options.history_size = history_size;
  options.work_size = work_size;
  options.output_limit = output_limit;
  return options;
}

}  // namespace px::fuzz
