// The lossless audio codec. One `AudioDecoder` belongs to each decoder
// object for its whole run and holds all adaptive state: a residual code
// model per channel, six 16-bit LMS filters (stage 0 with 96 taps, stages 1
// and 2 with 8, one per stage and channel, at index 2 x stage + channel) and
// the cross-channel filter pair. The state carries from frame to frame and
// from one audio block to the next unless a block's reset flag is set; every
// non-audio block resets it.
//
// A block's output is cut into frames of 65536 bytes (the last one holds the
// rest); each frame starts right behind the input bytes the previous one
// used, and bytes left after the last frame are ignored. Each frame is
// decoded into the decoder's own frame buffer and handed to the output sink
// when it is done, so a block's stated size is never allocated up front: a
// damaged size over a short payload fails at the first frame the payload
// cannot give, having used one frame's memory.
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/audio/cross_channel_filter.h"
#include "codecs/audio/lms_filter.h"
#include "codecs/audio/residual_codes.h"
#include "common/kernel.h"
#include "common/output_sink.h"
#include "common/stage.h"

namespace px {

inline constexpr uint32_t audio_frame_max_output = 65536;
// The most input bytes a frame can read from its start: header, escape,
// prefix and tail bytes, two code streams and a bit stream of 31 bits per
// value at most, in whole words. Frames that reach past a payload's present
// bytes are decoded from a zero-padded copy of this size.
inline constexpr uint32_t audio_frame_max_input = 393216;

struct AudioDecoder {
  ResidualCodeModel code_models[2];  // channel 0 (and mono), channel 1
  StereoFilterPair stereo_filters;
  LmsFilter16 stage_filters[6];

  // A frame's working arrays: channel 0's codes and values, then channel 1's.
  std::unique_ptr<uint8_t[]> codes;
  std::unique_ptr<int32_t[]> values;
  std::unique_ptr<uint8_t[]> staging;    // zero-padded frame input
  std::unique_ptr<uint8_t[]> frame_out;  // one frame's output, then handed to the sink

  // Back to the initial adaptive state.
  void reset();
};

// A decoder in its initial state; empty when it cannot be allocated.
std::unique_ptr<AudioDecoder> create_audio_decoder();

// Decodes one block of `unpacked_size` bytes into `sink`, frame by frame.
// `payload` holds the bytes present in the archive of the block's stated
// `payload_size`; the rest reads as 0. Fails (`truncated` or `corrupt`) as
// soon as a frame fails, and with the sink's status when the sink refuses a
// frame; the frames before it have been handed over. `kernels` chooses the
// forms of the residual codes and the filters; every choice gives the same
// bytes and fails at the same frame.
Status decode_audio_block(AudioDecoder& decoder, ByteView payload, uint32_t payload_size,
                          OutputSink& sink, uint32_t unpacked_size, Kernels kernels);

}  // namespace px
