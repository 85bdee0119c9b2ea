// Where the progress lines go ("Decoding ... block", "bwt round ...",
// "error!"): standard output as they happen (the program), or a capture
// string (tests and fuzzers running the decoder in-process). One sink
// belongs to each decoder object, so two decodes in one process never mix
// their lines; a codec that prints is handed the sink.
#pragma once

#include <string>

namespace px {

struct ProgressSink {
  std::string* capture = nullptr;  // nullptr: standard output

  void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

}  // namespace px
