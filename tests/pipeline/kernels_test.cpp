// Every golden archive, every independent vector and the sample archive,
// decoded in process with each kernel level the machine has, with the plain
// reference path forced, and with the C form of every assembly step: each
// run must give the same status, the same lines and the same bytes (and a
// good golden file its .out).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/kernel.h"
#include "pipeline/decoder.h"
#include "tests/support/kernels.h"

namespace px {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

std::vector<fs::path> archives() {
  const fs::path root(PX_SOURCE_DIR);
  std::vector<fs::path> all{root / "samples" / "sample.pxa"};
  for (const fs::path& dir : {root / "tests" / "files", root / "tests" / "files" / "independent"})
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".pxa") all.push_back(e.path());
  std::sort(all.begin(), all.end());
  return all;
}

// One test per archive, so that ctest runs them side by side.
class Kernels : public testing::TestWithParam<fs::path> {};

TEST_P(Kernels, ArchiveDecodesAlikeOnEveryKernel) {
  // The reference first: every other form must give what it gives.
  const std::vector<px::Kernels> choices = test::kernel_forms();
  ASSERT_GE(choices.size(), 2u);
  const fs::path& file = GetParam();
  const Bytes archive = read(file);
  ASSERT_FALSE(archive.empty() && file.filename() != "bad-empty.pxa");
  RunResult first;
  for (size_t i = 0; i < choices.size(); ++i) {
    SCOPED_TRACE(test::form_name(choices[i]));
    DecodeOptions o;
    o.kernel = choices[i].level;
    o.assembly = choices[i].assembly;
    RunResult r = decode_archive(archive.data(), archive.size(), o);
    if (i == 0) {
      first = std::move(r);
      const fs::path out = fs::path(file).replace_extension(".out");
      if (fs::exists(out)) {
        EXPECT_TRUE(first.ok()) << first.stdout_text;
        EXPECT_TRUE(first.output == read(out));
      }
      continue;
    }
    EXPECT_EQ(r.status, first.status);
    EXPECT_EQ(r.stdout_text, first.stdout_text);
    EXPECT_TRUE(r.output == first.output);
  }
}

INSTANTIATE_TEST_SUITE_P(GoldenAndIndependent, Kernels, testing::ValuesIn(archives()),
                         [](const testing::TestParamInfo<fs::path>& p) {
                           std::string name = p.param.parent_path().filename().string() + "_" +
                                              p.param.stem().string();
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace px
