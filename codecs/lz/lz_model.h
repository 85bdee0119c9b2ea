// The LZ codec: LZ77 with four recent distances, where every decision (literal
// or match, the kind of match, length, distance and each literal bit) is coded
// with the binary decoder's narrow split under adaptive probabilities.
//
// Blocks decode straight into the history buffer, and positions and distances
// count within the history, so a match can reach back into every earlier
// non-audio block. One `LzModel` holds all adaptive state; it is created by
// the first LZ block of a run and is never reset, so every later LZ block goes
// on from the probabilities, states, weights and hash entries the earlier ones
// left. What restarts with every block is listed at `LzModel::code_block`.
//
// The model is written once as "predict p, code the bit, update" against a
// coder template parameter: the program runs it with `BinaryDecoder`, the
// test suite runs the very same code with its `BinaryEncoder`. When encoding,
// a parser supplies the symbol to code at each position; when decoding, the
// parser is never asked and the coder's bits decide.
//
// This header owns the model's state and its creation, the format's fixed
// values and small rules (chunks, length classes, distance slot rows, the
// history class), the symbol a parser hands over, and the block entry. It is
// for every user of the model: the codec's entry, the tests, the test-side
// encoder. The code that codes a block lives in two implementation headers,
// included only where a coder instantiates the block loop:
//   lz_steps.h   the coding steps (literal or match, match kinds, lengths,
//                distances, match copies, literals in their plain reference
//                form) and the block loop, shared by both of its forms;
//   lz_kernel.h  the fast literal coder that the fast form runs.
// The program instantiates the reference form in lz_reference.cpp with the
// common `BinaryDecoder`, and the fast form in lz_model.cpp, each in a file
// of its own, with the decoder of lz_coder.h (its decision in assembly or in
// C, as `Kernels::assembly` says).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "common/kernel.h"
#include "common/stage.h"

namespace px {

struct LzModel;

// The model sits on large pages where the system offers them, so it is
// released by its own allocator.
struct LzModelDeleter {
  void operator()(LzModel* model) const noexcept;
};
using LzModelPtr = std::unique_ptr<LzModel, LzModelDeleter>;

// A model in its initial state; empty when it cannot be allocated.
LzModelPtr create_lz_model();

// Decodes one block into exactly `unpacked_size` bytes at `out`, which lies
// at or after `history_start` in the history buffer; the 64 bytes before
// `history_start` are readable (zeroed). `payload` holds the bytes that are
// present; the rest of the stated payload reads as 0. `kernels` chooses the
// form of the block loop: the plain reference form at `Kernel::reference`,
// the fast form at every level above it, with its decision in assembly
// unless `kernels.assembly` is false; all give the same bytes and leave the
// same model.
//
// `corrupt` on a stream that breaks a limit no valid stream breaks (a match
// source before the history start, a length class past the last valid one,
// a match longer than what is left of its chunk); `truncated` when the
// payload ran dry (the stated size needs far more bytes than it has);
// `no_room` when the block would end past the 32-bit offsets positions are
// kept in. The bytes written so far are then left as they are.
Status decode_lz_block(LzModel& model, ByteView payload, uint8_t* out, uint32_t unpacked_size,
                       const uint8_t* history_start, Kernels kernels);

// A block is cut into chunks of this many bytes (the last one shorter); no
// match crosses the end of a chunk.
inline constexpr uint32_t lz_chunk_size = 32768;

// Lengths are coded in unary classes; class 14 already holds lengths beyond a
// chunk, so a valid stream never goes past it.
inline constexpr uint32_t lz_last_length_class = 14;

// Row of `slot_probs` by min(length - 2, 15): short matches get their own
// distance statistics, long ones share.
inline constexpr uint8_t slot_context_table[16] = {0, 1, 2, 3, 4, 5, 6, 6, 7, 7, 7, 7, 7, 8, 8, 8};

// History class of the last eight literal-or-match decisions (bit 0 the
// latest, 1 = literal): a run of four or more literals r gives 2r + 1, a run
// of four or more matches z gives 2z, anything else the last three decisions.
constexpr uint8_t lz_history_class(uint32_t h) {
  uint32_t ones = 0;
  while (ones < 8 && ((h >> ones) & 1u) != 0) ++ones;
  uint32_t zeros = 0;
  while (zeros < 8 && ((h >> zeros) & 1u) == 0) ++zeros;
  if (ones >= 4) return static_cast<uint8_t>(2 * ones + 1);
  if (zeros >= 4) return static_cast<uint8_t>(2 * zeros);
  return static_cast<uint8_t>(h & 7u);
}

inline constexpr std::array<uint8_t, 256> history_class_table = [] {
  std::array<uint8_t, 256> t{};
  for (uint32_t h = 0; h < 256; ++h) t[h] = lz_history_class(h);
  return t;
}();

// One symbol as a parser hands it to the encoder. `distance` is the distance
// minus one (a match with value v copies from v + 1 bytes back) and is only
// read for kind 0; kinds 1 to 4 reuse recent distance kind - 1.
struct LzSymbol {
  uint32_t is_literal = 1;
  uint32_t literal = 0;
  uint32_t kind = 0;
  uint32_t length = 0;
  uint32_t distance = 0;
};

// The parser the decoder passes: never asked, since the coder decides.
struct LzNoParser {
  LzSymbol next_symbol(uint64_t, uint32_t, const uint32_t (&)[4]) { return {}; }
};

// Where a literal is coded: its position in the history, and the contexts
// the symbol loop has for it.
struct LiteralSite {
  const uint8_t* q;              // the literal's position
  const uint8_t* history_start;  // the history's first byte (after the zeroed guard)
  uint32_t rep_byte;             // the byte at the most recent distance
  uint32_t c2, c3;               // the bytes two and three back
  uint32_t flags;                // which of the last four bytes agree with the rep match
  uint32_t context_hash;         // the hash of the last bytes, into position_hash
  uint32_t last_bytes;           // the last byte, and the byte a match would have continued with
  uint32_t history;              // the literal-or-match history of the last eight symbols
  uint32_t chunk_left;           // the symbols left in the current chunk
};

// What the fast literal coder keeps beside the model within a block: the
// stretch of each state probability's top byte and of each four-bit
// counter's probability, the inputs x0 and x1 of its mixer, so that each is
// one load after its index instead of two. Derived state only: it is formed
// from the model when a block starts and kept equal to it.
struct LzLiteralCache {
  int16_t state_stretch[256];  // stretch8(state_probs[s] >> 24)
  int16_t nibble_stretch[16];  // stretch8(nibble_counter_probs[n] >> 8)
};

struct LzModel {
  // Probabilities are those of a 1 bit: 8-bit v means v/256, 16-bit v/65536.
  int16_t mixer_weights[12][8];         // literal mixer, row = weight set
  uint8_t literal_probs_c1[256][256];   // by last byte, byte-tree node
  uint8_t continuation_probs[768];      // by continuation context
  uint8_t literal_probs_c2[256][256];   // by byte two back, node
  uint16_t literal_apm[1536][12];       // 2 * continuation context + large error
  uint8_t nibble_counters[65536];       // two four-bit counters a byte
  uint16_t nibble_counter_probs[16];    // by four-bit counter value
  uint8_t rep_byte_probs[1024];         // by byte at the most recent distance
  uint8_t hash_byte_probs[4096];        // by byte the position hash predicts
  uint8_t order2_states[65536][256];    // bit-history states by last two bytes
  uint32_t state_probs[256];            // probability (24 bits) + count (8)
  uint16_t length_unary_probs[32];      // 16..31 for kind 1, 0..15 otherwise
  uint16_t length_tree_probs[16][32];   // row = length class
  uint16_t slot_probs[9][32];           // row from slot_context_table
  uint16_t slot_apm[32][17];            // row = slot tree node
  uint16_t distance_mid_probs[32][26];  // row = bucket - 6
  uint16_t distance_tree_probs[32][4];  // row = bucket
  uint16_t distance_low_probs[16];      // one tree shared by every bucket
  uint16_t match_kind_probs[2048];
  uint8_t is_literal_probs[256][8];  // by rep byte, equality flags & 7
  uint16_t is_literal_apm1[288][5];  // 16 * history class + flags
  uint16_t is_literal_apm2[64][10];  // 16 * (flags & 3) + (last bytes & 15)
  uint32_t position_hash[65536];     // last position of each 3-byte hash

  // Copies of the shared tables the literal coder reads (and the stretch of
  // (stretch8(i) + 2048) / 16, its restretched continuation input), filled
  // by `init`: inside the model they are reached from the model's address
  // with a fixed offset, which spares a register and an address computation
  // per lookup in the hottest loop. They hold no adaptive state.
  struct LiteralTables {
    int16_t stretch8[256];
    int16_t restretch8[256];
    uint16_t squash8[256];
    int32_t counter_rate[256];
    uint8_t next_state[256][2];
    // A byte of two four-bit counters after coding bit y with the low
    // (half 0) or high (half 1) one: [2 y + half][byte].
    uint8_t nibble_next[4][256];
    // 8-bit probability v after bit y, [y][v], for the three step rules the
    // literal coder uses (rounding, rate) = (4, 3), (8, 4) and (2, 2).
    uint8_t step43[2][256];
    uint8_t step84[2][256];
    uint8_t step22[2][256];
    // The first of the two slot APM points a slot probability P reads, by
    // P >> 8: (stretch8(P >> 8) + 2048) >> 8, for the fast distance coder.
    uint8_t slot_point[256];
    // The literal-or-match decision's two APM positions by 8-bit value i:
    // 4 stretch8(i) + 8192 and 9 stretch8(i) + 18432 (for the fast form).
    uint16_t is_literal_a[256];
    uint16_t is_literal_b[256];
  } tables;

  // Gives every field its initial value. Runs once, when the model is made.
  void init();

  // The block loop shared by decoder and encoder, in form `K`: the plain
  // reference form (Kernel::reference) or the fast one (Kernel::sse2: bulk
  // copies, prefetches and the fast literal coder of lz_kernel.h, with SSE2
  // vectors where the build has them), which must give the same bytes and
  // leave the same model. Per-block state restarts here every time: the
  // coder, the recent distances (all 1), the literal-or-match history (255,
  // eight literals), the last bytes (0) and the chunk countdown. The symbols
  // are written at `out` in both modes (the encoder thus checks its parser's
  // matches by reproducing them). Fails as `decode_lz_block` says (an encoder
  // fails on a symbol that breaks a limit, never as `truncated`).
  template <Kernel K, class Coder, class Parser>
  Status code_block(Coder& coder, Parser& parser, uint8_t* out, uint32_t unpacked_size,
                    const uint8_t* history_start);

  template <class Coder>
  uint32_t code_is_literal(Coder& coder, uint32_t rep_byte, uint32_t flags, uint32_t history_class,
                           uint32_t last_bytes, uint32_t bit);
  // The same decision in the fast form (lz_kernel.h): the same bit, the same
  // state.
  template <class Coder>
  uint32_t code_is_literal_fast(Coder& coder, uint32_t rep_byte, uint32_t flags,
                                uint32_t history_class, uint32_t last_bytes, uint32_t bit);
  template <class Coder>
  uint32_t code_match_kind(Coder& coder, uint32_t flags, uint32_t history, uint32_t kind);
  // The match length (the symbol's when encoding) into `length`; `corrupt`
  // when the unary class runs past the last valid one.
  template <class Coder>
  Status code_length(Coder& coder, uint32_t kind, uint32_t symbol_length, uint32_t& length);
  template <class Coder>
  uint32_t code_distance(Coder& coder, uint32_t length_code, uint32_t distance);
  // The same distance in the fast form (lz_kernel.h): the same bits, the
  // same state.
  template <class Coder>
  uint32_t code_distance_fast(Coder& coder, uint32_t length_code, uint32_t distance);
  // A literal at `site` (its position and the symbol's contexts); `byte` is
  // the literal to encode. The plain reference form (lz_steps.h) and the
  // fast form (lz_kernel.h) give the same bits and leave the same state.
  template <class Coder>
  uint32_t code_literal(Coder& coder, const LiteralSite& site, uint32_t byte);
  template <class Coder>
  uint32_t code_literal_fast(Coder& coder, const LiteralSite& site, uint32_t byte,
                             LzLiteralCache& cache);
  // The cache as the model's state gives it.
  void fill_literal_cache(LzLiteralCache& cache) const {
    for (uint32_t s = 0; s < 256; ++s)
      cache.state_stretch[s] = tables.stretch8[state_probs[s] >> 24];
    for (uint32_t n = 0; n < 16; ++n)
      cache.nibble_stretch[n] = tables.stretch8[nibble_counter_probs[n] >> 8];
  }
};

}  // namespace px
