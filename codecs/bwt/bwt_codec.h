// The BWT codec as the block decoder sees it: one entry that takes a BWT
// block from its payload to its decoded bytes at the history position.
//
// Inside (bwt_stages.h, the implementation's header): the payload is copied
// to the history position; the entropy stage (when the header's size flag is
// set) decodes it there in place, spreading its segments over the room
// behind it; the inverse transform works in place with its vector right
// behind the block; then the coded-match and history-match stages (when
// their flags are set) each expand the block into the scratch buffer, and
// the result is copied back.
#pragma once

#include "common/codec.h"

namespace px {

// Decodes one BWT block (codec byte 0 outside method 7) at `space.at`. The
// codec keeps no state between blocks. A payload larger than the room fails
// (`no_room`), and so does a block that ends empty (`corrupt`); the stages'
// own failures come back as they are.
Status decode_bwt(CodecState& state, const CodecBlock& block, const CodecSpace& space,
                  CodecRun& run, uint32_t& length);

}  // namespace px
