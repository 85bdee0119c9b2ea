// Test-side BWT encoder: everything a BWT block's payload and side data are
// made of, driving the codec's own model code (distance coding, run
// mantissas, match models) with BinaryEncoder, so a payload decodes with the
// program's decoder only if both sides agree bit for bit.
//
//   forward_bwt              column and primary index of the format's
//                            transform (rows = sorted cyclic rotations)
//   collapse_byte_runs       the segment's runs as collapsed bytes + lengths
//   encode_dc_symbols        the distance-coding and raw-bit streams
//   encode_segment           one segment's packed bytes with its trailer
//   encode_entropy_payload   256 segments and the block trailer
//   encode_coded_matches     escapes FE F1 00 / 01 and the side stream
//   encode_history_matches   escapes FE F0 + position / 00 and lengths
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "codecs/bwt/distance_coder.h"
#include "codecs/bwt/match_models.h"
#include "common/codec.h"
#include "modelling/run_coder.h"
#include "tests/support/backward_varint_writer.h"
#include "tests/support/binary_encoder.h"
#include "tests/support/bit_writer.h"
#include "tests/support/suffix_array.h"

namespace px::test {

using BwtBytes = std::vector<uint8_t>;

struct BwtColumn {
  BwtBytes column;
  uint32_t index = 0;
};

// Rows are the cyclic rotations sorted by unsigned bytes; the column holds
// each row's last byte, the index is the row of the data itself. Rotations
// are sorted as the suffixes of the data written twice (of those starting
// in its first copy), which is exact: two rotations that differ do so within
// n bytes, and equal rotations have equal last bytes. A data block ending
// in its only 0 byte needs no second copy.
inline BwtColumn forward_bwt(const BwtBytes& data) {
  const size_t n = data.size();
  BwtColumn out;
  if (n == 0) return out;
  const bool unique_end = data.back() == 0 && std::count(data.begin(), data.end(), uint8_t{0}) == 1;
  std::vector<int32_t> sa;
  if (unique_end) {
    sa = suffix_array(data.data(), n);
  } else {
    BwtBytes twice(data);
    twice.insert(twice.end(), data.begin(), data.end());
    sa = suffix_array(twice.data(), twice.size());
  }
  out.column.reserve(n);
  for (const int32_t p : sa) {
    if (static_cast<size_t>(p) >= n) continue;
    if (p == 0) out.index = static_cast<uint32_t>(out.column.size());
    out.column.push_back(data[(static_cast<size_t>(p) + n - 1) % n]);
  }
  return out;
}

// Trailer numbers, as the decoder reads them backwards: appends the bytes
// of `v` in reading order (most significant group first, the last one with
// the top bit); `reversed` of the whole list is the file order.
inline BwtBytes file_order(BwtBytes reading_order) {
  std::reverse(reading_order.begin(), reading_order.end());
  return reading_order;
}

struct CollapsedRuns {
  BwtBytes symbols;            // what distance coding or storing sees
  std::vector<uint32_t> runs;  // n of each run, in order
  std::vector<uint32_t> buckets;
};

// Mirrors the expansion: three equal bytes in a row (the output counting
// as preceded by a byte 0) start a run; its further n bytes become e more
// copies (e the bucket of n) and n goes to the run-length stream.
inline CollapsedRuns collapse_byte_runs(const BwtBytes& data) {
  CollapsedRuns out;
  size_t i = 0;
  uint8_t prev = 0;
  while (i < data.size()) {
    const uint8_t c = data[i++];
    out.symbols.push_back(c);
    if (c != prev) {
      prev = c;
      continue;
    }
    if (i == data.size()) break;
    const uint8_t c2 = data[i++];
    out.symbols.push_back(c2);
    if (c2 != c) {
      prev = c2;
      continue;
    }
    uint32_t n = 0;
    while (i < data.size() && data[i] == c) {
      ++n;
      ++i;
    }
    const uint32_t e = bucket_of(n);
    out.symbols.insert(out.symbols.end(), e, c);
    out.runs.push_back(n);
    out.buckets.push_back(e);
  }
  return out;
}

inline BwtBytes encode_run_stream(const CollapsedRuns& c) {
  BinaryEncoder enc;
  uint16_t models[32];
  for (uint16_t& p : models) p = 0x8000;
  for (size_t k = 0; k < c.runs.size(); ++k)
    code_run_mantissa(enc, models, c.buckets[k], c.runs[k]);
  return enc.finish();
}

struct DcStreams {
  BwtBytes coded;  // the binary-coded stream
  BwtBytes raw;    // the raw bits of the distances
};

struct DcRawBitWriter {
  BitWriter* writer;
  uint32_t bits(uint32_t n, uint32_t value) {
    writer->write_bits(value, n);
    return value;
  }
};

// Distance-codes symbols[0..n) (n >= 1) as the decoder reads them, with the
// model (reset before the runs, as the decoder does).
inline DcStreams encode_dc_symbols(DcModel& model, const BwtBytes& symbols) {
  const uint32_t outlen = static_cast<uint32_t>(symbols.size());
  if (outlen == 0) throw std::invalid_argument("empty segment");
  BinaryEncoder enc;
  BitWriter raw_writer;
  DcRawBitWriter raw{&raw_writer};

  // Symbol list in order of first occurrence.
  std::vector<uint32_t> first(256, UINT32_MAX), last(256, 0);
  std::vector<uint8_t> order;
  for (uint32_t i = 0; i < outlen; ++i) {
    if (first[symbols[i]] == UINT32_MAX) {
      first[symbols[i]] = i;
      order.push_back(symbols[i]);
    }
    last[symbols[i]] = i;
  }
  uint8_t unlisted[256];
  for (uint32_t i = 0; i < 256; ++i) unlisted[i] = static_cast<uint8_t>(i);
  uint32_t m = 256, n = 0;
  for (const uint8_t s : order) {
    const uint32_t v = static_cast<uint32_t>(std::find(unlisted, unlisted + m, s) - unlisted);
    code_uniform(enc, n == 0 ? 256u : m + 1, v);
    unlisted[v] = unlisted[m - 1];
    --m;
    ++n;
  }
  if (m != 0 && n < outlen) code_uniform(enc, m + 1, m);  // end mark

  uint8_t list[256];
  uint32_t pos[256];
  for (uint32_t k = 0; k < n; ++k) {
    list[k] = order[k];
    pos[k] = first[order[k]];
  }
  {
    uint32_t at = n;
    for (uint32_t c = 0; c < 256; ++c)
      if (first[c] == UINT32_MAX) {
        list[at] = static_cast<uint8_t>(c);
        pos[at] = outlen + (at - n);
        ++at;
      }
  }

  uint16_t gaps[32];
  for (uint16_t& p : gaps) p = 0x8000;
  const auto floor_log2 = [](uint32_t v) {
    return 31u - static_cast<uint32_t>(std::countl_zero(v));
  };
  for (uint32_t k = 1; k < n; ++k) {
    const uint32_t q = pos[k - 1];
    const uint32_t range = outlen - n + k - q;
    code_dc_gap(enc, gaps, range > 0 ? floor_log2(range) : 0, pos[k] - q - 1);
  }

  // Runs are the maximal runs of equal symbols; a symbol retires after the
  // run holding its last occurrence.
  std::vector<uint32_t> retire;
  {
    uint32_t run = 0;
    for (uint32_t i = 0; i < outlen; ++i) {
      if (i > 0 && symbols[i] != symbols[i - 1]) ++run;
      if (last[symbols[i]] == i) retire.push_back(run);
    }
  }
  {
    const uint32_t cap = outlen > n ? floor_log2(outlen - n) : 0;
    for (uint32_t k = 0; k < n; ++k)
      code_dc_gap(enc, gaps, cap, k == 0 ? retire[0] : retire[k] - retire[k - 1] - 1);
  }

  model.reset();
  std::vector<uint32_t> next_same(outlen, UINT32_MAX);
  {
    std::vector<uint32_t> seen(256, UINT32_MAX);
    for (uint32_t i = outlen; i-- > 0;) {
      next_same[i] = seen[symbols[i]];
      seen[symbols[i]] = i;
    }
  }
  uint32_t w = 0, alive = n, i = 0, countdown = retire[0] + 1;
  for (;;) {
    const uint8_t s = list[0];
    const uint32_t p1 = pos[1];
    const uint32_t run = p1 - w;
    w = p1;
    if (--countdown == 0) {
      if (--alive == 0) break;
      countdown = retire[i + 1] - retire[i];
      ++i;
      std::rotate(list, list + 1, list + 256);
      std::rotate(pos, pos + 1, pos + 256);
      pos[255] = outlen + 255 - alive;
      continue;
    }
    const uint32_t q = next_same[p1 - 1];
    uint32_t claimed = 0;
    for (uint32_t k = 2; k < 256 && pos[k] < q; ++k) ++claimed;
    const uint32_t d = q - p1 - 1 - claimed;
    DcModel::SymbolStats& st = model.symbol_stats[s];
    const uint32_t nctx = dc_neighbour_context(run, p1, pos[2], pos[3], pos[4]);
    code_dc_distance(enc, raw, model, dc_distance_context(st), nctx, d);
    dc_update_stats(st, d);
    list[0] = list[1];
    pos[0] = pos[1];
    uint32_t j = 1;
    while (j < 255 && pos[j + 1] <= p1 + d + j) {
      list[j] = list[j + 1];
      pos[j] = pos[j + 1];
      ++j;
    }
    list[j] = s;
    pos[j] = p1 + d + j;
    if (pos[j] != q) throw std::logic_error("distance coder out of step");
  }
  DcStreams out;
  out.coded = enc.finish();
  if (out.coded.empty()) out.coded.push_back(0);  // at least one byte; a 0 reads as missing
  out.raw = raw_writer.finish(false);
  return out;
}

enum class SegmentKind { stored, distance_coded };

// One segment's packed bytes (file order) for `data` (at least one byte).
// With `runs`, byte runs are collapsed first (when that changes anything).
// The segment is decoded in place, its output behind its packed bytes: a
// form whose streams would reach into the output area (longer than the
// data) falls back, as an archive writer's choice of the smaller form
// would: distance coding to storing, runs to none.
inline BwtBytes encode_segment(DcModel& model, const BwtBytes& data, SegmentKind kind, bool runs,
                               SegmentKind* used = nullptr) {
  const uint32_t u = static_cast<uint32_t>(data.size());
  BwtBytes run_stream;
  BwtBytes symbols = data;
  uint32_t v1 = 0;
  if (runs) {
    CollapsedRuns c = collapse_byte_runs(data);
    if (c.symbols.size() < data.size()) {
      BwtBytes rs = encode_run_stream(c);
      if (rs.size() + c.symbols.size() <= u) {
        v1 = u - static_cast<uint32_t>(c.symbols.size());
        run_stream = std::move(rs);
        symbols = std::move(c.symbols);
      }
    }
  }
  BwtBytes out = run_stream;
  uint32_t v3 = 0;
  if (kind == SegmentKind::distance_coded) {
    const DcStreams dc = encode_dc_symbols(model, symbols);
    if (run_stream.size() + dc.raw.size() + dc.coded.size() <= u) {
      out.insert(out.end(), dc.raw.begin(), dc.raw.end());
      out.insert(out.end(), dc.coded.begin(), dc.coded.end());
      v3 = static_cast<uint32_t>(dc.raw.size()) + 1;
    } else {
      kind = SegmentKind::stored;
    }
  }
  if (kind == SegmentKind::stored) out.insert(out.end(), symbols.begin(), symbols.end());
  if (used) *used = kind;
  BwtBytes trailer;
  put_backward_varint_reading_order(trailer, v1);
  if (v1 != 0 && v1 != u)
    put_backward_varint_reading_order(trailer, static_cast<uint32_t>(run_stream.size()));
  put_backward_varint_reading_order(trailer, v3);
  const BwtBytes t = file_order(trailer);
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

// The block trailer for the 256 (unpacked, packed) sizes, empty segments
// grouped into one entry with the count of those that follow it.
inline BwtBytes encode_block_trailer(const std::vector<uint32_t>& unpacked,
                                     const std::vector<uint32_t>& packed) {
  BwtBytes reading;
  for (int r = 255; r >= 0;) {
    if (unpacked[static_cast<size_t>(r)] != 0) {
      put_backward_varint_reading_order(reading, unpacked[static_cast<size_t>(r)]);
      put_backward_varint_reading_order(reading, packed[static_cast<size_t>(r)]);
      --r;
      continue;
    }
    int e = r - 1;
    while (e >= 0 && unpacked[static_cast<size_t>(e)] == 0) --e;
    put_backward_varint_reading_order(reading, 0);
    put_backward_varint_reading_order(reading, static_cast<uint32_t>(r - 1 - e));
    r = e;
  }
  return file_order(reading);
}

struct SegmentPlan {
  SegmentKind kind = SegmentKind::distance_coded;
  bool runs = true;
};

// The column cut into 256 segments of the given sizes (they add up to the
// column's length), each coded by plan(r). Returns the payload.
template <class Plan>
BwtBytes encode_entropy_payload(const BwtBytes& column, const std::vector<uint32_t>& sizes,
                                Plan&& plan) {
  DcModel model;
  std::vector<uint32_t> unpacked(256, 0), packed(256, 0);
  BwtBytes out;
  size_t at = 0;
  for (size_t r = 0; r < 256; ++r) {
    const uint32_t u = sizes[r];
    if (u == 0) continue;
    const BwtBytes data(column.begin() + static_cast<std::ptrdiff_t>(at),
                        column.begin() + static_cast<std::ptrdiff_t>(at + u));
    at += u;
    const SegmentPlan p = plan(r);
    const BwtBytes seg = encode_segment(model, data, p.kind, p.runs);
    unpacked[r] = u;
    packed[r] = static_cast<uint32_t>(seg.size());
    out.insert(out.end(), seg.begin(), seg.end());
  }
  const BwtBytes t = encode_block_trailer(unpacked, packed);
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

// Even cut into 256 segments (the first ones one byte longer).
inline std::vector<uint32_t> even_segments(size_t n) {
  std::vector<uint32_t> s(256);
  for (size_t r = 0; r < 256; ++r) s[r] = static_cast<uint32_t>(n / 256 + (r < n % 256 ? 1 : 0));
  return s;
}

// The first k bytes at p as one number, a key of the encoders' hashes.
inline uint64_t leading_bytes(const BwtBytes& data, size_t p, size_t k) {
  uint64_t v = 0;
  for (size_t i = 0; i < k; ++i) v = (v << 8) | data[p + i];
  return v;
}

// The literal bytes of a match stage's input, watched as the decoder's copy
// runs watch them: a data pair FE `second` that would read as an escape gets
// its data code written after it, which starts a new run, as an escape does.
struct EscapedLiterals {
  BwtBytes& input;
  uint8_t second;
  uint32_t run_bytes = 0;  // bytes copied in the decoder's current run
  uint8_t prev2 = 0, prev1 = 0;

  void push(uint8_t b) {
    input.push_back(b);
    prev2 = prev1;
    prev1 = b;
    ++run_bytes;
  }
  bool at_pair() const { return run_bytes >= 2 && prev2 == 0xFE && prev1 == second; }
  void push_data_code(uint8_t code) {
    input.push_back(code);
    run_bytes = 0;
  }
  void start_run() { run_bytes = 0; }
};

struct MatchEncoded {
  BwtBytes input;  // what the stage reads
  BwtBytes side;   // its side data
  size_t matches = 0;
};

// Greedy coded-match encoding: repeats of at least `min_len` bytes at one
// of the four recent distances or found through a hash of 7 bytes.
inline MatchEncoded encode_coded_matches(const BwtBytes& data, uint32_t min_len = 12) {
  CodedMatchModel model;
  model.init();
  BinaryEncoder enc;
  MatchEncoded out;
  std::unordered_map<uint64_t, uint32_t> last;
  const auto key = [&](size_t p) { return leading_bytes(data, p, 7); };
  const auto length_at = [&](size_t p, size_t src) {
    size_t l = 0;
    while (p + l < data.size() && data[src + l] == data[p + l]) ++l;
    return static_cast<uint32_t>(l);
  };
  EscapedLiterals literals{out.input, 0xF1};
  size_t p = 0;
  while (p < data.size()) {
    uint32_t best = 0, kind = 0, dist = 0;
    for (uint32_t k = 0; k < 4; ++k) {
      const uint32_t d = model.match_distances[k];
      if (d > p) continue;
      const uint32_t l = length_at(p, p - d);
      if (l > best) {
        best = l;
        kind = k + 1;
        dist = d;
      }
    }
    if (p + 7 <= data.size()) {
      const uint64_t k = key(p);
      const auto it = last.find(k);
      if (it != last.end()) {
        const uint32_t l = length_at(p, it->second);
        if (l > best + 2) {
          best = l;
          kind = 0;
          dist = static_cast<uint32_t>(p - it->second);
        }
      }
      last[k] = static_cast<uint32_t>(p);
    }
    if (best >= min_len) {
      out.input.push_back(0xFE);
      out.input.push_back(0xF1);
      out.input.push_back(0x00);
      model.code_kind(enc, kind);
      model.code_match_distance(enc, kind, dist);
      uint32_t coded = 0;
      if (model.code_length(enc, kind, best, coded) != Status::ok)
        throw std::logic_error("coded-match length out of the code");
      for (size_t i = p + 1; i < p + best && i + 7 <= data.size(); i += 3)
        last[key(i)] = static_cast<uint32_t>(i);
      p += best;
      literals.start_run();
      ++out.matches;
      continue;
    }
    literals.push(data[p++]);
    // Data FE F1 before a 00 or 01 would read as an escape: FE F1 01.
    if (literals.at_pair() && p < data.size() && data[p] <= 1) literals.push_data_code(0x01);
  }
  out.side = enc.finish();
  return out;
}

// History-match encoding of the block at history offset `at` (its plain
// bytes are history[at ..]), with repeats of at least `min_len` bytes taken
// from the history before `at` only.
inline MatchEncoded encode_history_matches(const BwtBytes& history, size_t at, size_t size,
                                           uint32_t min_len = 24) {
  HistoryMatchModel model;
  model.init();
  BinaryEncoder enc;
  MatchEncoded out;
  std::unordered_map<uint64_t, uint32_t> where;
  const auto key = [&](size_t p) { return leading_bytes(history, p, 8); };
  for (size_t p = 0; p + 8 <= at; p += 4) where[key(p)] = static_cast<uint32_t>(p);
  const size_t end = at + size;
  EscapedLiterals literals{out.input, 0xF0};
  size_t p = at;
  while (p < end) {
    uint32_t best = 0, src = 0;
    if (p + 8 <= end) {
      const auto it = where.find(key(p));
      if (it != where.end()) {
        uint32_t l = 0;
        while (p + l < end && it->second + l < at && history[it->second + l] == history[p + l]) ++l;
        best = l;
        src = it->second;
      }
    }
    if (best >= min_len) {
      const uint32_t v = ~src;
      out.input.insert(out.input.end(),
                       {0xFE, 0xF0, static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
      uint32_t coded = 0;
      if (model.code_length(enc, best, coded) != Status::ok)
        throw std::logic_error("history-match length out of the code");
      p += best;
      literals.start_run();
      ++out.matches;
      continue;
    }
    literals.push(history[p++]);
    // Data FE F0 before any byte would read as an escape: FE F0 00.
    if (literals.at_pair() && p < end) literals.push_data_code(0x00);
  }
  out.side = enc.finish();
  return out;
}

}  // namespace px::test

namespace px::test {

struct BwtBlockOptions {
  bool entropy = true;  // segments (size flag); else the bare column
  bool coded_matches = false;
  bool history_matches = false;
  SegmentKind kind = SegmentKind::distance_coded;
  bool runs = true;
  bool mixed = false;  // segment kinds and runs alternate by number
};

// A whole BWT block for history[at .. at + size), `history` starting at
// the history's first byte (history positions are offsets into it):
// history matches (into the bytes before `at`), coded matches, the
// transform, the entropy stage.
struct BwtBlockEncoded {
  BwtBytes payload;
  bool has_size = false;
  uint32_t index = 0;
  bool has_coded_matches = false;
  BwtBytes coded_match_data;
  bool has_history_matches = false;
  BwtBytes history_match_data;
  size_t column_size = 0;
};

inline BwtBlockEncoded encode_bwt_block(const BwtBytes& history, size_t at, size_t size,
                                        const BwtBlockOptions& o = {}) {
  BwtBlockEncoded e;
  BwtBytes data(history.begin() + static_cast<std::ptrdiff_t>(at),
                history.begin() + static_cast<std::ptrdiff_t>(at + size));
  if (o.history_matches) {
    MatchEncoded h = encode_history_matches(history, at, size);
    e.has_history_matches = true;
    e.history_match_data = std::move(h.side);
    data = std::move(h.input);
  }
  if (o.coded_matches) {
    MatchEncoded c = encode_coded_matches(data);
    e.has_coded_matches = true;
    e.coded_match_data = std::move(c.side);
    data = std::move(c.input);
  }
  BwtColumn col = forward_bwt(data);
  e.index = col.index;
  e.column_size = col.column.size();
  if (o.entropy) {
    e.has_size = true;
    e.payload = encode_entropy_payload(col.column, even_segments(col.column.size()), [&](size_t r) {
      if (!o.mixed) return SegmentPlan{o.kind, o.runs};
      return SegmentPlan{r % 3 == 1 ? SegmentKind::stored : SegmentKind::distance_coded,
                         r % 2 == 0};
    });
  } else {
    e.payload = std::move(col.column);
  }
  return e;
}

// The codec's view of an encoded BWT block, as the block decoder would
// hand it over.
inline CodecBlock codec_block_of(const BwtBlockEncoded& e) {
  CodecBlock b;
  b.payload = ByteView(e.payload);
  b.payload_size = static_cast<uint32_t>(e.payload.size());
  b.has_size = e.has_size ? 1 : 0;
  b.bwt_index = e.index;
  b.has_coded_matches = e.has_coded_matches ? 1 : 0;
  b.coded_match_data = ByteView(e.coded_match_data);
  b.has_history_matches = e.has_history_matches ? 1 : 0;
  b.history_match_data = ByteView(e.history_match_data);
  return b;
}

}  // namespace px::test

#include "tests/support/archive_writer.h"

namespace px::test {

// The header fields of an encoded BWT block (a method other than 7);
// `unpacked` is what the header states (the progress line prints it).
inline BlockFields bwt_block_fields(const BwtBlockEncoded& e, uint32_t unpacked) {
  BlockFields s;
  s.codec = 0;
  s.payload = e.payload;
  s.has_size = e.has_size ? 1 : 0;
  s.unpacked_size = e.has_size ? unpacked : 0;
  s.bwt_index = e.index;
  s.has_coded_matches = e.has_coded_matches ? 1 : 0;
  s.coded_match_data = e.coded_match_data;
  s.has_history_matches = e.has_history_matches ? 1 : 0;
  s.history_match_data = e.history_match_data;
  return s;
}

}  // namespace px::test
