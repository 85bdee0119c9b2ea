// The context-mixing codec as the block decoder sees it: a model built from a
// method record of method 7, a refinement reset for codec byte 1, and block
// decoding. The model itself (cm_model.h) and its per-byte kernel are
// implementation headers; nothing outside this folder and the tests needs
// them.
#pragma once

#include <cstdint>
#include <memory>

#include "common/stage.h"

namespace px {

struct CmModel;

// Released by the codec, where the model's type is complete, so that holders
// of a model need only this header.
struct CmModelDeleter {
  void operator()(CmModel* model) const noexcept;
};
using CmModelPtr = std::unique_ptr<CmModel, CmModelDeleter>;

// Builds a model from a method record's parameters; hash_bits and
// match_bits are taken modulo 32. nullptr when the model cannot be built
// (a history below 2 bytes, memory not available).
CmModelPtr create_cm_model(uint32_t hash_bits, uint32_t match_bits,
                                         uint32_t match_history_size);

// The model's refinement table and final mixer back to their initial state
// (a block with codec byte 1 asks for it).
void reset_cm_refinement(CmModel& model);

// Decodes exactly `unpacked_size` bytes to `out`; `payload` holds the bytes
// present in the archive, the rest of the stated payload reads as 0. The
// model keeps its state for the next block. `truncated` when the payload ran
// dry: the stated size needs far more bytes than the payload has.
Status decode_cm_block(CmModel& model, ByteView payload, uint8_t* out, uint32_t unpacked_size);

}  // namespace px
