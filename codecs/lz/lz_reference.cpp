// The LZ decoder on the plain reference form of the block loop, in a file of
// its own: instantiated beside the fast form, it changes how the compiler
// inlines the fast block loop, which then costs some 6 % more instructions
// per byte. `decode_lz_block` (lz_model.cpp) chooses between the two.
#include "codecs/lz/lz_model.h"
#include "codecs/lz/lz_steps.h"
#include "modelling/binary_decoder.h"

namespace px::lz_detail {

Status decode_reference(LzModel& model, ByteView payload, uint8_t* out, uint32_t unpacked_size,
                        const uint8_t* history_start) {
  BinaryDecoder decoder;
  decoder.init(payload.data(), payload.data() + payload.size());
  LzNoParser parser;
  return model.code_block<Kernel::reference>(decoder, parser, out, unpacked_size, history_start);
}

}  // namespace px::lz_detail
