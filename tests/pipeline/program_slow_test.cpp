// The program on an output of 2 GiB and more: the true byte count in the
// "done" line, and every byte in "out" (also in the 32-bit build, whose
// file offsets are 64-bit). 2.2 GB are written, so the test is labelled
// `slow`.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "pipeline/work_buffers.h"
#include "tests/pipeline/program_runner.h"
#include "tests/support/word_run_archive.h"

namespace px {
namespace {

using test::ProgramTest;

TEST_F(ProgramTest, DoneLineCountsPast2GiB) {
  const uint32_t blocks = 22;
  const test::WordRunArchive a = test::word_run_archive(blocks, work_buffer_size);
  test::put(dir_ / "a.pxa", a.archive);
  const test::Process p = run({"a.pxa"});
  const uint64_t total = uint64_t{blocks} * work_buffer_size;  // 2223068672
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.out, test::repeated(a.block_line, blocks) + "done 2223068672 bytes!\n");
  ASSERT_TRUE(test::fs::exists(dir_ / "out"));
  EXPECT_EQ(test::fs::file_size(dir_ / "out"), total);
  EXPECT_EQ(entries(), (std::set<std::string>{"a.pxa", "out"}));
}

}  // namespace
}  // namespace px
