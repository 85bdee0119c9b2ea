/*
 * Creates the audio decoder and decodes audio blocks frame by frame. decode_audio makes the
 * decoder inside the codec state on the first audio block and resets it when the block's reset
 * flag is set. It then claims the block's stated size and hands off to decode_audio_block. That
 * loop starts each frame at the input bytes the previous frame used and passes each finished frame
 * to the sink. audio_other_block resets an existing decoder.
 */
#include "codecs/audio/audio_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "codecs/audio/audio_codec.h"
#include "codecs/audio/audio_frame.h"

namespace px {

namespace {
// Tap counts indexed by 2 x stage + channel: 96 for stage 0, and 8 for stages 1 and 2.
constexpr uint16_t stage_orders[6] = {96, 96, 8, 8, 8, 8};
}

// Clears only the adaptive state; the working buffers stay allocated.
void AudioDecoder::reset() {
  code_models[0].reset();
  code_models[1].reset();
  stereo_filters.reset();
  for (LmsFilter16& f : stage_filters) f.reset();
}

std::unique_ptr<AudioDecoder> create_audio_decoder() {
  std::unique_ptr<AudioDecoder> d(new (std::nothrow) AudioDecoder());
  if (!d) return d;
  d->codes.reset(new (std::nothrow) uint8_t[audio_frame_max_output]());
  d->values.reset(new (std::nothrow) int32_t[audio_frame_max_output]());
  d->staging.reset(new (std::nothrow) uint8_t[audio_frame_max_input]());
  d->frame_out.reset(new (std::nothrow) uint8_t[audio_frame_max_output]);
  // If any buffer fails to allocate, the result is empty and the partly built decoder is freed.
  if (!d->codes || !d->values || !d->staging || !d->frame_out) return nullptr;
  d->code_models[0].reset();
  d->code_models[1].reset();
  for (uint32_t i = 0; i < 6; ++i) d->stage_filters[i].init(stage_orders[i]);
  // With (4, 8), each half gets 8 own taps and 4 cross taps. That is the layout the fixed-order
  // stereo path checks for.
  d->stereo_filters.init(4, 8);
  return d;
}

Status decode_audio_block(AudioDecoder& d, ByteView payload, uint32_t payload_size,
                          OutputSink& sink, uint32_t unpacked_size, Kernels kernels) {
  const uint64_t present = std::min<uint64_t>(payload.size(), payload_size);
  uint64_t pos = 0;  // frames may use more input than they output: 64 bits
  uint32_t rest = unpacked_size;
  while (rest > 0) {
    const uint32_t size = std::min(rest, audio_frame_max_output);
    // Bytes left of the stated payload from pos. The value is 0 once pos passes the stated size,
    // and such a frame then fails as truncated.
    const uint32_t left = pos < payload_size ? static_cast<uint32_t>(payload_size - pos) : 0u;
    const uint8_t* in = payload.data();
    uint32_t readable = left;
    if (left != 0 && pos + left <= present) {
      in = payload.data() + pos;
    } else if (left != 0) {
      // The frame reaches past the bytes present: it reads a copy in which
      // the missing bytes are 0. No frame reads further than the copy holds,
      // so every result is as over the full payload.
      readable = std::min(left, audio_frame_max_input);
      // Example: stated size 1000, 600 bytes present, pos 500. Then left and readable are 500, 100
      // bytes are copied, and 400 bytes are zeroed.
      const size_t have =
          pos < present ? static_cast<size_t>(std::min<uint64_t>(present - pos, readable)) : 0;
      if (have) std::memcpy(d.staging.get(), payload.data() + pos, have);
      std::memset(d.staging.get() + have, 0, readable - have);
      in = d.staging.get();
    }
    uint32_t used = 0;
    if (const Status s =
            decode_audio_frame(d, in, readable, d.frame_out.get(), size, kernels, used);
        s != Status::ok)
      return s;
    if (const Status s = sink.put(d.frame_out.get(), size); s != Status::ok) return s;
    // The position advances by the input the frame used, not by its output size.
    pos += used;
    rest -= size;
  }
  return Status::ok;
}

Status decode_audio(CodecState& state, const CodecBlock& block, const CodecSpace& space,
                    CodecRun& run, uint32_t& length) {
  if (state.empty()) {
    std::unique_ptr<AudioDecoder> made = create_audio_decoder();
    if (!made) return Status::out_of_memory;
    state.adopt(std::move(made));
  }
  AudioDecoder& d = *state.get<AudioDecoder>();
  if (block.audio_reset) d.reset();
  // The stated size is claimed before any frame is decoded, and after any reset.
  if (const Status s = run.claim_stated(block.unpacked_size, false); s != Status::ok) return s;
  if (const Status s = decode_audio_block(d, block.payload, block.payload_size, *space.sink,
                                          block.unpacked_size, run.kernels);
      s != Status::ok)
    return s;
  length = block.unpacked_size;
  return Status::ok;
}

void audio_other_block(CodecState& state) {
  if (!state.empty()) state.get<AudioDecoder>()->reset();
}

}  // namespace px
