// History-match expansion: the block's data with long repeats of earlier
// history cut out, each replaced by FE F0 and four bytes naming a history
// position (big-endian, complemented; the first byte is never 0), with the
// lengths in the side data; FE F0 00 stands for the data bytes FE F0.
//
// Runs as in the coded-match stage. A repeat may copy from anywhere in the
// history written so far, which includes this stage's own input at the
// history position (not its expanded output).
#include <cstring>

#include "codecs/bwt/bwt_stages.h"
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
  const uint32_t cap = out.capacity;
  uint8_t* const dst = out.data;
  uint32_t r = 0, w = 0;
  for (;;) {
    const uint32_t free_out = cap - w, left = in_len - r;
    const uint32_t n = free_out < left ? free_out : left;
    if (n == 0) break;
    uint32_t copied = 0;
    uint32_t last2 = 0xFFFF0000u;
    for (;;) {
      const uint8_t c = src[r++];
      dst[w++] = c;
      last2 = (last2 << 8) | c;
      if (++copied == n) {
        out.length = w;
        return r == in_len ? Status::ok : Status::no_room;
      }
      if ((last2 & 0xFFFFu) == 0xFEF0u && copied >= 2) break;
    }
    if (src[r] == 0) {  // FE F0 stay as data
      ++r;
      continue;
    }
    if (in_len - r < 4) return Status::corrupt;
    const uint32_t v = (uint32_t{src[r]} << 24) | (uint32_t{src[r + 1]} << 16) |
                       (uint32_t{src[r + 2]} << 8) | src[r + 3];
    r += 4;
    const uint32_t position = ~v;
    bool ok = true;
    const uint32_t len = model.code_length(coder, 0, ok);
    if (!ok) return Status::corrupt;
    const uint32_t o = w - 2;
    if (uint64_t{position} + len > readable) return Status::corrupt;
    if (len > cap - o) return Status::no_room;
    std::memcpy(dst + o, history_start + position, len);
    w = o + len;
  }
  out.length = w;
  if (r != in_len) return Status::no_room;
  return w != 0 ? Status::ok : Status::corrupt;
}

}  // namespace px
