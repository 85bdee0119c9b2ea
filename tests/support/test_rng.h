// A small deterministic generator for test data, with a 32-bit result type
// so that callers need no narrowing casts.
#pragma once

#include <cstdint>

namespace px::test {

struct Rng {
  uint64_t state;
  explicit Rng(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint32_t operator()() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 32);
  }
};

}  // namespace px::test
