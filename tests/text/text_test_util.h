// Helpers shared by the text chain's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/stage.h"

namespace px::test {

using Text = std::vector<uint8_t>;

inline Text T(const std::string& s) { return Text(s.begin(), s.end()); }
inline std::string S(const Text& b) { return std::string(b.begin(), b.end()); }

struct StageResult {
  Status status;
  Text bytes;
};

// Runs a stage of the shared shape over `in` with `cap` bytes of room (by
// default plenty); the output buffer is exactly cap bytes, so a sanitizer
// catches any write past it.
template <typename Stage>
StageResult run_stage(Stage&& stage, const Text& in, uint32_t cap = 0) {
  if (cap == 0) cap = static_cast<uint32_t>(in.size() * 4 + 64);
  Text buffer(cap);
  StageOutput out{buffer.data(), cap, 0};
  const Status s = stage(ByteView(in.data(), in.size()), out);
  if (s != Status::ok) return {s, {}};
  buffer.resize(out.length);
  return {s, buffer};
}

}  // namespace px::test
