// The fast form's binary decoder, in its assembly and its C form, against the
// common `BinaryDecoder` it must equal: the same bit and the same state
// after every decision, over streams that run past their end and from the
// states where the interval is narrowest.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "codecs/lz/lz_coder.h"
#include "modelling/binary_decoder.h"
#include "tests/support/test_rng.h"

namespace px {
namespace {

using Bytes = std::vector<uint8_t>;

// Decodes `decisions` bits with probabilities from `rng` (every 12-bit value
// from 1 to 4095, the extremes often) with all three decoders from the same
// state, and compares them after each decision. `low`/`high` start the
// interval elsewhere than at the full range when given.
template <bool assembly>
void compare(const Bytes& stream, uint32_t decisions, test::Rng& rng, uint32_t low = 0,
             uint32_t high = 0xFFFFFFFFu) {
  BinaryDecoder plain;
  plain.init(stream.data(), stream.data() + stream.size());
  LzDecoder<assembly> fast(stream.data(), stream.data() + stream.size());
  ASSERT_EQ(fast.code, plain.code);
  ASSERT_EQ(fast.cur, plain.cur);
  plain.low = fast.low = low;
  plain.high = fast.high = high;
  for (uint32_t i = 0; i < decisions; ++i) {
    const uint32_t r = rng();
    const uint32_t p = r % 4 == 0 ? (r % 8 == 0 ? 1u : 4095u) : 1 + (r >> 8) % 4095;
    const uint32_t want = plain.decode_bit(p);
    ASSERT_EQ(fast.code_bit(p, 0), want) << "decision " << i << " p " << p;
    ASSERT_EQ(fast.low, plain.low) << i;
    ASSERT_EQ(fast.high, plain.high) << i;
    ASSERT_EQ(fast.code, plain.code) << i;
    ASSERT_EQ(fast.cur, plain.cur) << i;
    ASSERT_EQ(fast.overrun, plain.overrun) << i;
    ASSERT_EQ(fast.ran_dry(), plain.ran_dry()) << i;
  }
}

template <bool assembly>
void compare_all() {
  test::Rng rng(assembly ? 17 : 18);
  // Random streams of every short length (run far past their end) and a
  // long one.
  for (uint32_t n = 0; n < 40; ++n) {
    Bytes s(n);
    for (uint8_t& b : s) b = static_cast<uint8_t>(rng());
    compare<assembly>(s, 400, rng);
  }
  Bytes big(200000);
  for (uint8_t& b : big) b = static_cast<uint8_t>(rng());
  compare<assembly>(big, 1000000, rng);
  // Streams of all ones and all zeros pin the code register to the ends of
  // the interval.
  compare<assembly>(Bytes(64, 0xFF), 2000, rng);
  compare<assembly>(Bytes(64, 0x00), 2000, rng);
  // The narrowest intervals: high - low below 4096 (every split lands on
  // low) with differing top bytes, where a 1 settles all four bytes at
  // once.
  for (const auto& [low, high] : {std::pair{0x00FFFFFFu, 0x01000000u},
                                  {0x12FFFF00u, 0x13000010u},
                                  {0xFEFFFFFFu, 0xFF000000u}}) {
    for (const uint32_t fill : {0x00u, 0x13u, 0xFFu}) {
      Bytes s(32, static_cast<uint8_t>(fill));
      compare<assembly>(s, 200, rng, low, high);
    }
  }
}

TEST(LzDecoder, AssemblyFormDecodesAsTheCommonDecoder) { compare_all<true>(); }
TEST(LzDecoder, CFormDecodesAsTheCommonDecoder) { compare_all<false>(); }

}  // namespace
}  // namespace px
