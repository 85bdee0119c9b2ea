// Whole decode path: archive bytes in, output and success flag out.
//
// Every codec and filter that the pipeline dispatches to is reached from
// here, so stages that land later are covered without changes. Beyond the
// sanitizers, the harness checks what the program promises about its run: a
// failed run has no output and ends with "error!", and every line printed is
// one of the program's own. The run's limits (fuzz_limits.h) keep each input
// within the fuzzer's time and memory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_limits.h"
#include "pipeline/decoder.h"

namespace {

bool known_line(std::string_view line) {
  static constexpr std::string_view prefixes[] = {
      "Decoding CM block ",    "Decoding LZ block ", "Decoding BWT block ",
      "Decoding audio block ", "bwt round ",         "error!",
  };
  for (std::string_view p : prefixes)
    if (line.substr(0, p.size()) == p) return true;
  return false;
}

using px::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const px::DecodeOptions options = px::fuzz::harness_options();
  const px::RunResult r = px::decode_archive(data, size, options);

  const std::string_view text = r.stdout_text;
  if (!r.ok()) {
    check(r.output.empty(), "a failed run has no output");
    check(text.size() >= 7 && text.substr(text.size() - 7) == "error!\n",
          "a failed run ends with error!");
  } else {
    check(text.find("error!") == std::string_view::npos, "a good run prints no error");
    check(r.output.size() <= options.limits.output_bytes, "output within its limit");
  }
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    check(nl != std::string_view::npos, "every line ends with a line break");
    check(known_line(text.substr(at, nl - at)), "only the program's own lines");
    at = nl + 1;
  }
  // A run stopped by a limit of the harness says nothing about the program.
  return r.status == px::Status::over_limit ? -1 : 0;
}
