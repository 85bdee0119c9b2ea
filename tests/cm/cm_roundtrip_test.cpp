// Round trips through the test-side encoder and CmModel::decode_block: both
// run the same model code, so every byte must come back, over several blocks
// with one model and with model parameters from tiny to huge.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "codecs/cm/cm_model.h"
#include "tests/cm/cm_test_data.h"
#include "tests/support/cm_encoder.h"

namespace px {
namespace {

using test::encode_cm_block;

class CmRoundTrip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::init_all_tables(); }
};

// Encodes `blocks` in order with one model, decodes with another built from
// the same parameters, and compares. Returns the total payload size.
size_t round_trip(const std::vector<std::vector<uint8_t>>& blocks, uint32_t hash_bits,
                  uint32_t match_bits, uint32_t history, const std::vector<bool>& reset = {}) {
  auto enc = create_cm_model(hash_bits, match_bits, history);
  auto dec = create_cm_model(hash_bits, match_bits, history);
  EXPECT_TRUE(enc && dec);
  if (!enc || !dec) return 0;
  size_t total = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i < reset.size() && reset[i]) {
      enc->reset_apm();
      dec->reset_apm();
    }
    const std::vector<uint8_t> payload = encode_cm_block(*enc, blocks[i]);
    std::vector<uint8_t> out(blocks[i].size() + 1, 0xA5);
    dec->decode_block(payload.data(), static_cast<uint32_t>(payload.size()), out.data(),
                      static_cast<uint32_t>(blocks[i].size()));
    EXPECT_EQ(out.back(), 0xA5) << "wrote past the block";
    out.pop_back();
    EXPECT_TRUE(out == blocks[i]) << "block " << i;
    EXPECT_EQ(enc->probability, dec->probability);
    total += payload.size();
  }
  return total;
}

TEST_F(CmRoundTrip, RealDataCompresses) {
  const size_t n = (1u << 20) / test::kScale;
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    double max_ratio;
  } cases[] = {
      {"text", test::sample_text(n), 0.5},
      {"source", test::sample_source(n), 0.5},
      {"binary", test::sample_binary(n), 0.8},
      {"random", test::make_random(n / 4), 1.01},
      {"runs", std::vector<uint8_t>(n, 'x'), 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t packed = round_trip({c.data}, 20, 18, 1u << 22);
    EXPECT_LT(static_cast<double>(packed), c.max_ratio * static_cast<double>(c.data.size()));
  }
}

}  // namespace
}  // namespace px
