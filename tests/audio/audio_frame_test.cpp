// Frames and the block driver: header fields, sizes, PCM byte layouts, the
// failure cases, the frame-end rule, and how a block is cut into frames.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codecs/audio/audio_decoder.h"
#include "codecs/audio/audio_frame.h"
#include "codecs/audio/pcm_output.h"
#include "tests/audio/audio_test_data.h"
#include "tests/support/audio_encoder.h"

namespace px {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(AudioFrame, HeaderFields) {
  struct Case {
    uint8_t h;
    AudioFrameHeader fields;
  };
  const Case cases[] = {
      {0, {0, 0, 0, 0}},   {1, {1, 0, 0, 0}},   {2, {0, 1, 0, 0}},   {4, {0, 2, 0, 0}},
      {6, {0, 0, 1, 0}},   {29, {1, 2, 4, 0}},  {30, {0, 0, 0, 1}},  {179, {1, 2, 4, 5}},
      {180, {0, 0, 0, 6}}, {209, {1, 2, 4, 6}}, {240, {0, 0, 0, 8}}, {255, {1, 1, 2, 8}},
  };
  for (const Case& c : cases) {
    const AudioFrameHeader f = split_frame_header(c.h);
    EXPECT_EQ(f.fast_path, c.fields.fast_path) << int{c.h};
    EXPECT_EQ(f.channel_mode, c.fields.channel_mode) << int{c.h};
    EXPECT_EQ(f.sample_format, c.fields.sample_format) << int{c.h};
    EXPECT_EQ(f.prefix_field, c.fields.prefix_field) << int{c.h};
  }
  struct Width {
    uint8_t format, bytes, little_endian;
  };
  for (const Width w :
       {Width{0, 1, 0}, Width{1, 2, 0}, Width{2, 2, 1}, Width{3, 3, 0}, Width{4, 3, 1}}) {
    const AudioFrameFormat f = frame_format_of({0, 0, w.format, 0});
    EXPECT_EQ(f.sample_bytes, w.bytes);
    EXPECT_EQ(f.little_endian, w.little_endian);
  }
}

TEST(AudioFrame, Sizes) {
  struct Case {
    uint32_t m, w;
    bool stereo;
    uint32_t values, per_channel, tail;
  };
  for (const Case c :
       {Case{6, 2, true, 2, 1, 2}, Case{7, 3, false, 2, 2, 1}, Case{1, 2, false, 0, 0, 1},
        Case{65536, 3, true, 21844, 10922, 4}, Case{65536, 1, false, 65536, 65536, 0},
        Case{0, 1, true, 0, 0, 0}, Case{5, 2, true, 2, 1, 1}}) {
    const AudioFrameSizes s = frame_sizes(c.m, c.w, c.stereo);
    EXPECT_EQ(s.values, c.values) << c.m << " " << c.w;
    EXPECT_EQ(s.per_channel, c.per_channel) << c.m << " " << c.w;
    EXPECT_EQ(s.tail, c.tail) << c.m << " " << c.w;
  }
}

TEST(PcmOutput, ByteLayouts) {
  struct Case {
    const char* name;
    AudioFrameFormat format;
    std::vector<int32_t> values;  // channel 0's, then channel 1's
    Bytes bytes;
  };
  const Case cases[] = {
      {"mono 16 BE", {0, 0, 2, mono}, {1, 1}, {0x00, 0x01, 0x00, 0x02}},
      {"mono 16 LE", {0, 1, 2, mono}, {1, 1}, {0x01, 0x00, 0x02, 0x00}},
      {"mono 24 LE", {0, 1, 3, mono}, {-2}, {0xFE, 0xFF, 0xFF}},
      {"mono 24 BE", {0, 0, 3, mono}, {0x123456, 0x010101}, {0x12, 0x34, 0x56, 0x13, 0x35, 0x57}},
      {"8-bit", {0, 0, 1, mono}, {200, 100}, {0xC8, 0x2C}},
      {"stereo 8", {0, 0, 1, stereo}, {1, 2, 10, 20}, {1, 10, 3, 30}},
      {"difference", {0, 1, 2, stereo_difference}, {-1, 0}, {0x00, 0x00, 0x01, 0x00}},
      {"difference fast", {1, 1, 2, stereo_difference}, {-1, 0}, {0x00, 0x00, 0x01, 0x00}},
      {"difference 24 BE",
       {0, 0, 3, stereo_difference},
       {5, 2},
       {0x00, 0x00, 0x05, 0x00, 0x00, 0x00}},
      {"nothing", {0, 0, 2, stereo}, {}, {}},
  };
  for (const Case& c : cases) {
    Bytes out(c.bytes.size() + 1, 0xEE);
    write_pcm_frame(out.data(),
                    static_cast<uint32_t>(c.values.size() / (c.format.channel_mode ? 2 : 1)),
                    c.values.data(), c.format);
    EXPECT_EQ(Bytes(out.begin(), out.end() - 1), c.bytes) << c.name;
    EXPECT_EQ(out.back(), 0xEE) << c.name;
  }
}

TEST(PcmOutput, FastPathGivesTheSameBytes) {
  test::Rng rng(3);
  const uint32_t n = 999;
  std::vector<int32_t> v(2 * n);
  for (int32_t& x : v) x = static_cast<int32_t>(rng());
  for (uint8_t mode : {uint8_t{stereo}, uint8_t{stereo_difference}}) {
    Bytes plain(4 * n), fast(4 * n);
    write_pcm_frame(plain.data(), n, v.data(), {0, 1, 2, mode});
    write_pcm_frame(fast.data(), n, v.data(), {1, 1, 2, mode});
    EXPECT_EQ(plain, fast);
  }
}

class AudioFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    decoder = create_audio_decoder();
    ASSERT_TRUE(decoder);
  }
  // The frame's status, and on ok the input bytes it used in `used`.
  Status frame(const Bytes& in, Bytes& out, uint32_t& used) {
    return decode_audio_frame(*decoder, in.data(), static_cast<uint32_t>(in.size()), out.data(),
                              static_cast<uint32_t>(out.size()), test::fastest_kernels(), used);
  }
  // The input bytes a frame that must decode used.
  uint32_t frame_used(const Bytes& in, Bytes& out) {
    uint32_t used = 0;
    EXPECT_EQ(frame(in, out, used), Status::ok);
    return used;
  }
  std::unique_ptr<AudioDecoder> decoder;
};

TEST_F(AudioFrames, Failures) {
  struct Case {
    const char* name;
    Bytes in;
    uint32_t size;
    Status why;
  };
  // Header 0: mono 8-bit, no prefix; 30 x k: prefix field k.
  const Status truncated = Status::truncated, corrupt = Status::corrupt;
  const Case cases[] = {
      {"no input", {}, 4, truncated},
      {"escape byte missing", {180}, 4, truncated},
      {"escape byte missing (209)", {209}, 300, truncated},
      {"prefix longer than the frame", {90, 1, 2, 3}, 2, corrupt},
      {"escape prefix longer than the frame", {180, 0, 1, 2, 3, 4, 5, 6}, 5, corrupt},
      {"input ends in the prefix", {120, 1, 2, 3}, 8, truncated},
      {"input ends in the tail", {2 + 6 * 2, 1, 2}, 3, truncated},  // stereo 16-bit, 3 tail bytes
      {"no code stream count", {0, 0}, 1, truncated},
      {"code stream longer than the input", {0, 5, 0, 1, 2, 3, 4}, 1, truncated},
      {"second channel's stream missing", {2, 0, 0}, 2, truncated},
  };
  for (const Case& c : cases) {
    Bytes out(c.size);
    uint32_t used = 0;
    EXPECT_EQ(frame(c.in, out, used), c.why) << c.name;
  }
}

TEST_F(AudioFrames, PrefixLengths) {
  // Escape 0: 6 prefix bytes; escape 255: 261. Frames of exactly the prefix
  // (no samples) use header, escape, prefix and a switches byte.
  for (uint32_t escape : {0u, 255u}) {
    const uint32_t p = escape + 6;
    Bytes in = {180, static_cast<uint8_t>(escape)};
    for (uint32_t i = 0; i < p; ++i) in.push_back(static_cast<uint8_t>(i * 7));
    in.push_back(0x00);  // three switch bits 0
    in.push_back(0x99);  // the next frame's byte
    Bytes out(p);
    EXPECT_EQ(frame_used(in, out), p + 3);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin() + 2));
  }
}

// The frame ends where the bits delivered end, rounded up to a byte; a word
// load that starts at the payload's end delivers nothing.
TEST_F(AudioFrames, FrameEndRule) {
  // Stereo 16-bit LE with f = 3: no samples, 3 tail bytes; the bit stream is
  // the cross switch 1 with 4 + 4 bits and six stage switches 1 with 3 bits:
  // 33 bits.
  test::BitWriter w;
  w.write_bits(1, 1);
  w.write_bits(0xAB, 8);
  for (int i = 0; i < 6; ++i) w.write_bits(0x9, 4);
  const Bytes bits = w.finish(false);  // 5 bytes
  ASSERT_EQ(bits.size(), 5u);
  const Bytes head = {14, 0xA1, 0xA2, 0xA3};
  struct Case {
    const char* name;
    size_t bit_bytes, extra;
    uint32_t used;
  };
  for (const Case c :
       {Case{"whole stream, more after", 5, 20, 9}, Case{"ends at the payload's end", 5, 0, 9},
        Case{"cut at a word boundary", 4, 0, 5}, Case{"cut inside a word", 2, 0, 6},
        Case{"no bit stream at all", 0, 0, 4}}) {
    Bytes in = head;
    in.insert(in.end(), bits.begin(), bits.begin() + static_cast<ptrdiff_t>(c.bit_bytes));
    in.insert(in.end(), c.extra, 0x77);
    Bytes out(3);
    EXPECT_EQ(frame_used(in, out), c.used) << c.name;
    EXPECT_EQ(out, Bytes({0xA1, 0xA2, 0xA3})) << c.name;
    if (c.bit_bytes == 5) {
      EXPECT_EQ(decoder->stereo_filters.channels[0].shift, 16 + 0xA);
      EXPECT_EQ(decoder->stereo_filters.channels[1].shift, 16 + 0xB);
      EXPECT_EQ(decoder->stage_filters[5].shift, 8 + 1);
    }
  }
}

// A frame with every switch 0 resets its filters and hands the residuals to
// the writer unchanged, which integrates them.
TEST_F(AudioFrames, AllSwitchesOffPassesResidualsToTheWriter) {
  test::AudioEncoder enc;
  const Bytes pcm = {5, 7, 250, 0, 1, 1, 128, 127};
  test::AudioFrameChoice off;  // mono 8-bit, every switch 0
  const Bytes in = enc.encode_frame(off, pcm.data(), 8);
  decoder->stage_filters[0].coefficients[3] = 99;  // reset by the frame
  Bytes out(8);
  ASSERT_EQ(frame_used(in, out), in.size());
  EXPECT_EQ(out, pcm);
  EXPECT_EQ(decoder->stage_filters[0].coefficients[3], 0);
}

// Blocks are cut into frames of 65536 output bytes; each frame starts where
// the previous one's input ended.
TEST(AudioBlock, FrameSplits) {
  for (uint32_t size : {0u, 1u, 65536u, 65537u, 131072u, 131073u}) {
    const Bytes pcm = test::make_pcm(test::Signal::tone, size / 2, 1, 2, true, size);
    Bytes all = pcm;
    all.resize(size, 0x42);  // an odd size: the last frame's tail byte
    test::AudioEncoder enc;
    std::vector<Bytes> frames;
    for (uint32_t at = 0; at < size; at += 65536) {
      const uint32_t f = std::min(size - at, 65536u);
      test::AudioFrameChoice c = test::AudioFrameChoice::all_on(2 * 0 + 6 * 2);
      c.prefix_field = static_cast<uint8_t>(std::min<size_t>(frames.size() % 3, f));
      frames.push_back(enc.encode_frame(c, all.data() + at, f));
    }
    EXPECT_EQ(frames.size(), (size + 65535) / 65536);
    Bytes payload;
    for (const Bytes& f : frames) payload.insert(payload.end(), f.begin(), f.end());
    auto decode = [&](const Bytes& p) {
      auto d = create_audio_decoder();
      test::AudioBlockRun r = test::decode_audio_to_memory(*d, ByteView(p.data(), p.size()),
                                                           static_cast<uint32_t>(p.size()), size,
                                                           test::fastest_kernels());
      return std::make_pair(r.status, std::move(r.out));
    };
    auto [s, out] = decode(payload);
    ASSERT_EQ(s, Status::ok) << size;
    EXPECT_EQ(out, all) << size;
    // Bytes after the last frame are ignored.
    Bytes longer = payload;
    longer.insert(longer.end(), {1, 2, 3, 4, 5});
    EXPECT_EQ(decode(longer).first, Status::ok) << size;
    EXPECT_EQ(decode(longer).second, all) << size;
    // A payload that ends where the last frame would start fails.
    if (!frames.empty()) {
      Bytes cut(payload.begin(), payload.end() - static_cast<ptrdiff_t>(frames.back().size()));
      EXPECT_NE(decode(cut).first, Status::ok) << size;
    }
  }
  // Size 0 succeeds on an empty payload without reading it.
  auto d = create_audio_decoder();
  EXPECT_EQ(test::decode_audio_to_memory(*d, ByteView(), 0, 0, test::fastest_kernels()).status,
            Status::ok);
}

// A stated payload longer than the bytes present reads the rest as 0, as if
// the zeros were there.
TEST(AudioBlock, MissingPayloadBytesReadAsZero) {
  test::AudioEncoder enc;
  const Bytes pcm = test::make_pcm(test::Signal::chirp, 40000, 2, 2, false, 9);
  Bytes payload = enc.encode_block(pcm, test::AudioFrameChoice::all_on(2 + 6 * 1));
  for (size_t cut : {payload.size() - 1, payload.size() - 7, payload.size() / 2}) {
    Bytes padded(payload.begin(), payload.begin() + static_cast<ptrdiff_t>(cut));
    padded.resize(payload.size() + 1000, 0);
    auto a = create_audio_decoder(), b = create_audio_decoder();
    const auto ra = test::decode_audio_to_memory(
        *a, ByteView(padded.data(), padded.size()), static_cast<uint32_t>(padded.size()),
        static_cast<uint32_t>(pcm.size()), test::fastest_kernels());
    const auto rb = test::decode_audio_to_memory(
        *b, ByteView(padded.data(), cut), static_cast<uint32_t>(padded.size()),
        static_cast<uint32_t>(pcm.size()), test::fastest_kernels());
    EXPECT_EQ(ra.status, rb.status) << cut;
    EXPECT_EQ(ra.out, rb.out) << cut;
  }
}

}  // namespace
}  // namespace px
