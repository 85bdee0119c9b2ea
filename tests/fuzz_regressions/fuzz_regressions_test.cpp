// Every input a fuzzer ever flagged, replayed through decode_archive with the
// whole-path harness's buffers. Each must finish, with the result pinned
// here: the exit status, the lines printed and the output length.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_limits.h"
#include "pipeline/decoder.h"

namespace {

std::vector<uint8_t> fixture(const std::string& name) {
  std::ifstream f(std::string(PX_FUZZ_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f) << "missing fixture " << name;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

px::RunResult replay(const std::vector<uint8_t>& input) {
  return px::decode_archive(input.data(), input.size(), px::fuzz::harness_options());
}

struct Case {
  const char* file;
  const char* why;
  int exit_status;
  const char* lines;
  size_t output_size;
};

// clang-format off
const Case cases[] = {
  // 420 bytes whose LZ block states 787233 bytes: its stream runs dry within
  // the first chunk and the block fails there, instead of decoding the
  // random payload as literals up to the stated size (over 10 s under the
  // sanitizers and coverage hooks); with the harness's options, the stated
  // size is over the run's limit first.
  {"lz_literals_whole_block.bin", "timeout: long literal run", 1,
   "Decoding LZ block 166->787233\nerror!\n", 0},
};
// clang-format on

TEST(FuzzRegressions, EveryFlaggedInputFinishesWithItsResult) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " (" + c.why + ")");
    const std::vector<uint8_t> input = fixture(c.file);
    ASSERT_FALSE(input.empty());
    const px::RunResult r = replay(input);
    EXPECT_EQ(r.exit_status(), c.exit_status);
    EXPECT_EQ(r.stdout_text, c.lines);
    EXPECT_EQ(r.output.size(), c.output_size);
  }
}

}  // namespace
