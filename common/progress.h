// Where the progress lines go ("Decoding ... block", "bwt round ...",
// "error!"): standard output as they happen (the program), or a capture
// string (tests and fuzzers running the decoder in-process). One sink
// belongs to each decoder object, so two decodes in one process never mix
// their lines; a codec that prints is handed the sink.
#pragma once

#include <string>

namespace px {

// Standard output stays buffered, and the sink is flushed where the lines of
// a step are complete: after a block's progress line and after the round
// lines of a BWT block's trailer, each printed before the work it announces.
// So every line reaches standard output before the decoding goes on (a run
// that is stopped shows how far it got), at the cost of two writes per block
// rather than one per line.
struct ProgressSink {
  std::string* capture = nullptr;  // nullptr: standard output

  void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void flush();
};

}  // namespace px
