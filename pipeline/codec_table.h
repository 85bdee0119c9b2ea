// The codec table: every codec the block decoder can call, with what the
// decoder needs to know of it. Adding a codec is its folder, its API header,
// a row here and its case in `select_codec`.
#pragma once

#include "common/codec.h"
#include "pipeline/codec_selection.h"

namespace px {

struct CodecRow {
  CodecDecodeFunction decode;
  // Prints the block's progress line (before the codec runs).
  void (*print_line)(ProgressSink& progress, const CodecBlock& block);
  // True for a codec that hands its bytes to the output sink itself: its
  // blocks take no part in the history, the commit or the post-decode
  // filters.
  bool writes_sink;
  // Called for every block that another codec (or none) decodes, before
  // that codec runs; may be null.
  void (*other_block)(CodecState& state);
  // Called for every method record, after it is read; may be null.
  void (*method_record)(CodecState& state, const MethodParameters& method);
};

// The row of each codec, indexed by CodecKind.
const CodecRow& codec_row(CodecKind kind);

}  // namespace px
