// The BWT codec as the block decoder sees it: one entry that takes a BWT
// block from its payload to its decoded bytes at the history position.
//
// Inside (bwt_stages.h): the payload is copied to the history position; the
// entropy stage (when the header's size flag is set) decodes it there in
// place, spreading its segments over the room behind it; the inverse
// transform works in place with its vector right behind the block; then the
// coded-match and history-match stages (when their flags are set) each
// expand the block into the scratch buffer, and the result is copied back.
#pragma once

#include <cstdint>

#include "common/progress.h"
#include "common/stage.h"

namespace px {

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
  uint8_t* at = nullptr;                 // the history position: the block goes here
  uint32_t room = 0;                     // bytes from `at` to the end of the history (R)
  const uint8_t* history_start = nullptr;  // first history byte (after the 64-byte guard)
  uint8_t* scratch = nullptr;            // work buffer A, for the match stages
  uint32_t capacity = 0;                 // bytes a match stage may write (K)
};

// On ok, `length` is the block's length at `space.at`. Prints the entropy
// stage's round lines to `progress`.
Status decode_bwt_block(const BwtBlock& block, const BwtSpace& space, ProgressSink& progress,
                        uint32_t& length);

}  // namespace px
