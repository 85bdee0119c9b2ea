// The four stages of a BWT block, in the order the block runs them.
#pragma once

#include <cstdint>

#include "codecs/bwt/inverse_bwt.h"
#include "common/codec.h"
#include "common/kernel.h"
#include "common/progress.h"
#include "common/stage.h"

namespace px {

// In place: buf[0..len) holds the payload, `room` bytes from buf on may be
// used. On ok `length` is the decoded length at buf. `kernels` chooses the
// forms of the segments' list steps and byte runs.
Status decode_bwt_entropy(uint8_t* buf, uint32_t len, uint32_t room, ProgressSink& progress,
                          uint32_t& length, Kernels kernels);

// Then the inverse transform, in place (inverse_bwt.h).

// Matches against earlier bytes of its own output.
Status expand_coded_matches(ByteView side, ByteView in, StageOutput& out);

// Matches against anywhere in the history written so far: from
// `history_start` up to the end of `in`, which lies at the history position.
Status expand_history_matches(ByteView side, ByteView in, StageOutput& out,
                              const uint8_t* history_start);

// The whole block: the payload copied to the history position, the entropy
// stage (when the size flag is set), the inverse transform, the match
// stages, each expanding into `space.scratch` (capacity K) with its result
// copied back to `space.at` (room R). On ok, `length` is the block's length
// at `space.at`. Prints the entropy stage's round lines to `progress`.
// `kernels` goes to the entropy stage and the inverse transform, the stages
// with fast forms.
Status decode_bwt_block(const CodecBlock& block, const CodecSpace& space, ProgressSink& progress,
                        Kernels kernels, uint32_t& length);

}  // namespace px
