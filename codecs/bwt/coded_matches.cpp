// Coded-match expansion: the block's data with repeats cut out, each
// replaced by the escape FE F1 00, their distances and lengths in the side
// data; FE F1 01 stands for the data bytes FE F1. The input is copied in
// runs (escape_runs.h); FE F1 followed by another byte is data.
#include <cstring>

#include "codecs/bwt/bwt_stages.h"
#include "codecs/bwt/escape_runs.h"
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
  EscapeRuns runs{in.data(), static_cast<uint32_t>(in.size()), out};
  while (runs.copy_to_escape<0xF1>([](uint8_t code) { return code <= 1; })) {
    const uint8_t code = runs.src[runs.r++];
    if (code == 1) continue;  // FE F1 stay as data
    // A match overwrites FE F1.
    const uint32_t o = runs.w - 2;
    const uint32_t kind = model.code_kind(coder, 0);
    const uint32_t d = model.code_match_distance(coder, kind, 0);
    uint32_t len = 0;
    if (const Status s = model.code_length(coder, kind, 0, len); s != Status::ok) return s;
    if (d == 0 || d > o) return Status::corrupt;
    if (len > runs.cap - o) return Status::no_room;
    copy_match(runs.dst, o, d, len);
    runs.w = o + len;
  }
  return runs.finish();
}

}  // namespace px
