// Whole archives with audio blocks: PCM of every layout encoded by the
// test-side encoder and decoded by the program's decode path, over several
// blocks, with and without resets, with non-audio blocks between them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/audio/audio_decoder.h"
#include "modelling/counter_tables.h"
#include "modelling/stretch_squash.h"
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
// blocks differ in signal and size (one whole frame, a frame and a bit,
// one short frame).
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
            test::make_pcm(Signal::noise, 30000 / bytes_per_time, f.channels(), f.width(),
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
        const std::string name = "format " + std::to_string(sf) + " mode " + std::to_string(mode) +
                                 " fast " + std::to_string(fast);
        ASSERT_TRUE(r.ok()) << name << ": " << status_name(r.status) << "\n" << r.stdout_text;
        ASSERT_TRUE(r.output == expected) << name;
      }
    }
  }
}

// Recorded-style PCM (speech, and a plucked chord in 24 bits; see
// fixtures/README) in every frame format, through the whole decode path in
// two blocks of several frames, the second going on from the first. Each
// format takes its samples from the recordings: 16-bit formats the speech,
// 8-bit its top bytes, 24-bit ones the chord (in the stereo formats beside
// the speech moved up 8 bits).
TEST(AudioRoundTrip, RecordedSoundInEveryFormat) {
  auto read_all = [](const char* name) {
    std::ifstream in(std::string(PX_AUDIO_FIXTURES) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const Bytes voice = read_all("speech_s16le_stereo.raw");
  const Bytes chord = read_all("music_s24le_mono.raw");
  ASSERT_EQ(voice.size(), 105840u);
  ASSERT_EQ(chord.size(), 105840u);
  const uint32_t times = static_cast<uint32_t>(voice.size() / 4);  // 26460 stereo sample times
  auto voice_sample = [&](uint32_t i, uint32_t c) {
    return static_cast<int32_t>(
        static_cast<int16_t>(voice[4 * i + 2 * c] | voice[4 * i + 2 * c + 1] << 8));
  };
  auto chord_sample = [&](uint32_t i) {
    const uint32_t j = i % (static_cast<uint32_t>(chord.size()) / 3);
    const uint32_t u =
        chord[3 * j] | chord[3 * j + 1] << 8 | static_cast<uint32_t>(chord[3 * j + 2]) << 16;
    return static_cast<int32_t>(u << 8) >> 8;
  };
  for (uint32_t sf = 0; sf < 5; ++sf) {
    for (uint32_t mode = 0; mode < 3; ++mode) {
      for (uint32_t fast = 0; fast < 2; ++fast) {
        const Format f{sf, mode, fast};
        Bytes pcm;
        for (uint32_t i = 0; i < times; ++i) {
          for (uint32_t c = 0; c < f.channels(); ++c) {
            int32_t x = f.width() == 1   ? voice_sample(i, c) >> 8
                        : f.width() == 2 ? voice_sample(i, c)
                        : c == 0         ? chord_sample(i)
                                         : voice_sample(i, 1) * 256;
            for (uint32_t k = 0; k < f.width(); ++k) {
              const uint32_t byte = f.little_endian() ? k : f.width() - 1 - k;
              pcm.push_back(static_cast<uint8_t>(static_cast<uint32_t>(x) >> (8 * byte)));
            }
          }
        }
        const size_t half = pcm.size() / 2 + 7;  // blocks that end inside a sample time
        const Bytes blocks[2] = {Bytes(pcm.begin(), pcm.begin() + static_cast<ptrdiff_t>(half)),
                                 Bytes(pcm.begin() + static_cast<ptrdiff_t>(half), pcm.end())};
        AudioEncoder enc;
        test::ArchiveWriter w;
        w.signature().method(0);
        for (const Bytes& b : blocks) {
          test::BlockFields s;
          s.codec = 2;
          s.payload = enc.encode_block(b, AudioFrameChoice::all_on(f.code(), 4, 2, 1, 10, 11));
          s.unpacked_size = static_cast<uint32_t>(b.size());
          w.block(s, false);
        }
        const RunResult r = decode_archive(w.bytes().data(), w.size(), small_buffers());
        const std::string name = "format " + std::to_string(sf) + " mode " + std::to_string(mode) +
                                 " fast " + std::to_string(fast);
        ASSERT_TRUE(r.ok()) << name << ": " << status_name(r.status) << "\n" << r.stdout_text;
        ASSERT_TRUE(r.output == pcm) << name;
      }
    }
  }
}

// Which blocks carry state over: an audio block with reset flag 0 goes on
// from the previous audio block, unless any other block lies between them;
// the flag or a non-audio block starts it afresh. The encoder resets where
// the decoder must, so any other behaviour decodes wrong bytes.
TEST(AudioRoundTrip, ResetsAndNonAudioBlocksBetween) {
  const Bytes a = test::make_pcm(Signal::tone, 30000, 2, 2, true, 11);
  const Bytes b = test::make_pcm(Signal::chirp, 20000, 2, 2, true, 12);
  const Bytes c = test::make_pcm(Signal::silence_bursts, 25000, 2, 2, true, 13);
  Bytes text;
  for (int i = 0; i < 3000; ++i) text.push_back(static_cast<uint8_t>("audio and text "[i % 15]));
  Bytes history(64 + text.size());
  std::copy(text.begin(), text.end(), history.begin() + 64);
  auto lz_model = std::make_unique<LzModel>();
  lz_model->init();
  test::LzGreedyParser parser(history.data() + 64);
  const auto lz_payload =
      test::encode_lz_block(*lz_model, parser, history.data() + 64,
                            static_cast<uint32_t>(text.size()), history.data() + 64);
  ASSERT_TRUE(lz_payload);

  struct Step {
    enum { audio, audio_reset, lz } kind;
    const Bytes* pcm;
  };
  const std::vector<std::vector<Step>> sequences = {
      {{Step::audio, &a}, {Step::audio, &b}, {Step::audio, &c}},
      {{Step::audio, &a}, {Step::audio_reset, &b}, {Step::audio, &c}},
      {{Step::audio, &a}, {Step::lz, &text}, {Step::audio, &b}, {Step::audio, &c}},
      {{Step::lz, &text}, {Step::audio_reset, &a}, {Step::lz, &text}},
  };
  for (size_t q = 0; q < sequences.size(); ++q) {
    AudioEncoder enc;
    test::ArchiveWriter w;
    w.signature().method(1);
    Bytes expected;
    bool lz_done = false;
    for (const Step& st : sequences[q]) {
      test::BlockFields s;
      if (st.kind == Step::lz) {
        if (lz_done) continue;  // one LZ block: the encoder's model has seen one
        lz_done = true;
        s.codec = 1;
        s.payload = *lz_payload;
        s.unpacked_size = static_cast<uint32_t>(text.size());
        enc.reset();
      } else {
        s.codec = 2;
        s.audio_reset = st.kind == Step::audio_reset ? 7 : 0;
        if (s.audio_reset) enc.reset();
        s.payload = enc.encode_block(*st.pcm, AudioFrameChoice::all_on(2 + 6 * 2));
        s.unpacked_size = static_cast<uint32_t>(st.pcm->size());
      }
      w.block(s, false);
      expected.insert(expected.end(), st.pcm->begin(), st.pcm->end());
    }
    const RunResult r = decode_archive(w.bytes().data(), w.size(), small_buffers());
    ASSERT_TRUE(r.ok()) << q << ": " << status_name(r.status) << "\n" << r.stdout_text;
    EXPECT_TRUE(r.output == expected) << q;
  }

  // Without the reset the encoder's state is wrong for the block after the
  // LZ block: the decoder must have reset.
  AudioEncoder enc;
  const Bytes first = enc.encode_block(a, AudioFrameChoice::all_on(2 + 6 * 2));
  const Bytes stale = enc.encode_block(b, AudioFrameChoice::all_on(2 + 6 * 2));
  test::ArchiveWriter w;
  w.signature().method(1);
  test::BlockFields s;
  s.codec = 2;
  s.payload = first;
  s.unpacked_size = static_cast<uint32_t>(a.size());
  w.block(s, false);
  test::BlockFields l;
  l.codec = 1;
  l.payload = *lz_payload;
  l.unpacked_size = static_cast<uint32_t>(text.size());
  w.block(l, false);
  s.payload = stale;
  s.unpacked_size = static_cast<uint32_t>(b.size());
  w.block(s, false);
  const RunResult r = decode_archive(w.bytes().data(), w.size(), small_buffers());
  EXPECT_FALSE(r.ok() &&
               Bytes(r.output.end() - static_cast<ptrdiff_t>(b.size()), r.output.end()) == b);
}

// The same payloads decode to the same bytes on every kernel this machine
// has, with its assembly and with the C form of its assembly steps, frame by
// frame through whole blocks with the filters at their extremes (full-scale
// noise and square waves).
TEST(AudioRoundTrip, EveryKernelDecodesTheSameBytes) {
  const std::vector<Kernels> kernels = test::kernel_forms();
  for (Signal sig : {Signal::extremes, Signal::noise, Signal::tone}) {
    for (uint8_t code : {uint8_t{2 + 6 * 2}, uint8_t{4 + 6 * 1}, uint8_t{0 + 6 * 4}}) {
      const Bytes pcm = test::make_pcm(sig, 50000, code / 2 % 3 ? 2 : 1, code / 6 == 4 ? 3 : 2,
                                       code / 6 % 2 == 0, 21);
      AudioEncoder enc;
      uint32_t frame = 0;
      const Bytes payload = enc.encode_block(pcm, [&](uint32_t) {
        // Shifts vary by frame, every third frame switches stage 1 off, and
        // every fourth switches stage 2 off for channel 1 only (the vector
        // kernels then run the 8-tap stages one by one).
        AudioFrameChoice c = AudioFrameChoice::all_on(code, static_cast<uint8_t>(frame % 8),
                                                      static_cast<uint8_t>((frame + 3) % 8));
        c.stage_on[1][0] = c.stage_on[1][1] = frame % 3 != 2;
        if (frame % 4 == 1) c.stage_on[2][1] = false;
        ++frame;
        return c;
      });
      Bytes first;
      for (const Kernels k : kernels) {
        auto d = create_audio_decoder();
        const test::AudioBlockRun r = test::decode_audio_to_memory(
            *d, ByteView(payload.data(), payload.size()), static_cast<uint32_t>(payload.size()),
            static_cast<uint32_t>(pcm.size()), k);
        ASSERT_EQ(r.status, Status::ok);
        const Bytes& out = r.out;
        EXPECT_TRUE(out == pcm) << test::form_name(k);
        if (first.empty()) first = out;
        EXPECT_TRUE(out == first) << test::form_name(k);
      }
    }
  }
}

// Damaged audio blocks end cleanly through the whole decode path: a block
// either decodes (a flipped bit may still give a valid stream, and bits
// missing at the payload's end read as 0) or the run fails with "error!" and
// no output. An empty payload always fails.
TEST(AudioRoundTrip, DamagedBlocksFailCleanly) {
  const Bytes pcm = test::make_pcm(Signal::chirp, 40000, 2, 2, true, 31);
  AudioEncoder enc;
  const Bytes payload = enc.encode_block(pcm, AudioFrameChoice::all_on(2 + 6 * 2));
  auto run_with = [&](const Bytes& p) {
    test::ArchiveWriter w;
    w.signature().method(0);
    test::BlockFields s;
    s.codec = 2;
    s.payload = p;
    s.unpacked_size = static_cast<uint32_t>(pcm.size());
    w.block(s, false);
    return decode_archive(w.bytes().data(), w.size(), small_buffers());
  };
  test::Rng rng(8);
  for (int t = 0; t < 40; ++t) {
    Bytes p = payload;
    const bool cut = t % 2 == 0;
    if (cut)
      p.resize(t == 0 ? 0 : rng() % (p.size() - 1));
    else
      for (int k = 0; k < 3; ++k) p[rng() % p.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    const RunResult r = run_with(p);
    if (p.empty()) {
      EXPECT_FALSE(r.ok());
    }
    if (!r.ok()) {
      EXPECT_EQ(r.exit_status(), 1) << t;
      EXPECT_TRUE(r.output.empty()) << t;
      EXPECT_EQ(r.stdout_text, "Decoding audio block 160000 (0)\nerror!\n") << t;
    }
  }
}

}  // namespace
}  // namespace px
