// Coded-match expansion: the block's data with repeats cut out, each
// replaced by the escape FE F1 00, their distances and lengths in the side
// data; FE F1 01 stands for the data bytes FE F1.
//
// The input is copied in runs; a run starts at the beginning and after
// every escape and watches the last two bytes it copied, so an escape pair
// never spans two runs. A run copies at most min(free output, input left)
// bytes, counted at its start: reaching that count with input left fails.
#include <cstring>

#include "codecs/bwt/bwt_stages.h"
#include "codecs/bwt/match_models.h"
#include "modelling/binary_decoder.h"

namespace px {

namespace {

// out[o .. o + len) = out[o - d .. o - d + len), as a forward byte copy: a
// distance below the length repeats the last d bytes.
void copy_match(uint8_t* out, uint32_t o, uint32_t d, uint32_t len) {
  uint8_t* dst = out + o;
  const uint8_t* src = dst - d;
  if (d >= len) {
    std::memcpy(dst, src, len);
    return;
  }
  // The bytes from src to dst + done repeat with period d, and done stays a
  // multiple of d: each step copies from src as much as is final and does
  // not overlap its destination, so the copied stretch doubles.
  uint32_t done = 0;
  while (done < len) {
    const uint32_t n = done + d < len - done ? done + d : len - done;
    std::memcpy(dst + done, src, n);
    done += n;
  }
}

}  // namespace

Status expand_coded_matches(ByteView side, ByteView in, StageOutput& out) {
  CodedMatchModel model;
  model.init();
  BinaryDecoder coder;
  coder.init(side.data(), side.data() + side.size());
  const uint8_t* const src = in.data();
  const uint32_t in_len = static_cast<uint32_t>(in.size());
  const uint32_t cap = out.capacity;
  uint8_t* const dst = out.data;
  uint32_t r = 0, w = 0;
  for (;;) {
    const uint32_t free_out = cap - w, left = in_len - r;
    const uint32_t n = free_out < left ? free_out : left;
    if (n == 0) break;
    uint32_t copied = 0;
    uint32_t last2 = 0xFFFF0000u;  // nothing copied yet in this run (no byte pair matches)
    bool escape = false;
    while (!escape) {
      const uint8_t c = src[r++];
      dst[w++] = c;
      last2 = (last2 << 8) | c;
      if (++copied == n) {
        out.length = w;
        return r == in_len ? Status::ok : Status::no_room;
      }
      escape = (last2 & 0xFFFFu) == 0xFEF1u && copied >= 2 && src[r] <= 1;
    }
    const uint8_t code = src[r++];
    if (code == 1) continue;  // FE F1 stay as data
    // A match overwrites FE F1.
    const uint32_t o = w - 2;
    const uint32_t kind = model.code_kind(coder, 0);
    const uint32_t d = model.code_match_distance(coder, kind, 0);
    bool ok = true;
    const uint32_t len = model.code_length(coder, kind, 0, ok);
    if (!ok) return Status::corrupt;
    if (d == 0 || d > o) return Status::corrupt;
    if (len > cap - o) return Status::no_room;
    copy_match(dst, o, d, len);
    w = o + len;
  }
  out.length = w;
  if (r != in_len) return Status::no_room;
  return w != 0 ? Status::ok : Status::corrupt;
}

}  // namespace px
