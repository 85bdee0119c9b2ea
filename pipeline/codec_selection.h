// Which codec decodes a block: the one rule from the current method and the
// block's codec byte to a codec.
#pragma once

#include <cstdint>

namespace px {

// The method whose blocks the context-mixing codec decodes.
inline constexpr uint32_t context_mixing_method = 7;

enum class CodecKind : uint8_t { audio, context_mixing, lz, bwt, none };

// Audio blocks (codec 2) are audio under any method; every other block of
// method 7 is a context-mixing block; otherwise codec 1 is LZ, 0 is BWT and
// anything else has no codec (the block fails without a progress line).
constexpr CodecKind select_codec(uint32_t method, uint8_t codec) {
  if (codec == 2) return CodecKind::audio;
  if (method == context_mixing_method) return CodecKind::context_mixing;
  if (codec == 1) return CodecKind::lz;
  if (codec == 0) return CodecKind::bwt;
  return CodecKind::none;
}

}  // namespace px
