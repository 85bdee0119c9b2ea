// A cursor over a fuzz input that hands out the harness's own parameters
// (sizes, flags) before the payload bytes. Reads past the end give 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace px::fuzz {

// A property the harness asserts beyond the sanitizers: a failure aborts, so
// libFuzzer keeps the input as a crash.
inline void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "harness check failed: %s\n", what);
    std::abort();
  }
}

struct InputCursor {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;

  size_t left() const { return size - pos; }
  uint8_t byte() { return pos < size ? data[pos++] : uint8_t{0}; }
  uint32_t u16() {
    const uint32_t lo = byte();
    return lo | (uint32_t{byte()} << 8);
  }
  // Up to n bytes, in a vector of exactly that size, so that the sanitizer
  // sees any read past them.
  std::vector<uint8_t> take(size_t n) {
    if (n > left()) n = left();
    std::vector<uint8_t> out(data + pos, data + pos + n);
    pos += n;
    return out;
  }
};

}  // namespace px::fuzz
