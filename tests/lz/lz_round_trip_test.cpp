// Round trips through the test-side encoder and the program's decoder over
// several blocks in one history (later blocks matching into earlier ones),
// whole archives through the in-process program, and malformed payloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/lz/lz_model.h"
#include "modelling/counter_tables.h"
#include "modelling/stretch_squash.h"
#include "pipeline/decoder.h"
#include "tests/support/archive_writer.h"
#include "tests/support/file_bytes.h"
#include "tests/support/kernels.h"
#include "tests/support/lz_encoder.h"
#include "tests/support/lz_test_shim.h"
#include "tests/support/sample_data.h"
#include "tests/support/test_rng.h"

namespace px {
namespace {

using test::decode_lz;
using test::fresh_model;
using test::release_lz_model;

using Bytes = std::vector<uint8_t>;

// The 32-bit build runs under an emulator: keep its data small.
constexpr size_t scale = sizeof(void*) == 4 ? 8 : 1;

using test::Rng;

// Generated text and machine-code-like data: the same bytes on every
// machine, so the ratio limits below hold everywhere.
Bytes text_data(size_t size) { return test::generated_text(size, 1); }
Bytes binary_data(size_t size) { return test::generated_binary(size, 2); }

// Long runs, short periods and far copies: overlapping matches, matches cut
// by chunk ends, and distances over a megabyte.
Bytes overlap_data(size_t size) {
  Rng rng(3);
  Bytes out;
  while (out.size() < size) {
    switch (rng() % 5) {
      case 0: out.insert(out.end(), 1 + rng() % 100000, static_cast<uint8_t>(rng())); break;
      case 1: {
        const size_t period = 1 + rng() % 13, n = rng() % 50000;
        Bytes pat;
        for (size_t i = 0; i < period; ++i) pat.push_back(static_cast<uint8_t>(rng()));
        for (size_t i = 0; i < n; ++i) out.push_back(pat[i % period]);
        break;
      }
      case 2:
        for (size_t n = rng() % 3000; n > 0; --n) out.push_back(static_cast<uint8_t>(rng()));
        break;
      default:
        if (out.size() > 16) {
          const size_t from = rng() % out.size(), n = 2 + rng() % 70000;
          for (size_t i = 0; i < n; ++i) out.push_back(out[from + i]);  // may overlap
        }
    }
  }
  out.resize(size);
  return out;
}

// Block sizes: small and chunk-edge ones first, the rest in big blocks.
std::vector<uint32_t> split_sizes(size_t total) {
  std::vector<uint32_t> sizes;
  size_t left = total;
  for (uint32_t s : {1u, 37u, 32768u, 32769u, 65541u}) {
    if (left < s) break;
    sizes.push_back(s);
    left -= s;
  }
  while (left > 0) {
    const uint32_t s = static_cast<uint32_t>(std::min<size_t>(left, 1500000));
    sizes.push_back(s);
    left -= s;
  }
  return sizes;
}

// Encodes `data` as consecutive blocks with one encoder model, then decodes
// the payloads with the program's decoder into a fresh history.
struct Encoded {
  std::vector<Bytes> payloads;
  std::vector<uint32_t> sizes;
  size_t packed = 0;
};

Encoded encode_blocks(const Bytes& data, const std::vector<uint32_t>& sizes) {
  auto model = fresh_model();
  Bytes history(64 + data.size());
  std::copy(data.begin(), data.end(), history.begin() + 64);
  const uint8_t* hs = history.data() + 64;
  test::LzGreedyParser parser(hs);
  Encoded e;
  e.sizes = sizes;
  size_t at = 0;
  for (uint32_t s : sizes) {
    auto payload = test::encode_lz_block(*model, parser, history.data() + 64 + at, s, hs);
    EXPECT_TRUE(payload) << "block at " << at;
    if (!payload) return e;
    e.packed += payload->size();
    e.payloads.push_back(std::move(*payload));
    at += s;
  }
  return e;
}

Bytes decode_blocks(const Encoded& e, size_t total) {
  release_lz_model();
  Bytes history(64 + total + 64, 0);
  uint8_t* hs = history.data() + 64;
  size_t at = 0;
  for (size_t i = 0; i < e.payloads.size(); ++i) {
    const Bytes& p = e.payloads[i];
    EXPECT_EQ(decode_lz(p.data(), static_cast<uint32_t>(p.size()), hs + at, e.sizes[i], hs),
              Status::ok)
        << "block " << i;
    at += e.sizes[i];
  }
  release_lz_model();
  EXPECT_TRUE(std::all_of(hs + total, hs + total + 64, [](uint8_t b) { return b == 0; }))
      << "wrote past the last block";
  return Bytes(hs, hs + total);
}

struct DataCase {
  const char* name;
  Bytes (*make)(size_t);
  size_t size;
  double max_ratio;  // packed / plain, a little above what the model reaches
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

class LzRoundTrip : public ::testing::TestWithParam<DataCase> {};

TEST_P(LzRoundTrip, ManyBlocksDecodeToTheInput) {
  const DataCase& c = GetParam();
  const Bytes data = c.make(c.size / scale);
  const auto sizes = split_sizes(data.size());
  const Encoded e = encode_blocks(data, sizes);
  ASSERT_EQ(e.payloads.size(), sizes.size());
  EXPECT_EQ(decode_blocks(e, data.size()), data);
  EXPECT_LT(static_cast<double>(e.packed), c.max_ratio * static_cast<double>(data.size()))
      << c.name << " packed to " << e.packed;
}

INSTANTIATE_TEST_SUITE_P(Data, LzRoundTrip,
                         // Measured at full and 1/8 size: text 0.321, 0.322; binary
                         // 0.642, 0.628; overlapping 0.0096, 0.0058.
                         ::testing::Values(DataCase{"text", text_data, 4 << 20, 0.35},
                                           DataCase{"binary", binary_data, 4 << 20, 0.7},
                                           DataCase{"overlapping", overlap_data, 6 << 20, 0.02}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A block that repeats an earlier one (random, so only matches can shrink
// it) packs to almost nothing, and bytes that no LZ block wrote (another
// codec's block) are matched like any other history. The decoder's model
// carries over between blocks: a fresh model per block would desynchronise.
TEST(LzHistory, LaterBlocksMatchIntoEarlierOnes) {
  Rng rng(9);
  const size_t n = 300000 / scale;
  Bytes a(n);
  for (uint8_t& b : a) b = static_cast<uint8_t>(rng());
  Bytes other(n / 3);
  for (uint8_t& b : other) b = static_cast<uint8_t>(rng());
  Bytes b = a;
  for (size_t i = 0; i < n; i += 4099) b[i] ^= 0x5A;
  Bytes c(other.begin(), other.end());
  c.insert(c.end(), a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n / 2));

  // History: [a (LZ)] [other (not LZ)] [b (LZ)] [c (LZ)].
  Bytes plain = a;
  plain.insert(plain.end(), other.begin(), other.end());
  plain.insert(plain.end(), b.begin(), b.end());
  plain.insert(plain.end(), c.begin(), c.end());
  // Built by appending: g++ 12 in the 32-bit build sees a copy into the
  // middle of a sized vector as one of 2^32 bytes and warns.
  Bytes history(64, 0);
  history.insert(history.end(), plain.begin(), plain.end());
  history.resize(history.size() + 64, 0);
  uint8_t* hs = history.data() + 64;

  auto model = fresh_model();
  test::LzGreedyParser parser(hs);
  auto pa = test::encode_lz_block(*model, parser, hs, static_cast<uint32_t>(n), hs);
  const size_t at_b = n + other.size();
  auto pb = test::encode_lz_block(*model, parser, hs + at_b, static_cast<uint32_t>(b.size()), hs);
  const size_t at_c = at_b + b.size();
  auto pc = test::encode_lz_block(*model, parser, hs + at_c, static_cast<uint32_t>(c.size()), hs);
  ASSERT_TRUE(pa && pb && pc);
  EXPECT_LT(pb->size(), b.size() / 50);
  EXPECT_LT(pc->size(), c.size() / 50);

  release_lz_model();
  Bytes out(64 + plain.size() + 64, 0);
  uint8_t* os = out.data() + 64;
  std::copy(other.begin(), other.end(), os + n);  // as another codec would have left it
  ASSERT_EQ(
      decode_lz(pa->data(), static_cast<uint32_t>(pa->size()), os, static_cast<uint32_t>(n), os),
      Status::ok);
  ASSERT_EQ(decode_lz(pb->data(), static_cast<uint32_t>(pb->size()), os + at_b,
                      static_cast<uint32_t>(b.size()), os),
            Status::ok);
  ASSERT_EQ(decode_lz(pc->data(), static_cast<uint32_t>(pc->size()), os + at_c,
                      static_cast<uint32_t>(c.size()), os),
            Status::ok);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), os));

  // Block b alone, with a model that has not seen block a, goes wrong.
  release_lz_model();
  Bytes lone(64 + plain.size() + 64, 0);
  std::copy(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(at_b), lone.begin() + 64);
  uint8_t* ls = lone.data() + 64;
  const bool ok = decode_lz(pb->data(), static_cast<uint32_t>(pb->size()), ls + at_b,
                            static_cast<uint32_t>(b.size()), ls) == Status::ok;
  EXPECT_FALSE(ok && std::equal(b.begin(), b.end(), ls + at_b));
  release_lz_model();
}

// Decodes the blocks of `e` with a fresh model on the form `kernels` chooses;
// the history and the model it leaves.
struct Decoded {
  Bytes history;
  std::unique_ptr<LzModel> model;
};

Decoded decode_with(const Encoded& e, size_t total, Kernels kernels) {
  Decoded d{Bytes(64 + total, 0), fresh_model()};
  size_t at = 0;
  for (size_t i = 0; i < e.payloads.size(); ++i) {
    EXPECT_EQ(decode_lz_block(*d.model, e.payloads[i], d.history.data() + 64 + at, e.sizes[i],
                              d.history.data() + 64, kernels),
              Status::ok)
        << "block " << i;
    at += e.sizes[i];
  }
  return d;
}

// Every form of the decoder (the plain reference form; each level with the
// decision in assembly and in C; bulk copies and prefetches) decodes the
// same streams to the same history and leaves the same model: here on
// overlapping copies, and on real files of this machine (executables, text
// and sources), whose mix of literals and matches generated data does not
// have.
TEST(LzHistory, EveryFormDecodesAlike) {
  Bytes real = test::file_bytes({"/usr/bin"}, 3000000 / scale);
  const Bytes text = test::file_bytes(
      {"/usr/share/common-licenses", "/usr/include/c++/12/bits", "/usr/include"}, 3000000 / scale);
  real.insert(real.end(), text.begin(), text.end());
  if (real.size() < 1000000 / scale) {  // a machine without them: generated data instead
    const Bytes more = binary_data(1000000 / scale);
    real.insert(real.end(), more.begin(), more.end());
  }
  for (const Bytes& data : {overlap_data(2000000 / scale), real}) {
    const Encoded e = encode_blocks(data, split_sizes(data.size()));
    ASSERT_EQ(e.payloads.size(), e.sizes.size());
    const Decoded want = decode_with(e, data.size(), Kernels{Kernel::reference});
    EXPECT_TRUE(std::equal(data.begin(), data.end(), want.history.begin() + 64));
    for (const Kernels k : test::kernel_forms()) {
      if (k.reference()) continue;
      SCOPED_TRACE(test::form_name(k));
      const Decoded got = decode_with(e, data.size(), k);
      EXPECT_TRUE(got.history == want.history);
      EXPECT_EQ(std::memcmp(got.model.get(), want.model.get(), sizeof(LzModel)), 0);
    }
  }
}

// Whole archives through the program's in-process entry: three LZ blocks
// under method 1, each with its progress line.
TEST(LzArchive, RoundTripThroughTheProgram) {
  const Bytes text = text_data(1500000 / scale);
  const Bytes bin = binary_data(700000 / scale);
  Bytes plain = text;
  plain.insert(plain.end(), bin.begin(), bin.end());
  const std::vector<uint32_t> sizes = {static_cast<uint32_t>(text.size() / 2),
                                       static_cast<uint32_t>(text.size() - text.size() / 2),
                                       static_cast<uint32_t>(bin.size())};
  const Encoded e = encode_blocks(plain, sizes);
  ASSERT_EQ(e.payloads.size(), 3u);

  test::ArchiveWriter w;
  w.signature().method(1);
  std::string lines;
  for (size_t i = 0; i < 3; ++i) {
    test::BlockFields s;
    s.codec = 1;
    s.payload = e.payloads[i];
    s.unpacked_size = sizes[i];
    w.block(s, false);
    lines += "Decoding LZ block " + std::to_string(e.payloads[i].size()) + "->" +
             std::to_string(sizes[i]) + "\n";
  }
  DecodeOptions options;
  options.history_size = plain.size() + 1024;
  options.work_size = plain.size();

  // The model is made by the first LZ block, not before.
  test::ArchiveWriter none;
  none.signature().method(1);
  {
    Decoder d;
    MemoryOutput out;
    OutputSink sink = out.sink();
    ASSERT_EQ(d.open(none.bytes().data(), none.size(), options, sink), Status::ok);
    while (!d.finished()) ASSERT_EQ(d.next_record(), Status::ok);
    EXPECT_TRUE(d.codec_state(CodecKind::lz).empty());
  }
  {
    Decoder d;
    MemoryOutput out;
    OutputSink sink = out.sink();
    ASSERT_EQ(d.open(w.bytes().data(), w.size(), options, sink), Status::ok);
    while (!d.finished()) ASSERT_EQ(d.next_record(), Status::ok);
    EXPECT_FALSE(d.codec_state(CodecKind::lz).empty());
  }

  const RunResult r = decode_archive(w.bytes().data(), w.size(), options);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_EQ(r.stdout_text, lines);
  EXPECT_TRUE(r.output == plain);
}

// Malformed payloads end cleanly: random bytes, truncations and bit flips of
// a valid payload decode to success or failure without touching anything
// outside the block (run under the sanitizers for reads).
TEST(LzMalformed, DamagedPayloadsFailCleanly) {
  const Bytes data = text_data(200000 / scale);
  const Encoded e = encode_blocks(data, {static_cast<uint32_t>(data.size())});
  ASSERT_EQ(e.payloads.size(), 1u);
  const Bytes& good = e.payloads[0];

  Rng rng(11);
  const size_t guard = 64, before = 5000, room = data.size() + 256;
  Bytes history(guard + before + room + 64);
  uint8_t* hs = history.data() + guard;
  for (size_t i = 0; i < before; ++i) hs[i] = static_cast<uint8_t>(rng());
  uint8_t* out = hs + before;

  const auto attempt = [&](const Bytes& payload, uint32_t size) {
    std::fill(out + size, history.data() + history.size(), uint8_t{0xA5});
    // A damaged stream says so; it never passes for a lack of room or memory.
    const Status s =
        decode_lz(payload.data(), static_cast<uint32_t>(payload.size()), out, size, hs);
    ASSERT_TRUE(s == Status::ok || s == Status::corrupt || s == Status::truncated)
        << status_name(s);
    for (uint8_t* p = out + size; p < history.data() + history.size(); ++p)
      ASSERT_EQ(*p, 0xA5) << "wrote past the block of " << size;
    for (size_t i = 0; i < guard; ++i) ASSERT_EQ(history[i], 0) << "wrote into the guard";
  };

  release_lz_model();
  const int rounds = sizeof(void*) == 4 ? 150 : 600;
  for (int i = 0; i < rounds; ++i) {
    Bytes p(rng() % 80);
    for (uint8_t& b : p) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0xFF : rng());
    attempt(p, 1 + rng() % 5000);
  }
  for (int i = 0; i < rounds / 4; ++i) {
    Bytes p(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(rng() % good.size()));
    attempt(p, static_cast<uint32_t>(data.size()));
  }
  for (int i = 0; i < rounds / 4; ++i) {
    Bytes p = good;
    p[rng() % p.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    attempt(p, static_cast<uint32_t>(data.size()) + rng() % 200);
  }
  release_lz_model();
}

}  // namespace
}  // namespace px
