// The LZ decoder's plain reference path, apart from the fast one (see
// LzModel::decode_block_reference).
#include "codecs/lz/lz_model.h"
#include "codecs/lz/lz_steps.h"
#include "modelling/binary_decoder.h"

namespace px {

bool LzModel::decode_block_reference(const uint8_t* payload, uint32_t payload_size, uint8_t* out,
                                     uint32_t unpacked_size, const uint8_t* history_start) {
  BinaryDecoder decoder;
  decoder.init(payload, payload + payload_size);
  LzNoParser parser;
  return code_block<BinaryDecoder, LzNoParser, false>(decoder, parser, out, unpacked_size,
                                                      history_start);
}

}  // namespace px
