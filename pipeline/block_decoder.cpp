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
// their tolerant reading, and a complete archive is not touched by the rule.
#include <algorithm>
#include <cstring>

#include "filters/delta_filter.h"
#include "filters/text/text_filter_chain.h"
#include "filters/word_runs.h"
#include "filters/x86_filter.h"
#include "pipeline/block_header.h"
#include "pipeline/codec_table.h"
#include "pipeline/decoder.h"

namespace px {

namespace {

bool has_filters(const BlockHeader& h) {
  return h.has_word_runs || h.has_delta || h.has_text_transform || h.has_x86_filter;
}

// The post-decode filters, each only when its flag is set, in this order.
Status run_filters(const BlockHeader& h, uint32_t method, const DictionaryTables* dictionary,
                   Kernels kernels, WorkPair& pair) {
  if (h.has_word_runs) {
    const Status s = pair.run([&](ByteView in, StageOutput& out) {
      return run_word_runs(h.word_run_data, in, out, kernels);
    });
    if (s != Status::ok) return s;
  }
  // A block shorter than the delta filter's minimum is left as it is and the
  // roles stay.
  if (h.has_delta && pair.length >= delta_min_length) {
    const Status s = pair.run([&](ByteView in, StageOutput& out) {
      return run_delta_filter(h.delta_data, in, out, kernels);
    });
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
  read_block_header(h, reader, codec_run.method.method == context_mixing_method);
  const CodecKind kind = select_codec(codec_run.method.method, h.block.codec);
  const CodecBlock& block = h.block;
  if (kind != CodecKind::none) {
    codec_row(kind).print_line(progress, block);
    progress.flush();  // the line is out before the block is decoded
    // A block cut by the end of the archive fails right after its line.
    if (h.runs_past_end) return Status::truncated;
  }
  // Room (R) and capacity (K) are taken once, before the codec; every stage
  // of the block sees the same values.
  const size_t room_bytes = static_cast<size_t>(wb.history_end - wb.history_pos);
  const uint32_t room = static_cast<uint32_t>(std::min<size_t>(room_bytes, UINT32_MAX));
  const uint32_t capacity = static_cast<uint32_t>(std::min<size_t>(room, wb.work_size));
  for (uint32_t k = 0; k < codec_kinds; ++k) {
    const CodecRow& other = codec_row(static_cast<CodecKind>(k));
    if (static_cast<CodecKind>(k) != kind && other.other_block) other.other_block(codecs[k]);
  }
  if (kind == CodecKind::none) return Status::unsupported;  // no progress line

  const CodecRow& row = codec_row(kind);
  uint8_t* const at = wb.history_pos;
  const CodecSpace space{at, room, wb.history_start, wb.work_a, capacity, output};
  uint32_t b = 0;
  if (const Status s = row.decode(codec_state(kind), block, space, codec_run, b); s != Status::ok)
    return s;
  if (row.writes_sink) return Status::ok;

  // Commit: the history keeps the block as its codec produced it.
  if (b > wb.work_size) return Status::no_room;
  wb.history_pos += b;

  // Without post-decode filters the block's bytes are those the history now
  // holds: they go to the output from there. The copy into work buffer A
  // exists only to give the filters their input.
  if (!has_filters(h)) return output->put(at, b);
  std::memcpy(wb.work_a, at, b);
  WorkPair pair{wb.work_a, wb.work_b, b, capacity};
  if (const Status s =
          run_filters(h, codec_run.method.method, options.dictionary, codec_run.kernels, pair);
      s != Status::ok)
    return s;
  return output->put(pair.current, pair.length);
}

}  // namespace px
