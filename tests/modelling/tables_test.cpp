// Pins the process-wide tables to the values the archive format fixes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/bit_masks.h"
#include "common/memory_helpers.h"
#include "modelling/counter_tables.h"
#include "modelling/model_helpers.h"
#include "modelling/stretch_squash.h"

namespace px {
namespace {

// Empty fixture; it only groups the table checks under one suite name.
class Tables : public ::testing::Test {};

// An (index, expected value) pair, so scattered spot checks can be written as one brace list and
// looped over.
struct Pinned {
  int index;
  int value;
};

// Compares the consecutive entries table[first], table[first+1], … against values and reports the
// absolute index on a mismatch; an empty list checks nothing.
void expect_range(const uint16_t* table, int first, const std::vector<int>& values) {
  for (size_t k = 0; k < values.size(); ++k)
    EXPECT_EQ(table[first + static_cast<int>(k)], values[k])
        << "index " << first + static_cast<int>(k);
}

// The results are log2(x) scaled by 2^31: 4096 gives 12·2^31, 0 and 1 both give 0, and log2 5 ≈
// 2.32 leaves 2 once the 31 fraction bits are shifted off.
TEST_F(Tables, FixedLog2) {
  EXPECT_EQ(fixed_log2(0, 31), 0u);
  EXPECT_EQ(fixed_log2(1, 31), 0u);
  EXPECT_EQ(fixed_log2(2, 31), uint64_t{1} << 31);
  EXPECT_EQ(fixed_log2(4096, 31), uint64_t{12} << 31);
  EXPECT_EQ(fixed_log2(5, 31) >> 31, 2u);
}

TEST_F(Tables, StretchValues) {
  expect_range(stretch_table, 0,
               {0, 64, 178, 277, 348, 403, 447, 485, 518, 547, 573, 596, 617, 637, 655, 672});
  for (Pinned p : {Pinned{16, 688},
                   {32, 858},
                   {64, 1032},
                   {128, 1206},
                   {256, 1384},
                   {512, 1571},
                   {1024, 1778}})
    EXPECT_EQ(stretch_table[p.index], p.value) << p.index;
  // Around the centre the table is not monotonic: index 2047 holds 2048 and index 2048 holds 2047.
  expect_range(stretch_table, 2040,
               {2046, 2046, 2047, 2047, 2047, 2047, 2047, 2048, 2047, 2048, 2048, 2048, 2048, 2048,
                2049, 2049});
  expect_range(stretch_table, 4080,
               {3423, 3440, 3458, 3478, 3499, 3522, 3548, 3577, 3610, 3648, 3692, 3747, 3818, 3917,
                4031, 4095});
}

// Both tails are flat: squash maps the whole of 0..31 to 0 and 4064..4095 to 4095, and 2047 and
// 2048 map to themselves.
TEST_F(Tables, SquashValues) {
  for (int x = 0; x <= 31; ++x) EXPECT_EQ(squash_table[x], 0) << x;
  for (int x = 32; x <= 120; ++x) EXPECT_EQ(squash_table[x], 1) << x;
  for (int x = 121; x <= 226; ++x) EXPECT_EQ(squash_table[x], 2) << x;
  for (int x = 4064; x <= 4095; ++x) EXPECT_EQ(squash_table[x], 4095) << x;
  for (Pinned p : {Pinned{500, 7},
                   {1000, 57},
                   {1500, 398},
                   {2000, 1851},
                   {2040, 2018},
                   {2046, 2042},
                   {2047, 2047},
                   {2048, 2048},
                   {2055, 2077},
                   {2500, 3535},
                   {3000, 4012},
                   {3500, 4084},
                   {4000, 4094}})
    EXPECT_EQ(squash_table[p.index], p.value) << p.index;
}

TEST_F(Tables, StretchSquashShape) {
  for (int i = 0; i < 4096; ++i) {
    // Both tables are point-symmetric about the centre, e.g. stretch[0] = 0 pairs with
    // stretch[4095] = 4095.
    EXPECT_EQ(stretch_table[4095 - i], 4095 - stretch_table[i]) << i;
    EXPECT_EQ(squash_table[4095 - i], 4095 - squash_table[i]) << i;
    // squash undoes stretch only to within 5 units, because both tables are rounded to integers.
    EXPECT_LE(std::abs(int{squash_table[stretch_table[i]]} - i), 5) << i;
    if (i > 0) {
      EXPECT_GE(squash_table[i], squash_table[i - 1]) << i;
    }
    // Index 2048 is skipped because of the single dip pinned above, where stretch[2048] = 2047
    // lies below stretch[2047] = 2048.
    if (i > 0 && i != 2048) {
      EXPECT_GE(stretch_table[i], stretch_table[i - 1]) << i;
    }
  }
}

// A signed 256-entry table from -2048 to 2047, with a large jump between indices 2 and 3 (-1536 to
// -1053); the two middle entries are -2 and 1, not a symmetric pair.
TEST_F(Tables, Stretch8) {
  const std::vector<int> head = {-2048, -1792, -1536, -1053, -988, -939, -896, -860};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(stretch8_table[i], head[static_cast<size_t>(i)]) << i;
  EXPECT_EQ(stretch8_table[127], -2);
  EXPECT_EQ(stretch8_table[128], 1);
  const std::vector<int> tail = {941, 990, 1056, 1535, 1791, 2047};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(stretch8_table[250 + i], tail[static_cast<size_t>(i)]) << i;
}

// The rate falls with the count byte: 255 at count 0, 5 at count 100, a flat 2 over 170..254 and 1
// only at 255.
TEST_F(Tables, CounterRates) {
  const std::vector<int> head = {255, 204, 146, 113, 93, 78, 68, 60, 53, 48};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(counter_rate_table[i], head[static_cast<size_t>(i)]) << i;
  EXPECT_EQ(counter_rate_table[20], 23);
  EXPECT_EQ(counter_rate_table[100], 5);
  EXPECT_EQ(counter_rate_table[127], 3);
  for (int n = 170; n <= 254; ++n) EXPECT_EQ(counter_rate_table[n], 2) << n;
  EXPECT_EQ(counter_rate_table[169], 3);
  EXPECT_EQ(counter_rate_table[255], 1);
}

TEST_F(Tables, Squash8) {
  expect_range(squash8_table, 0, {0, 0, 1, 1, 1, 1, 1, 1, 2, 2});
  EXPECT_EQ(squash8_table[127], 2018);
  EXPECT_EQ(squash8_table[128], 2082);
  expect_range(squash8_table, 253, {4094, 4095, 4095});
}

// Indexed as [state][bit], giving the state after that bit; state 255 stays at 255 on a 0 and
// drops to 69 on a 1.
TEST_F(Tables, BitHistoryStates) {
  EXPECT_EQ(bit_history_next_state[0][0], 1);
  EXPECT_EQ(bit_history_next_state[0][1], 2);
  EXPECT_EQ(bit_history_next_state[1][0], 3);
  EXPECT_EQ(bit_history_next_state[1][1], 5);
  EXPECT_EQ(bit_history_next_state[41][1], 43);
  EXPECT_EQ(bit_history_next_state[147][0], 151);
  EXPECT_EQ(bit_history_next_state[255][0], 255);
  EXPECT_EQ(bit_history_next_state[255][1], 69);
  // No transition returns to the empty state, and every state is reachable
  // from it.
  std::vector<bool> seen(256, false);
  std::vector<int> todo = {0};
  seen[0] = true;
  // Depth-first walk from state 0 with an explicit stack; a state is marked when it is pushed, so
  // each of the 256 states is popped at most once and the loop ends.
  while (!todo.empty()) {
    const int s = todo.back();
    todo.pop_back();
    for (int y = 0; y < 2; ++y) {
      const int t = bit_history_next_state[s][y];
      EXPECT_NE(t, 0);
      if (!seen[static_cast<size_t>(t)]) {
        seen[static_cast<size_t>(t)] = true;
        todo.push_back(t);
      }
    }
  }
}

// The two mask tables agree from 1 to 32 and differ only at index 0, where bit_masks holds 1 and
// low_bit_masks holds 0.
TEST_F(Tables, BitMasksAndFill) {
  EXPECT_EQ(bit_masks[0], 1u);
  for (uint32_t n = 1; n < 32; ++n) EXPECT_EQ(bit_masks[n], (1u << n) - 1) << n;
  EXPECT_EQ(bit_masks[32], 0xFFFFFFFFu);
  EXPECT_EQ(low_bit_masks[0], 0u);
  for (uint32_t n = 1; n <= 32; ++n) EXPECT_EQ(low_bit_masks[n], bit_masks[n]) << n;

  // The 7s act as sentinels: a count of 0 writes nothing, and a count of 4 leaves buf[4]
  // untouched.
  uint32_t buf[5] = {7, 7, 7, 7, 7};
  fill_u32(buf, 0x80008000u, 0);
  EXPECT_EQ(buf[0], 7u);
  fill_u32(buf, 0x80008000u, 4);
  EXPECT_EQ(buf[3], 0x80008000u);
  EXPECT_EQ(buf[4], 7u);
}

// Two rows of four: each row is 0, 16·squash[99], 16·squash[199], 65535, so the ends are fixed and
// the interior steps by 100 from 99; t[8] keeps 0x1234, showing only 2×4 entries are written.
TEST_F(Tables, ApmRows) {
  uint16_t t[9];
  std::fill(std::begin(t), std::end(t), 0x1234);
  init_apm_rows(t, 2, 4, 100, 99);
  const uint16_t row[4] = {0, static_cast<uint16_t>(16 * squash_table[99]),
                           static_cast<uint16_t>(16 * squash_table[199]), 65535};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(t[i], row[i % 4]) << i;
  EXPECT_EQ(t[8], 0x1234);

  uint16_t two[2] = {1, 1};
  init_apm_rows(two, 1, 2, 5, 0);
  EXPECT_EQ(two[0], 0);
  EXPECT_EQ(two[1], 65535);
  // With a width of one, the single entry ends up as 65535, not 0.
  uint16_t one[1] = {1};
  init_apm_rows(one, 1, 1, 5, 0);
  EXPECT_EQ(one[0], 65535);
}

// Example: for diff = -3 and rate 1 the reference gives -((3 + 1) >> 1) = -2, which is
// floor(-1.5); a plain arithmetic shift of the unsigned difference has to reproduce this.
TEST(CounterUpdate, UnsignedFormEqualsFlooringSignedForm) {
  uint32_t seed = 12345;
  for (int i = 0; i < 200000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const uint32_t c = seed >> 16;
    const uint32_t bit = (seed >> 3) & 1u;
    const uint32_t rate = 1 + (seed >> 4) % 16;
    const uint32_t rounding = (seed >> 8) & 0x3FF;
    const int64_t diff = (int64_t{bit} << 16) + rounding - c;
    const int64_t floored =
        diff >= 0 ? diff >> rate : -((-diff + (int64_t{1} << rate) - 1) >> rate);
    EXPECT_EQ(update_counter16(c, bit, rounding, rate), static_cast<uint16_t>(c + floored));
    // The 8-bit form, with the 8-bit rates and roundings of the models.
    const uint32_t v = c & 0xFFu;
    // Keeps the rate within 1..8 and the rounding within 0..31, the ranges the 8-bit form is
    // checked over.
    const uint32_t rate8 = 1 + rate % 8;
    const uint32_t rounding8 = rounding & 0x1F;
    const int64_t diff8 = (int64_t{bit} << 8) + rounding8 - v;
    const int64_t floored8 =
        diff8 >= 0 ? diff8 >> rate8 : -((-diff8 + (int64_t{1} << rate8) - 1) >> rate8);
    EXPECT_EQ(update_counter8(v, bit, rounding8, rate8), static_cast<uint8_t>(v + floored8));
  }
}

// The 32-bit counters: the step is the signed product (y 2^23 - v / 2^9) r
// with its low byte dropped, the count rises to the limit and stays there.
TEST(CounterUpdate, Counter32StepIsTheSignedProduct) {
  uint32_t seed = 777;
  for (int i = 0; i < 200000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // The high 24 bits and the count byte come from different seed bits, so the value and the
    // count vary independently.
    const uint32_t v = (seed & 0xFFFFFF00u) | ((seed >> 5) & 0xFFu);
    const uint32_t bit = (seed >> 13) & 1u;
    const uint32_t limit = (seed >> 20) & 0xFFu;
    const int64_t product =
        ((int64_t{bit} << 23) - int64_t{v >> 9}) * counter_rate_table[v & 0xFFu];
    // The largest case is bit 1 with v = 0 and rate 255: 2^23·255 = 2139095040, just under 2^31.
    ASSERT_LT(product < 0 ? -product : product, int64_t{1} << 31);
    // Masking off the product's low byte keeps the step from disturbing the count byte; the count
    // then rises by one only while it is below limit, so a limit of 0 freezes it.
    const int64_t stepped = int64_t{v} + (product & ~int64_t{0xFF}) + ((v & 0xFFu) < limit ? 1 : 0);
    ASSERT_GE(stepped, 0);
    ASSERT_LE(stepped, int64_t{0xFFFFFFFF});
    EXPECT_EQ(train_counter(v, bit, limit), static_cast<uint32_t>(stepped)) << v << " " << bit;
  }
}

// The bucket is the index of the highest set bit, with 0 and 1 both in bucket 0: 7 falls in bucket
// 2 and 8 in bucket 3.
TEST(BucketCode, Buckets) {
  const std::vector<std::pair<uint32_t, uint32_t>> cases = {
      {0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {7, 2}, {8, 3}, {0x80000000u, 31}, {0xFFFFFFFFu, 31}};
  for (auto [v, e] : cases) EXPECT_EQ(bucket_of(v), e) << v;
}

}  // namespace
}  // namespace px
