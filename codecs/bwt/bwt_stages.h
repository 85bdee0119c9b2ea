// The four stages of a BWT block, in the order the block runs them.
#pragma once

#include <cstdint>

#include "codecs/bwt/inverse_bwt.h"
#include "common/kernel.h"
#include "common/progress.h"
#include "common/stage.h"

namespace px {

// In place: buf[0..len) holds the payload, `room` bytes from buf on may be
// used. On ok `length` is the decoded length at buf.
Status decode_bwt_entropy(uint8_t* buf, uint32_t len, uint32_t room, ProgressSink& progress,
                          uint32_t& length);

// Then the inverse transform, in place (inverse_bwt.h).

// Matches against earlier bytes of its own output.
Status expand_coded_matches(ByteView side, ByteView in, StageOutput& out);

// Matches against anywhere in the history written so far: from
// `history_start` up to the end of `in`, which lies at the history position.
Status expand_history_matches(ByteView side, ByteView in, StageOutput& out,
                              const uint8_t* history_start);

// What a BWT block's header says.
struct BwtBlock {
  ByteView payload;           // the payload bytes present in the archive
  uint32_t payload_size = 0;  // the stated size; bytes past `payload` read as 0
  bool has_size = false;      // the entropy stage runs
  uint32_t primary_index = 0;
  bool has_coded_matches = false;
  ByteView coded_match_data;
  bool has_history_matches = false;
  ByteView history_match_data;
};

// Where it works.
struct BwtSpace {
  uint8_t* at = nullptr;                   // the history position: the block goes here
  uint32_t room = 0;                       // bytes from `at` to the end of the history (R)
  const uint8_t* history_start = nullptr;  // first history byte (after the 64-byte guard)
  uint8_t* scratch = nullptr;              // work buffer A, for the match stages
  uint32_t capacity = 0;                   // bytes a match stage may write (K)
};

// The whole block: the payload copied to the history position, the entropy
// stage (when the size flag is set), the inverse transform, the match
// stages. On ok, `length` is the block's length at `space.at`. Prints the
// entropy stage's round lines to `progress`. `kernels` goes to the inverse
// transform, the one stage with a fast form.
Status decode_bwt_block(const BwtBlock& block, const BwtSpace& space, ProgressSink& progress,
                        Kernels kernels, uint32_t& length);

}  // namespace px
