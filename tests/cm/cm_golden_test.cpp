// Pinned payloads: the encoder runs the model's own code, so a fixed input
// must give the same payload bytes in every build (x86-64, 32-bit,
// sanitizer) and after every change that claims to keep the format (vector
// paths, prefetching, table layout). The digests were taken from the x86-64
// build; the 32-bit build, which has no vector path, gives the same.
#include <gtest/gtest.h>

#include "codecs/cm/cm_model.h"
#include "tests/cm/cm_test_data.h"
#include "tests/support/cm_encoder.h"
#include "tests/support/kernels.h"

namespace px {
namespace {

uint64_t fnv1a64(const std::vector<uint8_t>& bytes, uint64_t h = 0xCBF29CE484222325ull) {
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
  return h;
}

// Blocks of generated text, random bytes, a run and a short record pattern;
// the second and fourth follow a refinement reset (codec byte 1).
std::vector<std::vector<uint8_t>> golden_blocks() {
  std::vector<uint8_t> pattern;
  for (uint32_t i = 0; i < 6000; ++i)
    pattern.push_back(static_cast<uint8_t>((i % 7) * 31 + (i / 700)));
  return {test::make_text(40000, 5), test::make_random(3000, 9), std::vector<uint8_t>(4000, 0xE9),
          pattern, test::make_text(20000, 6)};
}

TEST(CmGolden, PayloadsAreTheSameInEveryBuild) {
  struct Case {
    uint32_t hash_bits, match_bits, history;
    uint64_t digest;
    size_t size;
  } cases[] = {
      {20, 18, 65536, 0x18655f8ea32a082eull, 10945},
      {0, 0, 2, 0xf3aad62e8d498717ull, 12083},
      {22, 20, 1000, 0x961beadb052cf105ull, 10936},
  };
  const auto blocks = golden_blocks();
  for (const Case& c : cases) {
    // The encoder runs the plain reference form, the decoder the fast one.
    CmModelPtr enc, dec;
    ASSERT_EQ(create_cm_model(c.hash_bits, c.match_bits, c.history, enc), Status::ok);
    ASSERT_EQ(create_cm_model(c.hash_bits, c.match_bits, c.history, dec), Status::ok);
    uint64_t digest = 0xCBF29CE484222325ull;
    size_t size = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (i == 1 || i == 3) {
        enc->reset_apm();
        dec->reset_apm();
      }
      const std::vector<uint8_t> payload =
          test::encode_cm_block(*enc, blocks[i], Kernels{Kernel::reference});
      digest = fnv1a64(payload, digest);
      size += payload.size();
      std::vector<uint8_t> out(blocks[i].size());
      EXPECT_EQ(dec->decode_block(payload, out.data(), static_cast<uint32_t>(out.size()),
                                  test::fastest_kernels()),
                Status::ok);
      EXPECT_TRUE(out == blocks[i]) << i;
    }
    EXPECT_EQ(size, c.size) << c.hash_bits << "/" << c.match_bits << "/" << c.history;
    EXPECT_EQ(digest, c.digest) << std::hex << "0x" << digest;
  }
}

}  // namespace
}  // namespace px
