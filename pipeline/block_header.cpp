/*
 * Parses one block header in wire order with `read_fields`, and `read_block_header` wraps it so
 * that the reader's `ran_out` flag is cleared first, copied into `runs_past_end` afterwards, then
 * merged back with whatever it held before. Audio and codec-3 headers stop after the unpacked
 * size; other codecs go on to the skipped bytes, the BWT fields (outside the context-mixing
 * method) and the filter flags with their side data.
 */
#include "pipeline/block_header.h"

namespace px {

namespace {

void read_fields(BlockHeader& h, ByteReader& r, bool method_is_context_mixing) {
  h.block.payload_size = r.read_u32le();
  const size_t left = r.bytes_left();
  // The view is clipped to what is left: a stated size of 100 with 40 bytes left gives a 40-byte
  // view, while `skip` still takes the full 100.
  h.block.payload = ByteView(r.cur, h.block.payload_size < left ? h.block.payload_size : left);
  r.skip(h.block.payload_size);

  h.block.codec = r.read_byte();
  if (h.block.codec == codec_audio) {
    h.block.audio_reset = r.read_byte();
    h.block.has_size = 1;
  } else if (h.block.codec == codec_plain_cm) {
    h.block.has_size = 1;
  } else {
    h.block.has_size = r.read_byte();
  }
  if (h.block.has_size) h.block.unpacked_size = r.read_u32le();
  if (h.block.codec == codec_audio || h.block.codec == codec_plain_cm) return;

  h.skip_count = r.read_byte();
  r.skip(h.skip_count);

  if (!method_is_context_mixing && h.block.codec == codec_bwt) {
    // The BWT header carries this byte only when the size flag is set.
    if (h.block.has_size) h.bwt_reserved = r.read_byte();
    h.block.bwt_index = r.read_u32le();
    h.block.has_coded_matches = r.read_byte();
    if (h.block.has_coded_matches) h.block.coded_match_data = r.read_side_data();
    h.block.has_history_matches = r.read_byte();
    if (h.block.has_history_matches) h.block.history_match_data = r.read_side_data();
  }

  h.has_word_runs = r.read_byte();
  if (h.has_word_runs) h.word_run_data = r.read_side_data();
  h.has_delta = r.read_byte();
  if (h.has_delta) h.delta_data = r.read_side_data();
  h.reserved = r.read_byte();
  h.has_text_transform = r.read_byte();
  if (h.has_text_transform) {
    h.text_flags = r.read_byte();
    // Line-break data comes before number data on the wire.
    if (h.text_flags & text_flag_line_breaks) h.line_break_data = r.read_side_data_leb128();
    if (h.text_flags & text_flag_numbers) h.number_data = r.read_side_data_leb128();
  }
  h.has_x86_filter = r.read_byte();
  if (h.has_x86_filter) h.x86_data = r.read_side_data();
}

}  // namespace

void read_block_header(BlockHeader& h, ByteReader& r, bool method_is_context_mixing) {
  const bool ran_out_before = r.ran_out;
  // Cleared so that `runs_past_end` reports only this header's reads, not an earlier record's.
  r.ran_out = false;
  read_fields(h, r, method_is_context_mixing);
  h.runs_past_end = r.ran_out;
  // The OR keeps an earlier run-out visible to the caller.
  r.ran_out = r.ran_out || ran_out_before;
}

}  // namespace px
