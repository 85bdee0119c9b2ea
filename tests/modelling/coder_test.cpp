// The binary decoder and bit reader against hand-worked cases, and round
// trips through the test-side encoder and bit writer.
#include <gtest/gtest.h>

#include <vector>

#include "common/bit_reader.h"
#include "modelling/binary_decoder.h"
#include "modelling/run_coder.h"
#include "tests/support/binary_encoder.h"
#include "tests/support/bit_writer.h"
#include "tests/support/test_rng.h"

namespace px {
namespace {

using test::Rng;

TEST(BinaryDecoder, InitTakesUpToFourBytesBigEndian) {
  const uint8_t data[6] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  BinaryDecoder d;
  d.init(data, data + 6);
  EXPECT_EQ(d.code, 0x12345678u);
  EXPECT_EQ(d.cur, data + 4);
  d.init(data, data + 2);
  EXPECT_EQ(d.code, 0x12340000u);
  EXPECT_EQ(d.cur, data + 2);
  EXPECT_EQ(d.high, 0xFFFFFFFFu);
  EXPECT_EQ(d.low, 0u);
}

TEST(BinaryDecoder, EmptyRangeDecodesOnlyOnes) {
  BinaryDecoder d;
  d.init(nullptr, nullptr);
  EXPECT_EQ(d.code, 0u);
  for (uint32_t p : {0u, 1u, 2048u, 4095u}) {
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(d.decode_bit(p), 1u);
      EXPECT_EQ(d.decode_bit_wide(p), 1u);
    }
  }
}

TEST(BinaryDecoder, ZeroProbabilitySplitsAtLow) {
  BinaryDecoder d;
  d.high = 0xFFFFFFFFu;
  d.low = 0x10;
  d.code = 0x10;
  d.cur = d.end = nullptr;
  EXPECT_EQ(d.decode_bit(0), 1u);  // code == low
  d.high = 0xFFFFFFFFu;
  d.low = 0x10;
  d.code = 0x11;
  EXPECT_EQ(d.decode_bit(0), 0u);
  EXPECT_EQ(d.low, 0x11u);
}

TEST(BinaryDecoder, DegenerateIntervalSplitsAtLowForEveryP) {
  for (uint32_t p : {1u, 2048u, 4095u}) {
    BinaryDecoder d;
    d.low = 0x00FFFFFFu;
    d.high = 0x01000000u;
    d.code = 0x01000000u;
    d.cur = d.end = nullptr;
    // (high - low) >> 12 is 0, so mid = low and code > mid gives a 0.
    EXPECT_EQ(d.decode_bit(p), 0u);
    // low == high == 0x01000000 then: all four bytes agree, so normalisation
    // shifts four times and the interval is the full range again.
    EXPECT_EQ(d.low, 0u);
    EXPECT_EQ(d.high, 0xFFFFFFFFu);
    EXPECT_EQ(d.code, 0u);
  }
}

TEST(BinaryDecoder, NarrowAndWideSplits) {
  // Full range, p = 2048: the narrow split lies 2047 below the wide one.
  const uint32_t range = 0xFFFFFFFFu;
  const uint32_t narrow = (range >> 12) * 2048u;
  const uint32_t wide = static_cast<uint32_t>((uint64_t{range} * 2048u) >> 12);
  EXPECT_EQ(wide - narrow, 2047u);

  // Put the code right between the two splits: narrow says 0, wide says 1.
  BinaryDecoder n, w;
  n.low = w.low = 0;
  n.high = w.high = range;
  n.code = w.code = narrow + 1;
  n.cur = n.end = w.cur = w.end = nullptr;
  EXPECT_EQ(n.decode_bit(2048), 0u);
  EXPECT_EQ(w.decode_bit_wide(2048), 1u);

  // A range that is a multiple of 4096 splits the same way with either rule.
  const uint32_t lo = 0x10000000u, hi = lo + 4096u * 1000u;
  for (uint32_t p : {1u, 77u, 2048u, 4095u}) {
    EXPECT_EQ(lo + ((hi - lo) >> 12) * p,
              lo + static_cast<uint32_t>((uint64_t{hi - lo} * p) >> 12));
  }
}

struct Decision {
  uint32_t bit, p;
  bool wide;
};

std::vector<Decision> random_decisions(Rng& rng, size_t n, bool mixed_rules) {
  std::vector<Decision> out(n);
  for (auto& d : out) {
    const uint32_t kind = rng() % 8;
    if (kind == 0)
      d.p = 0;
    else if (kind == 1)
      d.p = 4095;
    else if (kind == 2)
      d.p = 2048;  // a raw bit
    else
      d.p = rng() % 4096;
    // Bits follow p loosely so the coder sees both likely and unlikely bits.
    d.bit = (rng() % 4096) < d.p ? 1u : 0u;
    if (rng() % 16 == 0) d.bit ^= 1u;
    d.wide = mixed_rules ? (rng() & 1u) != 0 : false;
  }
  return out;
}

void round_trip(const std::vector<Decision>& ds, bool all_wide) {
  test::BinaryEncoder enc;
  for (const auto& d : ds) {
    if (all_wide || d.wide)
      enc.code_bit_wide(d.p, d.bit);
    else
      enc.code_bit(d.p, d.bit);
  }
  const std::vector<uint8_t> bytes = enc.finish();
  BinaryDecoder dec;
  dec.init(bytes.data(), bytes.data() + bytes.size());
  for (size_t i = 0; i < ds.size(); ++i) {
    const auto& d = ds[i];
    const uint32_t got = (all_wide || d.wide) ? dec.code_bit_wide(d.p, 0) : dec.code_bit(d.p, 0);
    ASSERT_EQ(got, d.bit) << "decision " << i << " of " << ds.size() << " p=" << d.p;
  }
}

TEST(BinaryCoderRoundTrip, EveryShortLengthBothRules) {
  Rng rng(7);
  for (size_t n = 0; n <= 400; ++n) {
    const auto ds = random_decisions(rng, n, false);
    round_trip(ds, false);
    round_trip(ds, true);
  }
}

TEST(BinaryCoderRoundTrip, LongMixedStreams) {
  Rng rng(11);
  const size_t n = sizeof(void*) == 4 ? 50000 : 400000;
  round_trip(random_decisions(rng, n, true), false);
  round_trip(random_decisions(rng, n, false), true);
  round_trip(random_decisions(rng, n, false), false);
}

TEST(BinaryCoderRoundTrip, ExtremeProbabilitiesOnly) {
  // Long runs at p = 0 and p = 4095 drive the interval into its narrowest
  // states, including low = 0x00FFFFFF, high = 0x01000000.
  Rng rng(3);
  std::vector<Decision> ds;
  for (int i = 0; i < 20000; ++i) {
    const uint32_t p = (rng() & 1u) ? 4095u : 0u;
    uint32_t bit = p ? 1u : 0u;
    if (rng() % 64 == 0) bit ^= 1u;
    ds.push_back({bit, p, false});
  }
  round_trip(ds, false);
  round_trip(ds, true);
}

TEST(BinaryEncoder, ReproducesDegenerateState) {
  test::BinaryEncoder enc;
  enc.set_state_for_test(0x00FFFFFFu, 0x01000000u);
  enc.encode_bit(0, 3000);
  // The split lands on low, the 0 leaves the one-value interval 0x01000000,
  // and all four of its bytes are settled.
  EXPECT_EQ(enc.bytes(), (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(enc.low(), 0u);
  EXPECT_EQ(enc.high(), 0xFFFFFFFFu);
}

TEST(BitReader, CrossesWordBoundary) {
  // 3 bits left (1, 0, 1) and a next word starting with 1, 1.
  const uint8_t data[8] = {0x00, 0x00, 0x00, 0x05, 0xC0, 0x00, 0x00, 0x00};
  BitReader r;
  r.init(data, 8);
  EXPECT_EQ(r.read_bits(29), 0u);
  EXPECT_EQ(r.bits_left, 3u);
  EXPECT_EQ(r.read_bits(5), 23u);
  EXPECT_EQ(r.bits_left, 30u);
}

TEST(BitReader, FiveByteStream) {
  const uint8_t data[5] = {0xDE, 0xAD, 0xBE, 0xEF, 0x7A};
  BitReader r;
  r.init(data, 5);
  EXPECT_EQ(r.read_bits(32), 0xDEADBEEFu);
  EXPECT_EQ(r.cur, 4u);
  EXPECT_EQ(r.read_bits(32), 0x7A000000u);
  EXPECT_EQ(r.cur, 8u);  // three bytes past the end
  EXPECT_EQ(r.read_bits(32), 0u);
  EXPECT_EQ(r.cur, 8u);  // loads at or past the end do not move
  EXPECT_EQ(r.read_bits(1), 0u);
}

TEST(BitReader, RoundTripRandomWidths) {
  Rng rng(5);
  std::vector<std::pair<uint32_t, uint32_t>> fields;
  test::BitWriter w;
  for (int i = 0; i < 20000; ++i) {
    const uint32_t n = 1 + rng() % 32;
    const uint32_t v = rng() & bit_masks[n];
    fields.push_back({v, n});
    w.write_bits(v, n);
  }
  for (bool whole : {true, false}) {
    const auto bytes = w.finish(whole);
    BitReader r;
    r.init(bytes.data(), bytes.size());
    for (size_t i = 0; i < fields.size(); ++i)
      ASSERT_EQ(r.read_bits(fields[i].second), fields[i].first) << i;
  }
}

}  // namespace
}  // namespace px

namespace px {
namespace {

// The run coder's mantissa code: every value of every bucket round-trips
// through the one template, with the tree entries the bucket owns, and the
// decoder over an empty stream (all decisions 1) gives the bucket's top.
TEST(RunCoder, MantissaRoundTripsInEveryBucket) {
  std::vector<std::pair<uint32_t, uint32_t>> values;  // (bucket, value)
  for (uint32_t e = 0; e < 32; ++e) {
    const uint32_t lo = e == 0 ? 0u : 1u << e;
    const uint32_t hi = e == 0 ? 1u : static_cast<uint32_t>((uint64_t{1} << (e + 1)) - 1);
    for (uint32_t v : {lo, hi, lo + (hi - lo) / 3}) values.emplace_back(e, v);
  }
  test::BinaryEncoder enc;
  uint16_t models[32];
  for (uint16_t& p : models) p = 0x8000;
  for (auto [e, v] : values) code_run_mantissa(enc, models, e, v);
  const std::vector<uint8_t> bytes = enc.finish();

  RunCoder dec;
  dec.init(ByteView(bytes.data(), bytes.size()));
  for (auto [e, v] : values) ASSERT_EQ(dec.decode_mantissa(e), v) << "bucket " << e;
  for (uint32_t i : {0u, 1u, 4u, 8u, 16u}) EXPECT_EQ(dec.run_models[i], 0x8000) << i;

  RunCoder empty;
  empty.init({});
  EXPECT_EQ(empty.decode_mantissa(0), 1u);
  EXPECT_EQ(empty.run_models[2], 0x8000 + ((0x10000 + 128 - 0x8000) >> 8));
  EXPECT_EQ(empty.decode_mantissa(3), 15u);
  EXPECT_EQ(empty.decode_mantissa(30), 0x7FFFFFFFu);
}

}  // namespace
}  // namespace px
