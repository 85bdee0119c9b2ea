// The run's large buffers: that they are what the pipeline asks of them.
#include "pipeline/work_buffers.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "common/attributes.h"
#include "common/large_buffer.h"

namespace px {
namespace {

// The buffers are filled front to back a block at a time; on 4 KiB pages a
// 1 MiB BWT block alone takes about 1,500 page faults, which cost as much as
// its decoding. The buffers therefore ask Linux for 2 MiB pages and start on
// a 2 MiB boundary (else their first 2 MiB, where a small archive's blocks
// go, stay on small pages).
TEST(WorkBuffers, AskForLargePages) {
#if !defined(__linux__) || !defined(__x86_64__)
  GTEST_SKIP() << "the hint is given on Linux; the 32-bit build runs under an emulator";
#else
  std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  if (!std::getline(thp, modes) || modes.find("[never]") != std::string::npos)
    GTEST_SKIP() << "this kernel gives no large pages";
  constexpr size_t size = size_t{16} << 20;
  std::unique_ptr<WorkBuffers> b;
  ASSERT_EQ(WorkBuffers::create(size, size, b), Status::ok);
  for (const uint8_t* p : {b->history_start - history_guard_size, b->work_a, b->work_b}) {
#if !defined(PX_SANITIZED)  // there the buffers come from the checked new[]
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (uintptr_t{2} << 20), 0u);
#endif
    const uintptr_t at = reinterpret_cast<uintptr_t>(p) + size / 2;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false, found = false;
    while (std::getline(smaps, line)) {
      uintptr_t lo = 0, hi = 0;
      if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &lo, &hi) == 2 &&
          line.find(':') > line.find(' ')) {
        inside = lo <= at && at < hi;
      } else if (inside && line.rfind("VmFlags:", 0) == 0) {
        found = true;
        EXPECT_NE((line + " ").find(" hg "), std::string::npos) << line;
      }
    }
    EXPECT_TRUE(found) << "no mapping holds the buffer";
  }
#endif
}

// What a codec reads when it looks back before the first block: 64 zeros,
// whether the history came cleared from the system or was cleared here.
TEST(WorkBuffers, GuardReadsZero) {
  std::unique_ptr<WorkBuffers> b;
  ASSERT_EQ(WorkBuffers::create(size_t{3} << 20, 4096, b), Status::ok);
  for (size_t i = 1; i <= history_guard_size; ++i)
    EXPECT_EQ(b->history_start[-static_cast<ptrdiff_t>(i)], 0) << i;
  LargeBuffer fresh;
  ASSERT_TRUE(fresh.allocate(size_t{3} << 20));
  if (fresh.reads_as_zero()) {
    for (size_t i = 0; i < (size_t{3} << 20); i += 4093) EXPECT_EQ(fresh.data()[i], 0) << i;
  }
}

// Every byte asked for is there to be written and read back, through moves
// and a second allocation; a size past what malloc would give is refused.
TEST(LargeBuffer, HoldsWhatItIsAskedForAndRefusesTheImpossible) {
  for (const size_t bytes : {size_t{0}, size_t{1}, size_t{4095}, size_t{4097}, size_t{3} << 20}) {
    LargeBuffer a;
    ASSERT_TRUE(a.allocate(bytes)) << bytes;
    const size_t n = bytes == 0 ? 1 : bytes;
    std::memset(a.data(), 0x5a, n);
    LargeBuffer b(std::move(a));
    EXPECT_FALSE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(b.data()[0], 0x5a);
    EXPECT_EQ(b.data()[n - 1], 0x5a);
    a = std::move(b);
    EXPECT_EQ(a.data()[n - 1], 0x5a);
    ASSERT_TRUE(a.allocate(n + 1));  // frees the first block
    a.data()[n] = 1;
  }
  LargeBuffer c;
  EXPECT_FALSE(c.allocate(SIZE_MAX - 100));
  EXPECT_FALSE(c.allocate(static_cast<size_t>(PTRDIFF_MAX)));  // malloc's limit, on every build
  EXPECT_FALSE(c);
}

}  // namespace
}  // namespace px
