// Which codec decodes a block: the one rule from the current method and the
// block's codec byte to a codec.
#pragma once

#include <cstdint>

#include "common/codec.h"

namespace px {

// The codecs, in the order of the codec table (`none`: the codec byte names
// no codec under the current method).
enum class CodecKind : uint8_t { audio, context_mixing, lz, bwt, none };
inline constexpr uint32_t codec_kinds = 4;

// Audio blocks are audio under any method; every other block of method 7 is
// a context-mixing block; otherwise the LZ and BWT codec bytes select their
// codecs and anything else has no codec (the block fails without a progress
// line).
constexpr CodecKind select_codec(uint32_t method, uint8_t codec) {
  if (codec == codec_audio) return CodecKind::audio;
  if (method == context_mixing_method) return CodecKind::context_mixing;
  if (codec == codec_lz) return CodecKind::lz;
  if (codec == codec_bwt) return CodecKind::bwt;
  return CodecKind::none;
}

}  // namespace px
