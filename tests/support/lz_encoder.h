// Test-side LZ encoder: a greedy hash-chain match finder that drives the
// codec's own model code (`LzModel::code_block`, in either of its forms)
// with `BinaryEncoder`, so a payload it writes decodes with the program's
// decoder only if both sides agree bit for bit. A scripted parser serves
// tests that need exact symbols.
//
// Blocks are consecutive in one history buffer, as in the program: a block's
// plain bytes sit at its history position, everything before it is earlier
// blocks (or the zeroed guard), and matches may reach into all of it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "codecs/lz/lz_kernel.h"
#include "codecs/lz/lz_model.h"
#include "tests/support/binary_encoder.h"
#include "tests/support/kernels.h"

namespace px::test {

// Greedy parse: the longest match at one of the four recent distances, or a
// longer one found through hash chains over every earlier position.
class LzGreedyParser {
 public:
  struct Options {
    uint32_t chain_depth = 24;
    uint32_t min_new_length = 3;  // shortest match at a new distance
  };

  explicit LzGreedyParser(const uint8_t* history_start)
      : LzGreedyParser(history_start, Options{}) {}
  LzGreedyParser(const uint8_t* history_start, Options options)
      : hs_(history_start), options_(options), head_(1u << hash_bits, 0) {}

  // The plain data now ends here (the end of the block being encoded).
  void set_data_end(uint64_t end) {
    data_end_ = end;
    if (prev_.size() < end) prev_.resize(static_cast<size_t>(end), 0);
  }

  LzSymbol next_symbol(uint64_t pos, uint32_t chunk_left, const uint32_t (&recent)[4]) {
    insert_up_to(pos);
    LzSymbol sym;
    sym.literal = hs_[pos];
    const uint32_t max_len = chunk_left;

    uint32_t rep_len = 0, rep_kind = 0;
    for (uint32_t j = 0; j < 4; ++j) {
      const uint64_t dist = static_cast<uint64_t>(recent[j]) + 1;
      if (dist > pos) continue;
      const uint32_t len = match_length(pos - dist, pos, max_len);
      if (len > rep_len) {
        rep_len = len;
        rep_kind = j + 1;
      }
    }

    uint32_t new_len = 0;
    uint64_t new_dist = 0;
    if (pos + 2 < data_end_) {
      uint32_t cand = head_[hash3(pos)];
      for (uint32_t depth = options_.chain_depth; cand != 0 && depth > 0; --depth) {
        const uint64_t at = cand - 1;
        const uint32_t len = match_length(at, pos, max_len);
        if (len > new_len) {
          new_len = len;
          new_dist = pos - at;
          if (len == max_len) break;
        }
        cand = prev_[static_cast<size_t>(at)];
      }
    }

    if (rep_len >= 2 && rep_len + 2 >= new_len) {
      sym.is_literal = 0;
      sym.kind = rep_kind;
      sym.length = rep_len;
    } else if (new_len >= options_.min_new_length && new_len >= 2) {
      sym.is_literal = 0;
      sym.kind = 0;
      sym.length = new_len;
      sym.distance = static_cast<uint32_t>(new_dist - 1);
    }
    return sym;
  }

 private:
  static constexpr uint32_t hash_bits = 18;

  uint32_t hash3(uint64_t p) const {
    const uint32_t x = hs_[p] | (uint32_t{hs_[p + 1]} << 8) | (uint32_t{hs_[p + 2]} << 16);
    return (x * 2654435761u) >> (32 - hash_bits);
  }

  void insert_up_to(uint64_t pos) {
    const uint64_t limit = data_end_ >= 2 ? (pos < data_end_ - 2 ? pos : data_end_ - 2) : 0;
    for (; inserted_ < limit; ++inserted_) {
      uint32_t& head = head_[hash3(inserted_)];
      prev_[static_cast<size_t>(inserted_)] = head;
      head = static_cast<uint32_t>(inserted_ + 1);
    }
  }

  // Forward-copy semantics: the source may run into the bytes being matched.
  uint32_t match_length(uint64_t from, uint64_t pos, uint32_t max_len) const {
    uint32_t len = 0;
    while (len < max_len && pos + len < data_end_ && hs_[from + len] == hs_[pos + len]) ++len;
    return len;
  }

  const uint8_t* hs_;
  Options options_;
  std::vector<uint32_t> head_;
  std::vector<uint32_t> prev_;  // previous position + 1 with the same hash, 0 = none
  uint64_t inserted_ = 0;
  uint64_t data_end_ = 0;
};

// Hands out a fixed list of symbols, then literals of the bytes in place.
class LzScriptParser {
 public:
  explicit LzScriptParser(std::vector<LzSymbol> script) : script_(std::move(script)) {}
  LzSymbol next_symbol(uint64_t, uint32_t, const uint32_t (&)[4]) {
    return next_ < script_.size() ? script_[next_++] : LzSymbol{};
  }

 private:
  std::vector<LzSymbol> script_;
  size_t next_ = 0;
};

inline LzSymbol lz_literal(uint32_t byte) { return LzSymbol{1, byte, 0, 0, 0}; }
inline LzSymbol lz_new_match(uint32_t distance, uint32_t length) {
  return LzSymbol{0, 0, 0, length, distance};
}
inline LzSymbol lz_rep_match(uint32_t kind, uint32_t length) {
  return LzSymbol{0, 0, kind, length, 0};
}

// Encodes one block with `model` (the encoder's own model, which evolves as
// the decoder's will), on the form of the block loop `kernels` chooses, as
// the decoder does (by default the one a run on this machine chooses; both
// forms write the same payload). The block's bytes are (re)written at `out`
// by the shared code as it codes them; nullopt when the symbols break a
// limit.
template <class Parser>
std::optional<std::vector<uint8_t>> encode_lz_block_with(LzModel& model, Parser& parser,
                                                         uint8_t* out, uint32_t size,
                                                         const uint8_t* history_start,
                                                         Kernels kernels = fastest_kernels()) {
  BinaryEncoder encoder;
  const Status s =
      kernels.reference()
          ? model.code_block<Kernel::reference>(encoder, parser, out, size, history_start)
          : model.code_block<Kernel::sse2>(encoder, parser, out, size, history_start);
  if (s != Status::ok) return std::nullopt;
  return encoder.finish();
}

// Greedy encoding of the plain bytes at `out`.
inline std::optional<std::vector<uint8_t>> encode_lz_block(LzModel& model, LzGreedyParser& parser,
                                                           uint8_t* out, uint32_t size,
                                                           const uint8_t* history_start,
                                                           Kernels kernels = fastest_kernels()) {
  parser.set_data_end(static_cast<uint64_t>(out - history_start) + size);
  std::vector<uint8_t> plain(out, out + size);
  auto payload = encode_lz_block_with(model, parser, out, size, history_start, kernels);
  // The shared code rewrites the block from the symbols; it must come out
  // as the plain bytes, or the parser chose a wrong match.
  if (payload && !std::equal(plain.begin(), plain.end(), out)) return std::nullopt;
  return payload;
}

}  // namespace px::test
