// The block decoder: one block record from its header to its bytes in the
// output.
//
// Road of a non-audio block: the codec writes it into the history at
// `history_pos` (the BWT codec runs its stages there in place, with the two
// match stages going through work buffer A); the result is committed (copied
// to work buffer A, the history position advances past it, so the history
// keeps the block as the codec produced it); then the post-decode filters
// run, each from the current work buffer into the other; the result is
// appended to the output. Audio blocks go straight into the output.
#pragma once

#include <memory>

#include "codecs/audio/audio_decoder.h"
#include "codecs/cm/cm_model.h"
#include "pipeline/byte_reader.h"
#include "pipeline/record_stream.h"
#include "pipeline/work_buffers.h"

namespace px {

// The run's one audio decoder; created at start-up.
extern std::unique_ptr<AudioDecoder> audio_decoder;

// The model of the current method-7 method record. Empty from the record
// until the first context-mixing block under it needs it: the record
// releases the old model, the block builds the new one from the record's
// fields. Archives with many method records thus never hold two models, and
// never build one they do not use.
extern std::unique_ptr<CmModel> current_cm_model;

// `reader` stands after a type-0 tag; on return it stands after the block.
// True when the block decoded to at least one byte (audio blocks may be
// empty). Prints the block's progress line, nothing on failure.
bool decode_block(ByteReader& reader, WorkBuffers& buffers, const MethodRecord& method);

}  // namespace px
