// The inverse transform on both sides of its threshold: 16777215 bytes take
// the packed entries, 16777216 the separate copy of the column. Both forms,
// the plain reference walk and the fastest one this machine runs, must give
// the data back. Slow (labelled `slow`): each block is 16 MiB of forward
// transform and two inverse walks.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "codecs/bwt/inverse_bwt.h"
#include "tests/support/bwt_encoder.h"
#include "tests/support/kernels.h"
#include "tests/support/test_rng.h"

namespace px {
namespace {

TEST(SlowInverseBwt, BothWaysAcrossThePackedLimit) {
  for (const uint32_t len : {bwt_packed_limit, bwt_packed_limit + 1}) {
    // Text-like bytes without 0, ending in the only 0: the forward
    // transform needs no doubled copy.
    test::Rng rng(len);
    std::vector<uint8_t> data(len);
    const char* words[] = {"the ", "bwt ", "block ", "of ", "sixteen ", "megabytes ", "\n", "a"};
    for (size_t i = 0; i < len;) {
      const char* w = words[rng() % 8];
      while (*w && i < len) data[i++] = static_cast<uint8_t>(*w++);
      if (rng() % 16 == 0 && i < len) data[i++] = static_cast<uint8_t>(1 + rng() % 255);
    }
    data.back() = 0;
    const test::BwtColumn col = test::forward_bwt(data);
    ASSERT_EQ(col.column.size(), len);
    const size_t room = size_t{len} + 3 + 4 * size_t{len};
    std::vector<uint8_t> buf(room);
    for (const Kernels k : {Kernels{Kernel::reference}, test::fastest_kernels()}) {
      std::copy(col.column.begin(), col.column.end(), buf.begin());
      ASSERT_EQ(inverse_bwt(buf.data(), len, col.index, static_cast<uint32_t>(room), k), Status::ok)
          << len << " " << kernel_name(k.level);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()))
          << len << " " << kernel_name(k.level);
    }
  }
}

}  // namespace
}  // namespace px
