// Where a run's decoded bytes go.
//
// A block hands its bytes to the sink as soon as the block is done (an audio
// block: as soon as each frame is done), in archive order, and nothing keeps
// a copy of them afterwards: the output of a run is never held in memory as a
// whole. The program's sink writes the temporary file that becomes "out";
// tests and fuzzers collect the bytes in memory.
//
// The sink is a plain function and its target, so that the codecs that write
// it need to know nothing about files: `deliver` gets each stretch of bytes
// in order and answers ok, or the status that ends the run (a write that
// failed, an in-memory limit passed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/stage.h"

namespace px {

struct OutputSink {
  using Deliver = Status (*)(void* target, const uint8_t* data, size_t size);

  Deliver deliver = nullptr;
  void* target = nullptr;
  // Bytes handed over so far: what the run has written.
  uint64_t total = 0;

  Status put(const uint8_t* data, size_t size) {
    if (size == 0) return Status::ok;
    const Status s = deliver(target, data, size);
    if (s == Status::ok) total += size;
    return s;
  }
};

// The in-memory sink of tests and fuzzers: the bytes collect in `bytes`, up
// to `limit` of them; a run that would pass the limit fails `over_limit`.
struct MemoryOutput {
  std::vector<uint8_t> bytes;
  uint64_t limit = UINT64_MAX;

  OutputSink sink() { return OutputSink{&MemoryOutput::append, this, 0}; }

  static Status append(void* target, const uint8_t* data, size_t size) {
    MemoryOutput& m = *static_cast<MemoryOutput*>(target);
    // Checked before the vector grows, so nothing can wrap (also with a
    // 32-bit size_t).
    const uint64_t held = m.bytes.size();
    if (held > m.limit || size > m.limit - held) return Status::over_limit;
    if (size > m.bytes.max_size() - m.bytes.size()) return Status::out_of_memory;
    m.bytes.insert(m.bytes.end(), data, data + size);
    return Status::ok;
  }
};

}  // namespace px
