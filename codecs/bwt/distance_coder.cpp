#include "codecs/bwt/distance_coder.h"

#include <cstring>

namespace px {

Status decode_dc_segment(DcModel& model, const uint8_t* src, uint32_t srclen, uint8_t* out,
                         uint32_t outlen, BitReader& raw_bits) {
  BinaryDecoder coder;
  coder.init(src, src + srclen);

  // The list, front first: symbols[k] and its next position positions[k].
  uint8_t symbols[256];
  uint32_t positions[256];

  // Symbol list, in order of first occurrence: the first of 256, every later
  // one of the m values left or the end mark m.
  uint8_t unlisted[256];
  for (uint32_t i = 0; i < 256; ++i) unlisted[i] = static_cast<uint8_t>(i);
  uint32_t m = 256, n = 0;
  for (;;) {
    const uint32_t v = code_uniform(coder, n == 0 ? 256u : m + 1, 0);
    if (n != 0 && v == m) break;
    symbols[n] = unlisted[v];
    unlisted[v] = unlisted[m - 1];
    --m;
    ++n;
    if (m == 0 || n == outlen) break;
  }

  // The values that do not occur stand behind the end in increasing order;
  // they close the runs of the last symbols and never produce output.
  if (n < 256) {
    bool listed[256] = {};
    for (uint32_t k = 0; k < n; ++k) listed[symbols[k]] = true;
    uint32_t at = n;
    for (uint32_t c = 0; c < 256; ++c) {
      if (listed[c]) continue;
      symbols[at] = static_cast<uint8_t>(c);
      positions[at] = outlen + (at - n);
      ++at;
    }
  }

  uint16_t gap_models[32];
  for (uint16_t& p : gap_models) p = 0x8000;

  // First positions: each after the previous one. A position at or past the
  // end could never be reached by a run, so the segment fails here.
  positions[0] = 0;
  for (uint32_t k = 1; k < n; ++k) {
    const uint32_t q = positions[k - 1];
    const uint32_t range = outlen - n + k - q;
    const uint32_t cap = range > 0 ? bucket_of(range) : 0;
    const uint64_t p = uint64_t{q} + 1 + code_dc_gap(coder, gap_models, cap, 0);
    if (p >= outlen) return Status::corrupt;
    positions[k] = static_cast<uint32_t>(p);
  }

  // Retire points: strictly increasing run numbers, one per symbol.
  uint32_t retire_points[256];
  {
    const uint32_t cap = outlen > n ? bucket_of(outlen - n) : 0;
    uint64_t r = 0;
    for (uint32_t k = 0; k < n; ++k) {
      const uint64_t gap = code_dc_gap(coder, gap_models, cap, 0);
      r = k == 0 ? gap : r + 1 + gap;
      if (r >= outlen) return Status::corrupt;
      retire_points[k] = static_cast<uint32_t>(r);
    }
  }

  model.reset();

  DcRawBitReader raw{&raw_bits};
  uint32_t w = 0, alive = n, i = 0;
  uint32_t countdown = retire_points[0] + 1;
  for (;;) {
    const uint8_t s = symbols[0];
    const uint32_t p1 = positions[1];
    const uint32_t run = p1 - w;
    if (run == 0 || run > outlen - w) return Status::corrupt;
    std::memset(out + w, s, run);
    w = p1;

    if (--countdown == 0) {
      if (--alive == 0) return Status::ok;
      countdown = retire_points[i + 1] - retire_points[i];
      ++i;
      std::memmove(symbols, symbols + 1, 255);
      std::memmove(positions, positions + 1, 255 * sizeof(uint32_t));
      symbols[255] = s;
      positions[255] = outlen + 255 - alive;
      continue;
    }

    DcModel::SymbolStats& st = model.symbol_stats[s];
    const uint32_t nctx = dc_neighbour_context(run, p1, positions[2], positions[3], positions[4]);
    const uint32_t dctx = dc_distance_context(st);
    const uint64_t distance = code_dc_distance(coder, raw, model, dctx, nctx, 0);
    // 2^32 lies past any segment: the segment fails here.
    if (distance > UINT32_MAX) return Status::corrupt;
    const uint32_t d = static_cast<uint32_t>(distance);
    dc_update_stats(st, d);

    // Re-insertion: the (D + 1)-th position after p1 that no other entry
    // claims. A live symbol placed at or past the end could never run again
    // (and so never retire): the segment fails.
    const uint64_t t = uint64_t{p1} + d;
    if (t >= outlen) return Status::corrupt;
    const uint32_t t32 = static_cast<uint32_t>(t);
    symbols[0] = symbols[1];
    positions[0] = positions[1];
    uint32_t j = 1;
    // Eight entries at a time while all eight are passed over (positions
    // strictly increase along the list, so the eighth decides), never
    // looking past entry 249; then one at a time up to the last slot.
    while (j <= 241 && positions[j + 8] <= t32 + j + 7) {
      std::memmove(symbols + j, symbols + j + 1, 8);
      std::memmove(positions + j, positions + j + 1, 8 * sizeof(uint32_t));
      j += 8;
    }
    while (j < 255 && positions[j + 1] <= t32 + j) {
      symbols[j] = symbols[j + 1];
      positions[j] = positions[j + 1];
      ++j;
    }
    const uint32_t np = t32 + j;
    if (np >= outlen) return Status::corrupt;
    symbols[j] = s;
    positions[j] = np;
  }
}

}  // namespace px
