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

struct BlockHeader {
  // The fields its codec reads: the payload (which stays in the archive
  // buffer; a stated size that runs past the end of the archive is kept, and
  // `payload` holds the min(payload_size, bytes left in the archive) bytes
  // that may actually be read), the codec byte, the size flag and unpacked
  // size, the audio reset flag, and the BWT fields.
  CodecBlock block;
  // The header's own bytes: the count of bytes it skips, and a byte of BWT
  // headers with the size flag that means nothing.
  uint8_t skip_count = 0;
  uint8_t bwt_reserved = 0;
  // The post-decode filters, in their order: each flag with its side data.
  uint8_t has_word_runs = 0;
  ByteView word_run_data;
  uint8_t has_delta = 0;
  ByteView delta_data;
  uint8_t reserved = 0;
  uint8_t has_text_transform = 0;
  uint8_t text_flags = 0;
  ByteView line_break_data;  // text flag 0x02
  ByteView number_data;      // text flag 0x10
  uint8_t has_x86_filter = 0;
  ByteView x86_data;
  // Some field, payload byte or side-data byte of the header lies past the
  // end of the archive: the block was cut (see `read_block_header`).
  bool runs_past_end = false;
};

// Bits of `text_flags` that carry side data of their own.
inline constexpr uint8_t text_flag_line_breaks = 0x02;
inline constexpr uint8_t text_flag_numbers = 0x10;

// Parses one header from the reader's position (the header arrives cleared)
// and leaves the reader right after it; `method_is_context_mixing` says
// whether the current method is `context_mixing_method`, under which codec
// byte 0 carries no BWT fields. Side data are views into the reader's range.
// Parsing itself never fails on short data: every missing byte reads as 0
// and the fields take what the bytes present and those zeros give. It notes
// in `runs_past_end` whether any read, the payload or a side-data length went
// past the end of the archive; the block decoder fails such a block, since
// the format has no end marker and a cut archive would otherwise decode to
// zero-filled or shortened data with no sign of the damage.
void read_block_header(BlockHeader& header, ByteReader& reader, bool method_is_context_mixing);

}  // namespace px
