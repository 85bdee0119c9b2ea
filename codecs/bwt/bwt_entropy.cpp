#include "codecs/bwt/bwt_entropy.h"

#include <cstring>

#include "codecs/bwt/bwt_stages.h"
#include "codecs/bwt/byte_runs.h"
#include "modelling/run_coder.h"

namespace px {

Status decode_bwt_segment(DcModel& model, uint8_t* seg, uint32_t k, uint32_t u, Kernels kernels) {
  uint32_t cursor = k;
  const uint32_t v1 = read_backward_varint(seg, cursor);
  uint32_t a = 0, v2 = 0;  // a: collapsed length when byte runs follow, else 0
  if (v1 != 0) {
    if (u < v1) return Status::corrupt;
    a = u - v1;
    if (a != 0) v2 = read_backward_varint(seg, cursor);
  }
  const uint32_t v3 = read_backward_varint(seg, cursor);
  const uint32_t e = v3 != 0 ? v3 - 1 : 0;
  const uint32_t nb = cursor;  // bytes in front of the trailer
  if (uint64_t{nb} <= uint64_t{v2} + e) return Status::corrupt;

  const uint32_t symbols = a != 0 ? a : u;
  uint8_t* sym;
  uint8_t* next;
  if (v3 != 0) {
    BitReader raw;
    raw.init(seg + v2, e);
    const Status s =
        decode_dc_segment(model, seg + v2 + e, nb - v2 - e, seg + u, symbols, raw, kernels);
    if (s != Status::ok) return s;
    sym = seg + u;
    next = seg + 2 * static_cast<size_t>(u);
  } else {
    // Stored symbols must stand in front of the trailer; taking whatever
    // the area holds behind it would be silent corruption.
    if (nb - v2 < symbols) return Status::corrupt;
    sym = seg + v2;
    next = seg + u;
  }
  uint8_t* result = sym;
  if (a != 0) {
    RunCoder runs;
    runs.init(ByteView(seg, v2));
    // The expansion has exactly U bytes of area. Runs that ask for more, or
    // an expansion short of U (which would leave bytes of the area in the
    // result), come from no encoder.
    uint32_t written = 0;
    if (expand_byte_runs(runs, sym, a, next, u, written, kernels) != Status::ok || written != u)
      return Status::corrupt;
    result = next;
  }
  if (result != seg) std::memmove(seg, result, u);
  return Status::ok;
}

Status decode_bwt_entropy(uint8_t* buf, uint32_t len, uint32_t room, ProgressSink& progress,
                          uint32_t& length, Kernels kernels) {
  uint32_t unpacked[256], packed[256];
  uint64_t start[256];
  uint32_t cursor = len;
  uint32_t pending = 0;
  uint64_t sum_k = 0, sum_u = 0;
  for (int r = 255; r >= 0; --r) {
    if (pending > 0) {
      unpacked[r] = packed[r] = 0;
      --pending;
    } else {
      unpacked[r] = read_backward_varint(buf, cursor);
      if (unpacked[r] == 0) {
        pending = read_backward_varint(buf, cursor);
        packed[r] = 0;
      } else {
        packed[r] = read_backward_varint(buf, cursor);
        progress.print("bwt round %d: %d, %d\n", r, static_cast<int>(packed[r]),
                       static_cast<int>(unpacked[r]));
      }
    }
    sum_k += packed[r];
    sum_u += unpacked[r];
    if (sum_k > len || sum_u > room) {
      progress.flush();
      return Status::corrupt;
    }
  }
  // The round lines are out before the segments are decoded.
  progress.flush();

  // The working space: the packed bytes must lie in front of the trailer,
  // every area and every moved segment inside the room.
  if (sum_k > cursor || 3 * sum_u > room) return Status::no_room;
  uint64_t at = 0;
  for (int r = 0; r < 256; ++r) {
    start[r] = at;
    if (at + packed[r] > room) return Status::no_room;
    at += 3 * uint64_t{unpacked[r]};
  }

  // Spread out, last segment first (the moves may overlap).
  for (int r = 255; r >= 0; --r) {
    cursor -= packed[r];
    if (packed[r]) std::memmove(buf + start[r], buf + cursor, packed[r]);
  }

  DcModel model;
  for (int r = 0; r < 256; ++r) {
    if (unpacked[r] == 0) continue;
    if (packed[r] == 0) return Status::corrupt;
    const Status s = decode_bwt_segment(model, buf + start[r], packed[r], unpacked[r], kernels);
    if (s != Status::ok) return s;
  }

  uint64_t w = 0;
  for (int r = 0; r < 256; ++r) {
    if (unpacked[r]) std::memmove(buf + w, buf + start[r], unpacked[r]);
    w += unpacked[r];
  }
  length = static_cast<uint32_t>(sum_u);
  return sum_u != 0 ? Status::ok : Status::corrupt;
}

}  // namespace px
