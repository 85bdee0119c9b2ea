// Running one post-decode stage in a test: into a buffer of exactly the
// stage's capacity with guard bytes behind it, checking that nothing was
// written past the capacity.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "common/stage.h"

namespace px::test {

struct StageRun {
  Status status = Status::ok;
  std::vector<uint8_t> out;  // the bytes written on ok, else empty
};

// `stage(StageOutput&)` runs the stage into `cap` bytes.
template <class Stage>
StageRun run_stage(uint32_t cap, Stage&& stage) {
  constexpr uint8_t guard = 0xEE;
  std::vector<uint8_t> buf(size_t{cap} + 16, guard);
  StageOutput out{buf.data(), cap, 0};
  StageRun r;
  r.status = stage(out);
  EXPECT_TRUE(std::all_of(buf.begin() + cap, buf.end(), [](uint8_t c) { return c == guard; }))
      << "wrote past the capacity";
  if (r.status != Status::ok) return r;
  EXPECT_LE(out.length, cap);
  r.out.assign(buf.begin(), buf.begin() + std::min(out.length, cap));
  return r;
}

// The parts one after the other.
inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

}  // namespace px::test
