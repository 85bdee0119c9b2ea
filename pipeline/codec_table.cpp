#include "pipeline/codec_table.h"

#include "codecs/audio/audio_codec.h"
#include "codecs/bwt/bwt_codec.h"
#include "codecs/cm/cm_codec.h"
#include "codecs/lz/lz_codec.h"

namespace px {

namespace {

// The progress lines print the 32-bit header values with %d as they stand.
int as_printed(uint32_t v) { return static_cast<int>(v); }

void audio_line(ProgressSink& p, const CodecBlock& b) {
  p.print("Decoding audio block %d (%d)\n", as_printed(b.unpacked_size),
          static_cast<int>(b.audio_reset));
}
void cm_line(ProgressSink& p, const CodecBlock& b) {
  p.print("Decoding CM block %d->%d\n", as_printed(b.payload_size), as_printed(b.unpacked_size));
}
void lz_line(ProgressSink& p, const CodecBlock& b) {
  p.print("Decoding LZ block %d->%d\n", as_printed(b.payload_size), as_printed(b.unpacked_size));
}
void bwt_line(ProgressSink& p, const CodecBlock& b) {
  p.print("Decoding BWT block %d->%d\n", as_printed(b.payload_size), as_printed(b.unpacked_size));
}

// In CodecKind order.
const CodecTableEntry table[codec_kinds] = {
    {decode_audio, audio_line, true, audio_other_block, nullptr},
    {decode_cm, cm_line, false, nullptr, cm_method_record},
    {decode_lz, lz_line, false, nullptr, nullptr},
    {decode_bwt, bwt_line, false, nullptr, nullptr},
};

}  // namespace

const CodecTableEntry& codec_entry(CodecKind kind) { return table[static_cast<uint8_t>(kind)]; }

}  // namespace px
