// The LZ codec as the block decoder sees it. One model holds all adaptive
// state of a run; it is made by the first LZ block and kept, never reset,
// until the decoder that owns it goes. The model and its coding steps
// (lz_model.h) are implementation headers.
#pragma once

#include <cstdint>
#include <memory>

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

// The block decoder's entry: creates `model` on first use (out_of_memory if
// it cannot be allocated), then decodes the block into `out` inside the
// history. `corrupt` on a malformed payload (a match source before the
// history start, a length class past the last valid one, a match longer than
// what is left of its chunk, a payload that ran dry); a valid payload always
// gives exactly `unpacked_size` bytes. `payload` holds the bytes that are present; the rest
// of the stated payload reads as 0.
Status decode_lz_block(LzModelPtr& model, ByteView payload, uint8_t* out, uint32_t unpacked_size,
                       const uint8_t* history_start);

}  // namespace px
