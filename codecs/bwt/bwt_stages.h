// The four stages of a BWT block, in the order the block runs them.
#pragma once

#include <cstdint>

#include "common/progress.h"
#include "common/stage.h"

namespace px {

// In place: buf[0..len) holds the payload, `room` bytes from buf on may be
// used. On ok `length` is the decoded length at buf.
Status decode_bwt_entropy(uint8_t* buf, uint32_t len, uint32_t room, ProgressSink& progress,
                          uint32_t& length);

// Replaces buf[0..len) by the inverse transform; fails when `index` is not
// below `len` or the working space would pass `room`.
Status inverse_bwt(uint8_t* buf, uint32_t len, uint32_t index, uint32_t room);

// Matches against earlier bytes of its own output.
Status expand_coded_matches(ByteView side, ByteView in, StageOutput& out);

// Matches against anywhere in the history written so far: from
// `history_start` up to the end of `in`, which lies at the history position.
Status expand_history_matches(ByteView side, ByteView in, StageOutput& out,
                              const uint8_t* history_start);

}  // namespace px
