// The block decoder: one block record from its header to its bytes in the
// output. It is the one place that knows the order of the stages, the
// buffers each reads and writes and the room each gets; the codecs and
// filters do the work.
//
// Road of a non-audio block: the codec writes it into the history at
// `history_pos`; the result is committed (copied to work buffer A, the
// history position advances past it, so the history keeps the block as the
// codec produced it); then the post-decode filters run, each from the
// current work buffer into the other; the result goes to the run's output
// sink (a block without filters straight from the history). Audio blocks go
// to the sink frame by frame, without the history or the work buffers.
//
// A block cut by the end of the archive fails (`truncated`) right after its
// progress line, before its codec runs: the format has no end marker and no
// checksum, so without this a cut archive would "succeed" with the payload's
// missing bytes read as 0 or with the last blocks' bytes missing. Only block
// records are held to this; records of other types and method records keep
// their tolerant reading, and a complete archive decodes as before.
#include <algorithm>
#include <cstring>

#include "codecs/audio/audio_decoder.h"
#include "codecs/bwt/bwt_codec.h"
#include "codecs/cm/cm_codec.h"
#include "codecs/lz/lz_codec.h"
#include "filters/delta_filter.h"
#include "filters/text/text_filter_chain.h"
#include "filters/word_runs.h"
#include "filters/x86_filter.h"
#include "pipeline/block_header.h"
#include "pipeline/codec_selection.h"
#include "pipeline/decoder.h"

namespace px {

namespace {

// The block's progress line, printed as the 32-bit header values stand. A
// block with no codec has none.
void print_block_line(ProgressSink& progress, CodecKind kind, const BlockHeader& h) {
  const int payload = static_cast<int>(h.payload_size);
  const int unpacked = static_cast<int>(h.unpacked_size);
  switch (kind) {
    case CodecKind::audio:
      progress.print("Decoding audio block %d (%d)\n", unpacked, static_cast<int>(h.audio_reset));
      break;
    case CodecKind::context_mixing:
      progress.print("Decoding CM block %d->%d\n", payload, unpacked);
      break;
    case CodecKind::lz:
      progress.print("Decoding LZ block %d->%d\n", payload, unpacked);
      break;
    case CodecKind::bwt:
      progress.print("Decoding BWT block %d->%d\n", payload, unpacked);
      break;
    case CodecKind::none: break;
  }
}

bool has_filters(const BlockHeader& h) {
  return h.has_word_runs || h.has_delta || h.has_text_transform || h.has_x86_filter;
}

// The post-decode filters, each only when its flag is set, in this order.
Status run_filters(const BlockHeader& h, uint32_t method, const DictionaryTables* dictionary,
                   WorkPair& pair) {
  if (h.has_word_runs) {
    const Status s = pair.run(
        [&](ByteView in, StageOutput& out) { return run_word_runs(h.word_run_data, in, out); });
    if (s != Status::ok) return s;
  }
  // A block shorter than the delta filter's minimum is left as it is and the
  // roles stay.
  if (h.has_delta && pair.length >= delta_min_length) {
    const Status s = pair.run(
        [&](ByteView in, StageOutput& out) { return run_delta_filter(h.delta_data, in, out); });
    if (s != Status::ok) return s;
  }
  if (h.has_text_transform) {
    TextChainSettings settings;
    settings.flags = h.text_flags;
    settings.number_data = h.number_data;
    settings.line_break_data = h.line_break_data;
    settings.permute_letters = method != context_mixing_method;
    settings.dictionary = dictionary;
    const Status s = run_text_chain(settings, pair);
    if (s != Status::ok) return s;
  }
  if (h.has_x86_filter) {
    const Status s = pair.run(
        [&](ByteView in, StageOutput& out) { return run_x86_filter(h.x86_data, in, out); });
    if (s != Status::ok) return s;
  }
  return Status::ok;
}

}  // namespace

Status Decoder::decode_block() {
  WorkBuffers& wb = *buffers;
  BlockHeader h;
  read_block_header(h, reader, method.method == context_mixing_method);
  const CodecKind kind = select_codec(method.method, h.codec);
  print_block_line(progress, kind, h);
  progress.flush();  // the line is out before the block is decoded
  // A block cut by the end of the archive fails right after its line.
  if (kind != CodecKind::none && h.runs_past_end) return Status::truncated;

  if (kind == CodecKind::audio) {
    if (h.audio_reset) audio_decoder->reset();
    return decode_audio_block(*audio_decoder, h.payload, h.payload_size, *output, h.unpacked_size);
  }

  // Room (R) and capacity (K) are taken once, before the codec; every stage
  // of the block sees the same values.
  const size_t room_bytes = static_cast<size_t>(wb.history_end - wb.history_pos);
  const uint32_t room = static_cast<uint32_t>(std::min<size_t>(room_bytes, UINT32_MAX));
  const uint32_t capacity =
      static_cast<uint32_t>(std::min<size_t>(std::min<size_t>(room, wb.work_size), UINT32_MAX));

  audio_decoder->reset();  // every non-audio block, before the codec byte is examined

  uint8_t* const at = wb.history_pos;
  uint32_t b = 0;
  switch (kind) {
    case CodecKind::context_mixing: {
      if (!current_cm_model) {
        current_cm_model =
            create_cm_model(method.hash_bits, method.match_bits, method.match_history_size);
        if (!current_cm_model) return Status::out_of_memory;
      }
      if (h.codec == codec_lz) reset_cm_refinement(*current_cm_model);
      if (h.has_size != 1) return Status::corrupt;
      if (h.unpacked_size > room) return Status::no_room;
      if (h.unpacked_size == 0) return Status::corrupt;  // fails at the end either way
      if (const Status s = decode_cm_block(*current_cm_model, h.payload, at, h.unpacked_size);
          s != Status::ok)
        return s;
      b = h.unpacked_size;
      break;
    }
    case CodecKind::lz: {
      // Without the size flag the unpacked size is 0 and the block fails.
      if (h.unpacked_size > room) return Status::no_room;
      if (h.unpacked_size == 0) return Status::corrupt;
      if (const Status s =
              decode_lz_block(lz_model, h.payload, at, h.unpacked_size, wb.history_start);
          s != Status::ok)
        return s;
      b = h.unpacked_size;
      break;
    }
    case CodecKind::bwt: {
      BwtBlock block;
      block.payload = h.payload;
      block.payload_size = h.payload_size;
      block.has_size = h.has_size != 0;
      block.primary_index = h.bwt_index;
      block.has_coded_matches = h.has_coded_matches != 0;
      block.coded_match_data = h.coded_match_data;
      block.has_history_matches = h.has_history_matches != 0;
      block.history_match_data = h.history_match_data;
      const BwtSpace space{at, room, wb.history_start, wb.work_a, capacity};
      if (const Status s = decode_bwt_block(block, space, progress, b); s != Status::ok) return s;
      break;
    }
    case CodecKind::audio:
    case CodecKind::none:
      return Status::unsupported;  // no progress line
  }

  // Commit: the history keeps the block as its codec produced it.
  if (b > wb.work_size) return Status::no_room;
  wb.history_pos += b;
  if (b == 0) return Status::corrupt;

  // Without post-decode filters the block's bytes are those the history now
  // holds: they go to the output from there. The copy into work buffer A
  // exists only to give the filters their input.
  if (!has_filters(h)) return output->put(at, b);
  std::memcpy(wb.work_a, at, b);
  WorkPair pair{wb.work_a, wb.work_b, b, capacity};
  if (const Status s = run_filters(h, method.method, options.dictionary, pair); s != Status::ok) return s;
  return output->put(pair.current, pair.length);
}

}  // namespace px
