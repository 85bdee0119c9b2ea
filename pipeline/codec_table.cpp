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
// The line of a codec whose blocks have a payload and an unpacked size.
template <const char* name>
void packed_line(ProgressSink& p, const CodecBlock& b) {
  p.print("Decoding %s block %d->%d\n", name, as_printed(b.payload_size),
          as_printed(b.unpacked_size));
}
constexpr char cm_name[] = "CM";
constexpr char lz_name[] = "LZ";
constexpr char bwt_name[] = "BWT";

// In CodecKind order.
const CodecRow table[codec_kinds] = {
    {decode_audio, audio_line, true, audio_other_block, nullptr},
    {decode_cm, packed_line<cm_name>, false, nullptr, cm_method_record},
    {decode_lz, packed_line<lz_name>, false, nullptr, nullptr},
    {decode_bwt, packed_line<bwt_name>, false, nullptr, nullptr},
};

}  // namespace

const CodecRow& codec_row(CodecKind kind) { return table[static_cast<uint8_t>(kind)]; }

}  // namespace px
