// The LZ codec as the block decoder sees it: its entry in the codec table.
// The model (lz_model.h) and its coding steps (lz_steps.h, lz_kernel.h) are
// the codec's own headers; the pipeline includes only this one.
#pragma once

#include "common/codec.h"

namespace px {

// Decodes one LZ block (codec byte 1 outside method 7) into the history at
// `space.at`, its matches reaching back to `space.history_start`. The
// codec's state is one model for the whole run, made by the first block
// (`out_of_memory` when it cannot be had) and never reset. The size flag is
// not consulted: a header without it states 0 bytes, and an empty block
// fails (`corrupt`), as does one stating more than the room (`no_room`). A
// malformed payload is `corrupt`, one that ran dry (its stated size needs
// far more bytes than it has) `truncated`; a valid one gives exactly the
// unpacked size. The run's kernels choose the plain reference form of the
// block loop or its fast form (with the decision in assembly or in C), which
// give the same bytes.
Status decode_lz(CodecState& state, const CodecBlock& block, const CodecSpace& space, CodecRun& run,
                 uint32_t& length);

}  // namespace px
