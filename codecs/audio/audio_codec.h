// The lossless audio codec as the block decoder sees it: its entry in the
// codec table and its reset by other blocks. The decoder state, frames,
// residual codes and filters (audio_decoder.h and the rest of this folder)
// are implementation headers.
#pragma once

#include "common/codec.h"

namespace px {

// Decodes one audio block (codec byte 2, under any method) frame by frame
// into `space.sink`, without the history. The codec's state is all the
// adaptive state of the audio decoder, made by the first audio block and
// carried from block to block; a block whose reset flag is set starts from
// the initial state. An empty block succeeds; a frame that fails fails the
// block. On ok `length` is the unpacked size.
Status decode_audio(CodecState& state, const CodecBlock& block, const CodecSpace& space,
                    CodecRun& run, uint32_t& length);

// Every block that is not an audio block (of any codec, or of none) resets
// the audio state, before its codec runs.
void audio_other_block(CodecState& state);

}  // namespace px
