// The context-mixing codec as the block decoder sees it: its entry in the
// codec table and what a method record means to it. The model (cm_model.h)
// and its per-byte kernel are implementation headers.
#pragma once

#include "common/codec.h"

namespace px {

// Decodes one context-mixing block (under method 7, any codec byte but 2)
// into the history at `space.at`. The codec's state is the model of the
// current method record, built from the record's parameters by the first
// block that needs it (`over_limit` when its tables would pass the run's
// model limit, `corrupt` for a match history below 2 bytes, `out_of_memory`
// when they cannot be had). Codec byte 1 first resets the model's
// refinement stages. The block needs its size flag exactly 1 and an
// unpacked size from 1 to the room (`corrupt`, `no_room`); it then decodes
// exactly that many bytes, or fails `truncated` when its payload runs dry.
Status decode_cm(CodecState& state, const CodecBlock& block, const CodecSpace& space, CodecRun& run,
                 uint32_t& length);

// A method record: one of method 7 releases the model, and the next
// context-mixing block builds the new one from the record's parameters, so
// two models never coexist and a record that no block uses builds none.
void cm_method_record(CodecState& state, const MethodParameters& method);

}  // namespace px
