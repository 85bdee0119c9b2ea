// Test-side forward encoders of the post-decode filters: word runs, delta
// runs and x86 branch operands. Each runs the filter's own model code (the
// run coder's mantissa, the branch models) with the test BinaryEncoder, so
// what it writes decodes with the program's filter. Never part of the
// program.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "filters/word_runs.h"
#include "filters/x86_filter.h"
#include "filters/x86_models.h"
#include "modelling/model_helpers.h"
#include "modelling/run_coder.h"
#include "tests/support/backward_varint_writer.h"
#include "tests/support/binary_encoder.h"
#include "tests/support/bit_writer.h"

namespace px::test {

using Bytes = std::vector<uint8_t>;

inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// ---------------------------------------------------------------- word runs

struct WordRunPacked {
  Bytes block;  // the packed block (the filter's input)
  Bytes side;   // the run coder's stream
};

// Packs `plain`: each run of 7 + n equal words (the assumed 0 word before the
// first counts) keeps its first seven, then e = bucket(n) marker copies, and
// n goes to the side stream. n is capped so that e stays at 30 or below.
inline WordRunPacked encode_word_runs(const Bytes& plain) {
  WordRunPacked p;
  BinaryEncoder enc;
  uint16_t models[32];
  for (uint16_t& m : models) m = 0x8000;
  const size_t words = plain.size() / 4;
  WordRunCounter run;
  size_t i = 0;
  auto put_word = [&](uint32_t w) {
    for (int k = 0; k < 4; ++k) p.block.push_back(static_cast<uint8_t>(w >> (8 * k)));
  };
  while (i < words) {
    const uint32_t w = load_le32(plain.data() + 4 * i);
    ++i;
    put_word(w);
    if (!run.seventh(w)) continue;
    uint64_t n = 0;
    while (i < words && n < 0x7FFFFFFFu && load_le32(plain.data() + 4 * i) == w) {
      ++n;
      ++i;
    }
    const uint32_t e = bucket_of(static_cast<uint32_t>(n));
    for (uint32_t k = 0; k < e; ++k) put_word(w);
    code_run_mantissa(enc, models, e, static_cast<uint32_t>(n));
    run.equal = 0;
    // A run cut at the cap would be followed by an equal word the decoder
    // counts as a marker; the callers' data never reaches the cap.
  }
  p.block.insert(p.block.end(), plain.begin() + static_cast<std::ptrdiff_t>(4 * words),
                 plain.end());
  p.side = enc.finish();
  return p;
}

// ---------------------------------------------------------------- delta

// One delta-coded stretch: `count` (>= 8) bytes from `pos`, distance d.
struct DeltaRun {
  uint32_t pos;
  uint32_t count;
  uint32_t d;
};

inline void write_delta_gamma(BitWriter& bw, uint32_t g) {
  if (g < 2) {
    bw.write_bits(0, 1);
    bw.write_bits(g, 1);
    return;
  }
  const uint32_t k = bucket_of(g);  // 1..31
  for (uint32_t i = 0; i < k; ++i) bw.write_bits(1, 1);
  if (k < 32) bw.write_bits(0, 1);
  bw.write_bits(g & bit_masks[k], k);
}

inline void write_delta_number(BitWriter& bw, uint32_t n) {
  const uint32_t g = bucket_of(n);
  write_delta_gamma(bw, g);
  if (g == 0)
    bw.write_bits(n, 1);
  else
    bw.write_bits(n & bit_masks[g], g);
}

struct DeltaPacked {
  Bytes block;
  Bytes side;
};

// Delta-codes the runs (in order, apart, none before offset 255, each with
// 1 <= d <= pos) of `plain` and writes their tokens, then END unless the last
// run ends the block.
inline DeltaPacked encode_delta(const Bytes& plain, const std::vector<DeltaRun>& runs) {
  DeltaPacked p;
  p.block = plain;
  BitWriter bw;
  uint32_t run_base = 0;
  bool ended_at_end = false;
  for (const DeltaRun& r : runs) {
    for (uint32_t j = r.pos; j < r.pos + r.count; ++j)
      p.block[j] = static_cast<uint8_t>(plain[j] - plain[j - r.d]);
    const uint32_t l = r.count - 8;
    const uint32_t rel = r.pos - run_base;
    write_delta_number(bw, r.d);
    bw.write_bits(l & 0xFF, 8);
    write_delta_number(bw, l >> 8);
    bw.write_bits(rel & 0xFF, 8);
    write_delta_number(bw, rel >> 8);
    run_base = r.pos + l;
    ended_at_end = r.pos + r.count == plain.size();
  }
  if (!ended_at_end) write_delta_number(bw, 0);
  p.side = bw.finish(false);
  return p;
}

// ---------------------------------------------------------------- x86

// How the encoder decides, called at each candidate with what it may do.
// `kind` gets the choices that are possible (bit k set: kind k allowed) and
// returns one; `pick` returns one of n matching list positions or adjustment
// choices.
struct X86Policy {
  std::function<uint32_t(uint32_t allowed)> kind;
  std::function<uint32_t(uint32_t n)> pick;
};

// Counts of what the encoder chose, so tests can see every path was taken.
struct X86Stats {
  uint32_t kind[3][3] = {};  // [call, jump, jcc][kind]
  uint32_t adjustments = 0;
  uint32_t call_index[3] = {};
  uint32_t jump_index_max = 0;
};

struct X86Packed {
  Bytes block;
  Bytes side;
  X86Stats stats;
};

inline bool is_jcc_opcode(uint32_t t) { return t >= 0x80 && t <= 0x8F && t != 0x8A && t != 0x8B; }

// Encodes `plain` (the code as it must come out) under `policy`. With
// `only_in_range` an operand is rebuilt only when its target lies inside the
// code, as a packer of real code would choose. Fails (nullopt) when the
// packed code would end in a 0F that the filter reads together with a
// following side-area byte as a conditional jump.
inline std::optional<X86Packed> encode_x86(const Bytes& plain, const X86Policy& policy,
                                           bool only_in_range = false) {
  X86Packed p;
  BinaryEncoder enc;
  struct Models {
    BranchKindModel kinds[19];
    uint16_t jump_index[jump_index_model_count];
    uint16_t jump_offset[jump_offset_model_count];
  };
  auto models = std::make_unique<Models>();
  for (BranchKindModel& m : models->kinds) m.init();
  BranchKindModel& call_kind = models->kinds[0];
  BranchKindModel& jump_kind = models->kinds[1];
  BranchKindModel* jcc_kind = &models->kinds[2];
  BranchKindModel& call_index = models->kinds[18];
  auto& jim = models->jump_index;
  auto& jom = models->jump_offset;
  init_jump_index_models(jim);
  init_jump_offset_models(jom);
  BranchTargetCache cache;
  init_branch_target_cache(cache);

  Bytes code, adjust, targets;
  uint32_t t_count = 0, x_count = 0;
  const uint32_t size = static_cast<uint32_t>(plain.size());
  uint32_t o = 0;
  auto find_all = [](const uint32_t* list, uint32_t n, uint32_t t) {
    std::vector<uint32_t> at;
    for (uint32_t i = 0; i < n; ++i)
      if (list[i] == t) at.push_back(i);
    return at;
  };
  auto to_front = [](uint32_t* list, uint32_t i) {
    const uint32_t t = list[i];
    std::memmove(list + 1, list, i * sizeof(uint32_t));
    list[0] = t;
  };
  auto push = [](uint32_t* list, uint32_t n, uint32_t t) {
    std::memmove(list + 1, list, (n - 1) * sizeof(uint32_t));
    list[0] = t;
  };
  while (o < size) {
    const uint32_t ctx = o ? plain[o - 1] : 0u;
    const uint32_t b = plain[o++];
    code.push_back(static_cast<uint8_t>(b));
    if (b == 0xE8) {
      const uint32_t target = size - o >= 4 ? load_le32(plain.data() + o) + o : 0;
      const bool has_operand = size - o >= 4 && (!only_in_range || target < size);
      std::vector<uint32_t> at = find_all(cache.call_targets, 3, target);
      const uint32_t allowed =
          1u | (has_operand && !at.empty() ? 2u : 0u) | (has_operand ? 4u : 0u);
      const uint32_t kind = policy.kind(allowed);
      ++p.stats.kind[0][kind];
      call_kind.code_next(enc, ctx, kind);
      if (kind == 0) continue;
      if (kind == 1) {
        const uint32_t idx = at[policy.pick(static_cast<uint32_t>(at.size()))];
        ++p.stats.call_index[idx];
        call_index.code_next(enc, ctx, idx);
        to_front(cache.call_targets, idx);
        ++x_count;
      } else {
        for (int k = 3; k >= 0; --k) targets.push_back(static_cast<uint8_t>(target >> (8 * k)));
        push(cache.call_targets, 3, target);
        ++t_count;
      }
      o += 4;
      // The stack adjustment that follows may go to the area (a non-zero a)
      // or stay in the code.
      uint8_t a = 0;
      if (size - o >= 3 && plain[o] == 0x83 && plain[o + 1] == 0xC4 && plain[o + 2] != 0 &&
          policy.pick(2) == 1) {
        a = plain[o + 2];
        o += 3;
        ++p.stats.adjustments;
      }
      adjust.push_back(a);
      continue;
    }
    uint32_t selector;
    BranchKindModel* model;
    uint32_t model_ctx;
    uint32_t family;
    if (b == 0xE9) {
      selector = 0;
      model = &jump_kind;
      model_ctx = ctx;
      family = 1;
    } else if (b == 0x0F && o < size && is_jcc_opcode(plain[o])) {
      const uint32_t t = plain[o++];
      code.push_back(static_cast<uint8_t>(t));
      selector = t - 0x80 + 1;
      model = &jcc_kind[t - 0x80];
      model_ctx = 0x80 + (ctx >> 4);
      family = 2;
    } else {
      continue;
    }
    const uint32_t rel = size - o >= 4 ? load_le32(plain.data() + o) : 0;
    const uint32_t target = rel + o;
    const bool operand = size - o >= 4 && (!only_in_range || target < size);
    std::vector<uint32_t> at = find_all(cache.jump_targets, 256, target);
    const uint32_t allowed = 1u | (operand && !at.empty() ? 2u : 0u) | (operand ? 4u : 0u);
    const uint32_t kind = policy.kind(allowed);
    ++p.stats.kind[family][kind];
    model->code_next(enc, model_ctx, kind);
    if (kind == 0) continue;
    if (kind == 1) {
      const uint32_t idx = at[policy.pick(static_cast<uint32_t>(at.size()))];
      if (idx > p.stats.jump_index_max) p.stats.jump_index_max = idx;
      code_jump_index(enc, jim, idx);
      to_front(cache.jump_targets, idx);
    } else {
      // Encoding cannot fail: the bucket of v (or of ~v for a negative
      // offset), which is below 2^31, is at most 30.
      uint32_t ignored = 0;
      static_cast<void>(code_jump_offset(enc, jom, selector, rel, ignored));
      push(cache.jump_targets, 256, target);
    }
    o += 4;
  }
  p.block = code;
  p.block.insert(p.block.end(), adjust.begin(), adjust.end());
  p.block.insert(p.block.end(), targets.begin(), targets.end());
  // The filter reads the byte after a final 0F from the side areas.
  if (!code.empty() && code.back() == 0x0F && p.block.size() > code.size() &&
      is_jcc_opcode(p.block[code.size()]))
    return std::nullopt;
  p.side = enc.finish();
  put_backward_varint(p.side, x_count);
  put_backward_varint(p.side, t_count);
  return p;
}

}  // namespace px::test
