// History-match expansion: the block's data with long repeats of earlier
// history cut out, each replaced by FE F0 and four bytes naming a history
// position (big-endian, complemented; the first byte is never 0), with the
// lengths in the side data; FE F0 00 stands for the data bytes FE F0.
//
// The input is copied in runs (escape_runs.h). A repeat may copy from
// anywhere in the history written so far, which includes this stage's own
// input at the history position (not its expanded output).
#include <cstring>

#include "codecs/bwt/bwt_stages.h"
#include "codecs/bwt/escape_runs.h"
#include "codecs/bwt/match_models.h"
#include "modelling/binary_decoder.h"

namespace px {

Status expand_history_matches(ByteView side, ByteView in, StageOutput& out,
                              const uint8_t* history_start) {
  HistoryMatchModel model;
  model.init();
  BinaryDecoder coder;
  coder.init(side.data(), side.data() + side.size());
  const uint8_t* const src = in.data();
  const uint32_t in_len = static_cast<uint32_t>(in.size());
  // The bytes a repeat may copy: from the history start to the end of the
  // input, which lies at the history position.
  const uint64_t readable = static_cast<uint64_t>(src + in_len - history_start);
  EscapeRuns runs{src, in_len, out};
  uint32_t& r = runs.r;
  while (runs.copy_to_escape<0xF0>([](uint8_t) { return true; })) {
    if (src[r] == 0) {  // FE F0 stay as data
      ++r;
      continue;
    }
    if (in_len - r < 4) return Status::corrupt;
    const uint32_t v = (uint32_t{src[r]} << 24) | (uint32_t{src[r + 1]} << 16) |
                       (uint32_t{src[r + 2]} << 8) | src[r + 3];
    r += 4;
    const uint32_t position = ~v;
    uint32_t len = 0;
    if (const Status s = model.code_length(coder, 0, len); s != Status::ok) return s;
    const uint32_t o = runs.w - 2;
    if (uint64_t{position} + len > readable) return Status::corrupt;
    if (len > runs.cap - o) return Status::no_room;
    std::memcpy(runs.dst + o, history_start + position, len);
    runs.w = o + len;
  }
  return runs.finish();
}

}  // namespace px
