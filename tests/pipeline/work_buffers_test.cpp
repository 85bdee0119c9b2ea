// The run's large buffers: that they are what the pipeline asks of them.
#include "pipeline/work_buffers.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace px {
namespace {

// The buffers are filled front to back a block at a time; on 4 KiB pages a
// 1 MiB BWT block alone takes about 1,500 page faults, which cost as much as
// its decoding. The buffers therefore ask Linux for 2 MiB pages.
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
  for (const uint8_t* p : {b->history_start, b->work_a, b->work_b}) {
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

}  // namespace
}  // namespace px
