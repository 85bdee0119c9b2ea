// Two small stages without model or side data.
//
// Prefix copies. The first input byte is the escape E, a chosen separator;
// E itself is not written. Every E in the text ends a record, and the byte
// after it decides how the next record starts:
//   225..255  copy 1..31 bytes from the start of the previous record (the
//             record that the last E opened; the first record starts at the
//             output's start). The copy goes byte by byte and may run on into
//             the bytes it is writing, so it can be longer than the record.
//   224       nothing is copied (lets a literal byte of 224 or more follow E)
//   below 224 nothing is copied; the byte is ordinary text (it may be E).
//
// Line endings. The text holds bare LFs; the stage restores CR LF or CR
// endings from hints in the text itself. Mode 0 copies. A literal CR LF in
// mode 0 turns on mode 1, where every LF means CR LF and a CR escapes the
// byte after it (and returns to mode 0). A CR followed by an ordinary byte
// (14 or more) turns on mode 2, where LF and CR exchange roles until the next
// CR, which returns to mode 0. The last byte is always copied as it is.
#include "filters/text/text_stages.h"

namespace px {

Status expand_prefix_copies(ByteView in, StageOutput& out) {
  const uint32_t len = static_cast<uint32_t>(in.size());
  if (len < 2) return Status::corrupt;
  const uint8_t* const src = in.data();
  uint8_t* const dst = out.data;
  const uint32_t cap = out.capacity;
  const uint8_t escape = src[0];
  uint32_t i = 1;     // input cursor
  uint32_t n = 0;     // output length
  uint32_t mark = 0;  // where the current record began in the output
  for (;;) {
    if (n == cap) return Status::no_room;
    const uint8_t c = src[i++];
    dst[n++] = c;
    if (i == len) break;
    if (n == cap) return Status::no_room;
    if (c != escape) continue;
    const uint8_t e = src[i];
    if (e >= 224) {
      ++i;
      const uint32_t count = e - 224u;
      if (count > cap - n) return Status::no_room;
      // Byte by byte: the source may overlap what this copy writes.
      for (uint32_t k = 0; k < count; ++k) dst[n + k] = dst[mark + k];
      mark = n;
      n += count;
      if (i == len) break;
    } else {
      mark = n;
    }
  }
  out.length = n;
  return Status::ok;
}

Status restore_line_endings(ByteView in, StageOutput& out) {
  const uint32_t len = static_cast<uint32_t>(in.size());
  const uint32_t cap = out.capacity;
  if (len == 0) return Status::corrupt;
  const uint8_t* const src = in.data();
  uint8_t* const dst = out.data;
  uint32_t n = 0;
  uint32_t mode = 0;
  uint8_t prev = 0;
  // Whether k more bytes fit. Each write below asks first and stops the
  // stage with no_room when they do not, so the byte loop stays a compare
  // and a store (a helper returning a Status per byte cost a quarter more).
  const auto fits = [&](uint32_t k) { return cap - n >= k; };
  for (uint32_t i = 0; i < len; ++i) {
    const uint8_t c = src[i];
    if (i + 1 == len || (c != 0x0A && c != 0x0D)) {
      if (!fits(1)) return Status::no_room;
      dst[n++] = c;
      prev = c;
      continue;
    }
    if (mode == 0) {
      if (!fits(1)) return Status::no_room;
      dst[n++] = c;
      if (c == 0x0A) {
        if (prev == 0x0D) mode = 1;
        prev = 0x0A;
      } else {
        prev = 0x0D;
        if (src[i + 1] >= 14) mode = 2;
      }
    } else if (mode == 1) {
      if (c == 0x0A) {
        if (!fits(2)) return Status::no_room;
        dst[n++] = 0x0D;
        dst[n++] = 0x0A;
        prev = 0;
      } else {
        // CR escapes the next byte, whatever it is.
        ++i;
        if (!fits(1)) return Status::no_room;
        dst[n++] = src[i];
        prev = 0;
        mode = 0;
      }
    } else {
      if (c == 0x0A) {
        if (!fits(1)) return Status::no_room;
        dst[n++] = 0x0D;
        prev = 0;
      } else {
        if (!fits(1)) return Status::no_room;
        dst[n++] = 0x0A;
        prev = 0;
        mode = 0;
      }
    }
  }
  out.length = n;
  return Status::ok;
}

}  // namespace px
