// The header of a block record.
//
// After the payload size and the payload come the codec byte and, depending
// on the codec and the current method, the unpacked size, the BWT fields and
// the flags and side data of the optional stages. Fields a header does not
// carry stay 0 and their side-data views empty. Audio (codec 2) and codec-3 headers
// end right after the unpacked size.
#pragma once

#include <cstdint>

#include "common/byte_reader.h"
#include "common/codec.h"
#include "common/stage.h"

namespace px {

// Bits of `text_flags` that carry side data of their own.
inline constexpr uint8_t text_flag_line_breaks = 0x02;
inline constexpr uint8_t text_flag_numbers = 0x10;

struct BlockHeader {
  uint32_t payload_size = 0;
  // The payload stays in the archive buffer. A stated size that runs past
  // the end of the archive is kept; `payload` holds min(payload_size, bytes
  // left in the archive) bytes, what may actually be read, and the bytes
  // past it read as 0 to every consumer.
  ByteView payload;
  uint8_t codec = 0;
  uint8_t audio_reset = 0;
  uint8_t has_size = 0;
  uint32_t unpacked_size = 0;
  uint8_t skip_count = 0;
  uint8_t bwt_reserved = 0;
  uint32_t bwt_index = 0;
  uint8_t has_coded_matches = 0;
  uint8_t has_history_matches = 0;
  uint8_t has_word_runs = 0;
  uint8_t has_delta = 0;
  uint8_t reserved = 0;
  uint8_t has_text_transform = 0;
  uint8_t text_flags = 0;
  uint8_t has_x86_filter = 0;
  ByteView number_data;
  ByteView line_break_data;
  ByteView word_run_data;
  ByteView coded_match_data;
  ByteView history_match_data;
  ByteView delta_data;
  ByteView x86_data;
  // Some field, payload byte or side-data byte of the header lies past the
  // end of the archive: the block was cut (see `read_block_header`).
  bool runs_past_end = false;
};

// Parses one header from the reader's position (the header arrives cleared)
// and leaves the reader right after it. Side data are views into the reader's
// range. Parsing itself never fails on short data: every missing byte reads
// as 0 and the fields come out as they always have. It notes in
// `runs_past_end` whether any read, the payload or a side-data length went
// past the end of the archive; the block decoder fails such a block, since
// the format has no end marker and a cut archive would otherwise decode to
// zero-filled or shortened data with no sign of the damage.
void read_block_header(BlockHeader& header, ByteReader& reader, bool method_is_7);

}  // namespace px
