// The LZ codec as the block decoder sees it: its entry in the codec table.
// The model and its coding steps (lz_model.h) are implementation headers.
#pragma once

#include "common/codec.h"

namespace px {

// Decodes one LZ block (codec byte 1 outside method 7) into the history at
// `space.at`, its matches reaching back to `space.history_start`. The
// codec's state is one model for the whole run, made by the first block
// (`out_of_memory` when it cannot be had) and never reset. The size flag is
// not consulted: a header without it states 0 bytes, and an empty block
// fails (`corrupt`), as does one stating more than the room (`no_room`). A
// malformed payload is `corrupt`; a valid one gives exactly the unpacked
// size.
Status decode_lz(CodecState& state, const CodecBlock& block, const CodecSpace& space, CodecRun& run,
                 uint32_t& length);

}  // namespace px
