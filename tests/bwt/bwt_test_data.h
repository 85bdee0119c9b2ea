// Data for the BWT tests: text, source, x86 binaries from this machine when
// present (generated stand-ins otherwise), long repeats, zero runs, random
// bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/file_bytes.h"
#include "tests/support/test_rng.h"

namespace px::test {

// The files' bytes, filled up with generated text.
inline std::vector<uint8_t> gather_files(const std::vector<std::string>& dirs, size_t size,
                                         uint64_t seed) {
  std::vector<uint8_t> out = file_bytes(dirs, size);
  Rng rng(seed);
  while (out.size() < size) out.push_back(static_cast<uint8_t>("etaoin shrdlu\n"[rng() % 14]));
  return out;
}

inline std::vector<uint8_t> text_data(size_t n) {
  return gather_files({"/usr/share/common-licenses", "/usr/include/c++/12/bits"}, n, 1);
}
inline std::vector<uint8_t> binary_data(size_t n) { return gather_files({"/usr/bin"}, n, 2); }
inline std::vector<uint8_t> random_data(size_t n, uint64_t seed = 3) {
  Rng rng(seed);
  std::vector<uint8_t> b(n);
  for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
  return b;
}
// Long runs, zero runs, short periods and far repeats.
inline std::vector<uint8_t> repeat_data(size_t n, uint64_t seed = 4) {
  Rng rng(seed);
  std::vector<uint8_t> out;
  while (out.size() < n) {
    switch (rng() % 4) {
      case 0:
        out.insert(out.end(), 1 + rng() % 3000,
                   rng() % 2 ? uint8_t{0} : static_cast<uint8_t>(rng()));
        break;
      case 1: {
        const size_t period = 1 + rng() % 9, len = rng() % 2000;
        std::vector<uint8_t> pat;
        for (size_t i = 0; i < period; ++i) pat.push_back(static_cast<uint8_t>(rng()));
        for (size_t i = 0; i < len; ++i) out.push_back(pat[i % period]);
        break;
      }
      case 2:
        for (size_t k = rng() % 500; k > 0; --k) out.push_back(static_cast<uint8_t>(rng()));
        break;
      default:
        if (out.size() > 16) {
          const size_t from = rng() % out.size(), len = 2 + rng() % 4000;
          for (size_t i = 0; i < len; ++i) out.push_back(out[from + i]);
        }
    }
  }
  out.resize(n);
  return out;
}

}  // namespace px::test
