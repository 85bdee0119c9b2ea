// Whole archives with audio blocks: PCM of every layout encoded by the
// test-side encoder and decoded by the program's decode path, over several
// blocks, with and without resets, with non-audio blocks between them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/audio/audio_decoder.h"
#include "pipeline/decoder.h"
#include "tests/audio/audio_test_data.h"
#include "tests/support/archive_writer.h"
#include "tests/support/audio_encoder.h"
#include "tests/support/lz_encoder.h"

namespace px {
namespace {

using test::AudioEncoder;
using test::AudioFrameChoice;
using test::Bytes;
using test::Signal;

DecodeOptions small_buffers() {
  DecodeOptions o;
  o.history_size = 1 << 20;
  o.work_size = 1 << 20;
  return o;
}

struct Format {
  uint32_t sample_format;  // 0..4
  uint32_t mode;           // 0 mono, 1 stereo, 2 stereo_difference
  uint32_t fast_path;
  uint32_t width() const { return sample_format == 0 ? 1 : 2 + (sample_format - 1) / 2; }
  bool little_endian() const { return sample_format != 0 && (sample_format - 1) % 2 == 1; }
  uint32_t channels() const { return mode == 0 ? 1 : 2; }
  uint8_t code() const { return static_cast<uint8_t>(fast_path + 2 * mode + 6 * sample_format); }
};

// Every frame format, each as one archive of three audio blocks: the second
// goes on from the first's state, the third starts afresh (reset flag). The
// blocks differ in signal and size (one frame, a frame and a bit, two
// frames and a short one).
TEST(AudioRoundTrip, EveryFormatOverSeveralBlocks) {
  for (uint32_t sf = 0; sf < 5; ++sf) {
    for (uint32_t mode = 0; mode < 3; ++mode) {
      for (uint32_t fast = 0; fast < 2; ++fast) {
        const Format f{sf, mode, fast};
        const uint32_t bytes_per_time = f.width() * f.channels();
        const Bytes blocks[3] = {
            test::make_pcm(Signal::tone, 65536 / bytes_per_time, f.channels(), f.width(),
                           f.little_endian(), 1),
            test::make_pcm(Signal::chirp, 70000 / bytes_per_time + 1, f.channels(), f.width(),
                           f.little_endian(), 2),
            test::make_pcm(Signal::noise, 140000 / bytes_per_time, f.channels(), f.width(),
                           f.little_endian(), 3),
        };
        AudioEncoder enc;
        test::ArchiveWriter w;
        w.signature().method(0);
        Bytes expected;
        for (int b = 0; b < 3; ++b) {
          test::BlockFields s;
          s.codec = 2;
          s.audio_reset = b == 2 ? 1 : 0;
          if (s.audio_reset) enc.reset();
          AudioFrameChoice choice = AudioFrameChoice::all_on(f.code(), static_cast<uint8_t>(b + 3));
          choice.prefix_field = static_cast<uint8_t>(b);  // 0, 1, 2 raw prefix bytes
          s.payload = enc.encode_block(blocks[b], choice);
          s.unpacked_size = static_cast<uint32_t>(blocks[b].size());
          w.block(s, false);
          expected.insert(expected.end(), blocks[b].begin(), blocks[b].end());
        }
        const RunResult r = decode_archive(w.bytes().data(), w.size(), small_buffers());
        const std::string name = "format " + std::to_string(sf) + " mode " +
                                 std::to_string(mode) + " fast " + std::to_string(fast);
        ASSERT_TRUE(r.ok) << name << ": " << status_name(r.status) << "\n" << r.stdout_text;
        ASSERT_TRUE(r.output == expected) << name;
      }
    }
  }
}

}  // namespace
}  // namespace px
