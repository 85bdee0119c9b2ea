// Residual codes: the magnitude table, the code-stream framing, the zero-run
// structure (checked with a scripted coder that counts decisions), round
// trips of code arrays through the test-side binary encoder, and every fast
// form (each vector level, with its assembly and with its C form) against
// the plain reference form.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/audio/residual_codes.h"
#include "codecs/audio/residual_codes_reference.h"
#include "modelling/stretch_squash.h"
#include "tests/audio/audio_test_data.h"
#include "tests/support/audio_encoder.h"
#include "tests/support/bit_writer.h"
#include "tests/support/test_rng.h"

namespace px {
namespace {

class AudioCodes : public ::testing::Test {
 protected:
  void SetUp() override { model.reset(); }
  ResidualCodeModel model;
};

TEST_F(AudioCodes, InitialModel) {
  const uint16_t row[9] = {0, 128, 1008, 7232, 32752, 58272, 64512, 65392, 65535};
  for (uint32_t node = 1; node < 64; ++node)
    for (uint32_t k = 0; k < 9; ++k) ASSERT_EQ(model.node_apm[node * 9 + k], row[k]) << node;
  EXPECT_EQ(model.node_probs[1], 32768);
  EXPECT_EQ(model.run_probs[31], 32768);
}

// Every row of the magnitude table at both ends of its extra bits, and the
// worked residuals.
TEST_F(AudioCodes, MagnitudeTable) {
  struct Row {
    uint32_t first, last, extra_bits;
    uint64_t step, base;  // magnitude = step x (code - first) + base + x + 1
  };
  const Row rows[] = {
      {9, 12, 1, 2, 8},      {13, 16, 2, 4, 16},     {17, 20, 3, 8, 32},
      {21, 24, 4, 16, 64},   {25, 28, 5, 32, 128},   {29, 32, 6, 64, 256},
      {33, 36, 7, 128, 512}, {37, 40, 8, 256, 1024}, {41, 44, 10, 1024, 2048},
      {45, 45, 12, 0, 4096},
  };
  struct Coded {
    uint32_t code, extra_bits, x, sign;
    int64_t expect;
  };
  std::vector<Coded> cases = {{1, 0, 0, 1, -1},
                              {8, 0, 0, 0, 8},
                              {9, 1, 1, 0, 10},
                              {45, 12, 0, 0, 4097},
                              {63, 30, (1u << 30) - 1, 0, INT32_MIN},
                              {63, 30, (1u << 30) - 1, 1, INT32_MIN}};
  for (uint32_t code = 1; code <= 8; ++code) cases.push_back({code, 0, 0, 1, -int64_t{code}});
  for (const Row& r : rows)
    for (uint32_t code = r.first; code <= r.last; ++code)
      for (uint32_t x : {0u, (1u << r.extra_bits) - 1})
        cases.push_back({code, r.extra_bits, x, 0,
                         static_cast<int64_t>(r.step * (code - r.first) + r.base + x + 1)});
  for (uint32_t code = 46; code <= 63; ++code)
    for (uint32_t x : {0u, (1u << (code - 33)) - 1})
      cases.push_back(
          {code, code - 33, x, 1, -static_cast<int64_t>((uint64_t{1} << (code - 33)) + x + 1)});

  test::BitWriter w;
  std::vector<uint8_t> codes;
  for (const Coded& c : cases) {
    if (c.extra_bits) w.write_bits(c.x, c.extra_bits);
    w.write_bits(c.sign, 1);
    codes.push_back(static_cast<uint8_t>(c.code));
    codes.push_back(0);  // reads no bits
  }
  w.write_bits(0x5, 3);  // what follows the last residual
  const std::vector<uint8_t> bytes = w.finish();
  for (const Kernels k : test::kernel_forms()) {
    BitReader bits;
    bits.init(bytes.data(), bytes.size());
    std::vector<int32_t> residuals(codes.size());
    decode_residuals(residuals.data(), static_cast<uint32_t>(codes.size()), codes.data(), bits, k);
    for (size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(residuals[2 * i], static_cast<int32_t>(cases[i].expect))
          << "code " << cases[i].code << " x " << cases[i].x << " " << test::form_name(k);
      EXPECT_EQ(residuals[2 * i + 1], 0);
    }
    EXPECT_EQ(bits.read_bits(3), 5u) << test::form_name(k);
  }
}

// The framing is the same in every form.
TEST_F(AudioCodes, StreamFraming) {
  for (const Kernels k : test::kernel_forms()) {
    const std::string form = test::form_name(k);
    uint8_t codes[16];
    uint32_t used = 99;
    model.reset();
    const ResidualCodeModel before = model;
    const uint8_t buf[6] = {3, 0, 1, 2, 3, 0xAA};
    // Count 0 reads nothing.
    EXPECT_EQ(decode_residual_codes(&model, 1, buf, buf, codes, 0, k, used), Status::ok) << form;
    EXPECT_EQ(used, 0u) << form;
    // Too short for the count, or a byte count over what follows: refused,
    // nothing changed.
    EXPECT_EQ(decode_residual_codes(&model, 1, buf, buf + 1, codes, 4, k, used), Status::truncated)
        << form;
    EXPECT_EQ(decode_residual_codes(&model, 1, buf, buf + 4, codes, 4, k, used), Status::truncated)
        << form;
    EXPECT_EQ(std::memcmp(&model, &before, sizeof model), 0) << form;
    // A byte count equal to the bytes after it is accepted.
    EXPECT_EQ(decode_residual_codes(&model, 1, buf, buf + 5, codes, 4, k, used), Status::ok)
        << form;
    EXPECT_EQ(used, 5u) << form;
    // Byte count 0: the code register is 0, so every decision is a 1 and
    // every code is 0.
    model.reset();
    const uint8_t empty[2] = {0, 0};
    std::memset(codes, 9, sizeof codes);
    EXPECT_EQ(decode_residual_codes(&model, 1, empty, empty + 2, codes, 16, k, used), Status::ok)
        << form;
    EXPECT_EQ(used, 2u) << form;
    for (uint8_t c : codes) EXPECT_EQ(c, 0) << form;
  }
}

// A decoder-side coder that hands out scripted bits and counts the calls.
struct ScriptedCoder {
  static constexpr bool is_decoder = true;
  std::vector<uint32_t> script;
  size_t at = 0;
  std::vector<uint32_t> probs;
  uint32_t code_bit(uint32_t p, uint32_t) {
    probs.push_back(p);
    return at < script.size() ? script[at++] : 0;
  }
};

std::vector<uint32_t> code_decisions(uint32_t code) {
  std::vector<uint32_t> d;
  for (int b = 5; b >= 0; --b) d.push_back(((63 - code) >> b) & 1u);  // the inverted bits
  return d;
}

TEST_F(AudioCodes, ZeroRuns) {
  struct Case {
    const char* name;
    uint32_t count;
    std::vector<std::vector<uint32_t>> parts;  // codes as decisions, or run bits
    size_t decisions;
    std::vector<uint8_t> codes;
  };
  const auto z = code_decisions(0);
  const auto one = code_decisions(1);
  std::vector<Case> cases = {
      // Seven zeros at the end of the count: no run follows.
      {"seven zeros, count 7", 7, {z, z, z, z, z, z, z}, 42, std::vector<uint8_t>(7, 0)},
      // Six zeros and a non-zero code: no run.
      {"six zeros", 8, {z, z, z, z, z, z, one, z}, 48, {0, 0, 0, 0, 0, 0, 1, 0}},
      // Seven zeros, then bucket 1 (decisions 1, 0) and one bit 1: 3 more.
      {"run of 3", 10, {z, z, z, z, z, z, z, {1, 0}, {1}}, 45, std::vector<uint8_t>(10, 0)},
      // Count 9: B = 3, three unary 1s end the class without a stop
      // decision; 3 bits 111 give 15, cut to the 2 codes due.
      {"run cut", 9, {z, z, z, z, z, z, z, {1, 1, 1}, {1, 1, 1}}, 48, std::vector<uint8_t>(9, 0)},
      // A run of 0, then a zero code runs again at once; a non-zero code
      // ends it.
      {"run after run",
       10,
       {z, z, z, z, z, z, z, {0}, {0}, z, {0}, {1}, one},
       58,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    model.reset();
    ScriptedCoder coder;
    for (const auto& p : c.parts) coder.script.insert(coder.script.end(), p.begin(), p.end());
    std::vector<uint8_t> codes(c.count, 0xEE);
    code_residual_codes(model, coder, codes.data(), c.count);
    EXPECT_EQ(coder.probs.size(), c.decisions) << c.name;
    EXPECT_EQ(codes, c.codes) << c.name;
  }
  // Count 65536: B = 16, so run probabilities 0 to 15 take part.
  model.reset();
  ScriptedCoder coder;
  for (int i = 0; i < 7; ++i) coder.script.insert(coder.script.end(), z.begin(), z.end());
  coder.script.insert(coder.script.end(), 16, 1);
  std::vector<uint8_t> codes(65536, 0xEE);
  code_residual_codes(model, coder, codes.data(), 65536);
  for (uint32_t j = 0; j < 16; ++j) EXPECT_GT(model.run_probs[j], 32768) << j;
  EXPECT_EQ(model.run_probs[16], 32768);
  EXPECT_EQ(coder.probs[42], 32768u >> 4);
  EXPECT_EQ(coder.probs[58], 2048u);  // the first raw bit
}

// Code arrays through the test encoder and back, with the models in step.
TEST_F(AudioCodes, RoundTripThroughTheEncoder) {
  test::Rng rng(5);
  ResidualCodeModel enc_model;
  enc_model.reset();
  for (uint32_t count : {1u, 6u, 7u, 8u, 15u, 16u, 1000u, 65536u}) {
    std::vector<uint8_t> codes(count);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t k = rng() % 10;
      codes[i] = k < 5 ? 0 : static_cast<uint8_t>(k < 9 ? rng() % 20 : rng() % 64);
      if ((i / 100) % 3 == 1) codes[i] = 0;  // long silences
    }
    const std::vector<uint8_t> stream = test::encode_code_stream(enc_model, codes.data(), count);
    std::vector<uint8_t> decoded(count, 0xEE);
    uint32_t used = 0;
    ASSERT_EQ(decode_residual_codes(&model, 1, stream.data(), stream.data() + stream.size(),
                                    decoded.data(), count, Kernels{Kernel::reference}, used),
              Status::ok);
    ASSERT_EQ(used, stream.size());
    ASSERT_EQ(decoded, codes) << count;
    ASSERT_EQ(std::memcmp(&model, &enc_model, sizeof model), 0) << count;
  }
}

// The residual reader of the fast forms against the plain one: the same
// residuals and reader state, from a reader already part-way into a word,
// over streams that run out at every offset within a word (the reads past
// the end give zeros and move the position as the plain reader does).
TEST_F(AudioCodes, FastResidualsMatchThePlainOnes) {
  test::Rng rng(3);
  const std::vector<Kernels> forms = test::kernel_forms();
  for (uint32_t size : {0u, 1u, 3u, 4u, 5u, 6u, 7u, 8u, 61u, 400u, 3001u}) {
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> codes(700);
    for (uint8_t& c : codes)
      c = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng() % 3 == 0 ? rng() % 64 : rng() % 20);
    for (uint32_t lead : {0u, 5u, 32u}) {
      BitReader start;
      start.init(bytes.data(), bytes.size());
      if (lead) start.read_bits(lead);
      BitReader a = start;
      std::vector<int32_t> plain(codes.size());
      decode_residuals(plain.data(), static_cast<uint32_t>(codes.size()), codes.data(), a,
                       Kernels{Kernel::reference});
      for (size_t f = 1; f < forms.size(); ++f) {
        BitReader b = start;
        std::vector<int32_t> fast(codes.size());
        decode_residuals(fast.data(), static_cast<uint32_t>(codes.size()), codes.data(), b,
                         forms[f]);
        const std::string what =
            std::to_string(size) + " " + std::to_string(lead) + " " + test::form_name(forms[f]);
        ASSERT_EQ(plain, fast) << what;
        EXPECT_EQ(a.bits_left, b.bits_left) << what;
        EXPECT_EQ(a.word, b.word) << what;
        EXPECT_EQ(a.cur, b.cur) << what;
      }
    }
  }
}

// One channel's fast loop in every fast form against the plain loop: the
// same codes, results and model after every call, with the models carried
// from call to call. The streams: encoded codes of several shapes (skewed,
// with zero runs, all zero, all 63), a stream that ends early (its last
// decisions read zero bytes), random bytes (the coder's range then narrows
// in ways no encoder makes), an empty stream and framing failures.
TEST_F(AudioCodes, FastLoopMatchesThePlainOne) {
  test::Rng rng(11);
  const std::vector<Kernels> forms = test::kernel_forms();
  ResidualCodeModel enc_model;
  enc_model.reset();
  std::vector<ResidualCodeModel> models(forms.size());
  for (ResidualCodeModel& m : models) m.reset();
  struct Call {
    std::vector<uint8_t> stream;
    uint32_t count;
  };
  std::vector<Call> calls;
  auto encoded = [&](std::vector<uint8_t> codes) {
    const uint32_t count = static_cast<uint32_t>(codes.size());
    calls.push_back({test::encode_code_stream(enc_model, codes.data(), count), count});
  };
  for (uint32_t shape = 0; shape < 4; ++shape) {
    std::vector<uint8_t> codes(20000);
    for (uint32_t i = 0; i < codes.size(); ++i) {
      const uint32_t k = rng() % 16;
      codes[i] = shape == 0   ? static_cast<uint8_t>(10 + k)
                 : shape == 1 ? static_cast<uint8_t>(k < 6 ? 0 : rng() % 64)
                 : shape == 2 ? 0
                              : 63;
      if (shape == 1 && (i / 300) % 4 == 2) codes[i] = 0;
    }
    encoded(codes);
  }
  Call cut = calls[0];
  cut.stream.resize(cut.stream.size() / 2);
  cut.stream[0] = static_cast<uint8_t>(cut.stream.size() - 2);
  cut.stream[1] = static_cast<uint8_t>((cut.stream.size() - 2) >> 8);
  calls.push_back(cut);
  for (uint32_t size : {3u, 64u, 5000u}) {
    Call garbage{std::vector<uint8_t>(size + 2), 30000};
    garbage.stream[0] = static_cast<uint8_t>(size);
    garbage.stream[1] = static_cast<uint8_t>(size >> 8);
    for (uint32_t i = 2; i < size + 2; ++i)
      garbage.stream[i] = static_cast<uint8_t>(i % 7 == 0 ? 0xFF : i % 11 == 0 ? 0 : rng());
    calls.push_back(garbage);
  }
  calls.push_back({{0, 0}, 500});
  calls.push_back({{9, 0, 1, 2}, 10});  // byte count over what follows
  calls.push_back({{1}, 10});           // no room for the count
  calls.push_back(calls[1]);            // once more, from the state garbage left
  for (size_t k = 0; k < calls.size(); ++k) {
    const Call& c = calls[k];
    const uint8_t* begin = c.stream.data();
    std::vector<uint8_t> plain(c.count, 0xEE);
    uint32_t plain_used = 0;
    const Status plain_status = decode_residual_codes(&models[0], 1, begin, begin + c.stream.size(),
                                                      plain.data(), c.count, forms[0], plain_used);
    for (size_t f = 1; f < forms.size(); ++f) {
      const std::string what = "call " + std::to_string(k) + " " + test::form_name(forms[f]);
      std::vector<uint8_t> fast(c.count, 0xEE);
      uint32_t used = 0;
      ASSERT_EQ(decode_residual_codes(&models[f], 1, begin, begin + c.stream.size(), fast.data(),
                                      c.count, forms[f], used),
                plain_status)
          << what;
      if (plain_status == Status::ok) {
        ASSERT_EQ(used, plain_used) << what;
      }
      ASSERT_EQ(plain, fast) << what;
      ASSERT_EQ(std::memcmp(&models[0], &models[f], sizeof models[0]), 0) << what;
    }
  }
}

// Both channels' streams decoded together, interleaved, in every fast form
// (the coder normalised without a branch in assembly or in C, with the
// instructions of each level, and the decision step in assembly or in C),
// against the plain loop run on one channel after the other: the same
// codes, results and both models, with the models carried across calls.
// The pairs differ in shape so that one channel runs out first (a long zero
// run in one channel only), and include garbage, an early end, and framing
// that fails for channel 1 only (channel 0 is then decoded as it is alone)
// or for channel 0.
TEST_F(AudioCodes, PairedLoopMatchesThePlainOneChannelByChannel) {
  test::Rng rng(23);
  const std::vector<Kernels> forms = test::kernel_forms();
  if (forms.size() == 1) GTEST_SKIP() << "no fast form here";
  ResidualCodeModel enc[2], plain[2];
  std::vector<std::array<ResidualCodeModel, 2>> paired(forms.size());
  for (uint32_t c = 0; c < 2; ++c) {
    enc[c].reset();
    plain[c].reset();
    for (auto& m : paired) m[c].reset();
  }
  auto shaped = [&](uint32_t shape, uint32_t count) {
    std::vector<uint8_t> codes(count);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t k = rng() % 16;
      codes[i] = shape == 0   ? static_cast<uint8_t>(k < 3 ? 0 : 5 + k)
                 : shape == 1 ? static_cast<uint8_t>(i < 40 ? 9 : 0)
                 : shape == 2 ? 0
                              : static_cast<uint8_t>(rng() % 64);
    }
    return codes;
  };
  std::vector<std::vector<uint8_t>> inputs;
  std::vector<uint32_t> counts;
  for (uint32_t count : {1u, 7u, 8u, 3000u, 16384u}) {
    for (const auto& [s0, s1] : {std::pair{0u, 3u}, {1u, 0u}, {0u, 1u}, {2u, 3u}, {3u, 2u}}) {
      std::vector<uint8_t> both;
      for (const uint32_t shape : {s0, s1}) {
        const std::vector<uint8_t> codes = shaped(shape, count);
        const uint32_t c = both.empty() ? 0 : 1;
        const std::vector<uint8_t> stream = test::encode_code_stream(enc[c], codes.data(), count);
        both.insert(both.end(), stream.begin(), stream.end());
      }
      inputs.push_back(both);
      counts.push_back(count);
    }
  }
  // Garbage in both, a channel 1 stream cut short (its last decisions read
  // zero bytes), channel 1 not fitting, channel 0 not fitting.
  std::vector<uint8_t> garbage(2 + 700 + 2 + 900);
  for (uint8_t& b : garbage) b = static_cast<uint8_t>(rng());
  garbage[0] = 700 & 0xFF, garbage[1] = 700 >> 8, garbage[702] = 900 & 0xFF,
  garbage[703] = 900 >> 8;
  inputs.push_back(garbage);
  counts.push_back(20000);
  std::vector<uint8_t> cut = inputs[18];
  const uint32_t first = cut[0] + 256u * cut[1] + 2;
  cut.resize(first + 2 + 10);
  cut[first] = 10, cut[first + 1] = 0;
  inputs.push_back(cut);
  counts.push_back(counts[18]);
  std::vector<uint8_t> no_room = inputs[3];
  no_room.resize(no_room.size() - 1);
  inputs.push_back(no_room);
  counts.push_back(counts[3]);
  inputs.push_back({5, 0, 1, 2});
  counts.push_back(10);
  inputs.push_back(inputs[20]);  // once more, from the state garbage left
  counts.push_back(counts[20]);
  // Codes of 63 only (every decision 0) drive the probabilities on their path
  // to 0; zero bytes then give a code register equal to low, so the first
  // decision is a 1 of probability 0 and the range becomes 0: low and high
  // agree in all four bytes, which all go out at once.
  {
    std::vector<uint8_t> both;
    for (uint32_t c = 0; c < 2; ++c) {
      const std::vector<uint8_t> codes(3000, 63);
      const std::vector<uint8_t> stream = test::encode_code_stream(enc[c], codes.data(), 3000);
      both.insert(both.end(), stream.begin(), stream.end());
    }
    inputs.push_back(both);
    counts.push_back(3000);
    std::vector<uint8_t> zeros(2 * (2 + 64), 0);
    zeros[0] = 64, zeros[66] = 64;
    inputs.push_back(zeros);
    counts.push_back(2000);
  }

  for (size_t k = 0; k < inputs.size(); ++k) {
    const uint8_t* in = inputs[k].data();
    const uint8_t* end = in + inputs[k].size();
    const uint32_t n = counts[k];
    std::vector<uint8_t> a(2 * n, 0xEE);
    uint32_t expected = 0, second = 0;
    Status status = decode_residual_codes(&plain[0], 1, in, end, a.data(), n, forms[0], expected);
    if (status == Status::ok) {
      status = decode_residual_codes(&plain[1], 1, in + expected, end, a.data() + n, n, forms[0],
                                     second);
      expected += second;
    }
    for (size_t f = 1; f < forms.size(); ++f) {
      const std::string what = "pair " + std::to_string(k) + " " + test::form_name(forms[f]);
      std::vector<uint8_t> b(2 * n, 0xEE);
      uint32_t used = 0;
      ASSERT_EQ(decode_residual_codes(paired[f].data(), 2, in, end, b.data(), n, forms[f], used),
                status)
          << what;
      if (status == Status::ok) {
        ASSERT_EQ(used, expected) << what;
      }
      ASSERT_EQ(a, b) << what;
      for (uint32_t c = 0; c < 2; ++c)
        ASSERT_EQ(std::memcmp(&plain[c], &paired[f][c], sizeof plain[c]), 0)
            << what << " channel " << c;
    }
  }
}

}  // namespace
}  // namespace px
