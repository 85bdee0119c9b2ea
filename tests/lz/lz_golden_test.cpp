// Pinned LZ payloads: the encoder runs the model's own code, so fixed inputs
// must give the same payload bytes in every build (x86-64, 32-bit, sanitizer)
// and after every change that claims to keep the format (the fast literal
// coder, bulk copies, prefetching, table layout). A change made to encoder
// and decoder together passes every round trip; it does not pass this. The
// digest was taken from the x86-64 build; the 32-bit build gives the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "codecs/lz/lz_model.h"
#include "modelling/counter_tables.h"
#include "modelling/stretch_squash.h"
#include "tests/support/kernels.h"
#include "tests/support/lz_encoder.h"
#include "tests/support/sample_data.h"

namespace px {
namespace {

using Bytes = std::vector<uint8_t>;

uint64_t fnv1a64(const Bytes& bytes, uint64_t h) {
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
  return h;
}

// Blocks in one history: text, machine-code-like bytes, a run, a short
// record pattern, a block longer than a chunk, and text that repeats the
// first block (matches reaching back over the others).
std::vector<Bytes> golden_blocks() {
  Bytes pattern;
  for (uint32_t i = 0; i < 6000; ++i)
    pattern.push_back(static_cast<uint8_t>((i % 7) * 31 + (i / 700)));
  const Bytes text = test::generated_text(30000, 4);
  Bytes repeat(text.begin() + 1000, text.begin() + 21000);
  return {text,    test::generated_binary(20000, 5), Bytes(4000, 0xE9),
          pattern, test::generated_source(40000, 6), repeat};
}

TEST(LzGolden, PayloadsAreTheSameInEveryBuild) {
  const std::vector<Bytes> blocks = golden_blocks();
  size_t total = 0;
  for (const Bytes& b : blocks) total += b.size();
  Bytes plain(64 + total, 0), decoded(64 + total + 64, 0);
  uint8_t* const hs = plain.data() + 64;
  uint8_t* const ds = decoded.data() + 64;
  size_t at = 0;
  for (const Bytes& b : blocks) {
    std::copy(b.begin(), b.end(), hs + at);
    at += b.size();
  }
  LzModelPtr encoder = create_lz_model(), decoder = create_lz_model();
  ASSERT_TRUE(encoder && decoder);
  test::LzGreedyParser parser(hs);
  uint64_t digest = 0xCBF29CE484222325ull;
  size_t packed = 0;
  at = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const uint32_t n = static_cast<uint32_t>(blocks[i].size());
    const auto payload = test::encode_lz_block(*encoder, parser, hs + at, n, hs);
    ASSERT_TRUE(payload) << i;
    digest = fnv1a64(*payload, digest);
    packed += payload->size();
    ASSERT_EQ(decode_lz_block(*decoder, *payload, ds + at, n, ds, test::fastest_kernels()),
              Status::ok)
        << i;
    at += n;
  }
  EXPECT_TRUE(std::equal(hs, hs + total, ds));
  EXPECT_EQ(packed, 33361u);
  EXPECT_EQ(digest, 0xa7f378e3565736d5ull) << std::hex << "0x" << digest;
}

}  // namespace
}  // namespace px
