// Sample inputs for the CM tests: real files of this machine where they
// exist (text, C++ headers, an x86 executable), generated data otherwise.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "codecs/cm/cm_model.h"

namespace px::test {

// Test sizes are scaled down in the 32-bit build, which runs under emulation,
// and in the sanitizer build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kScale = 4;
#else
inline constexpr size_t kScale = sizeof(void*) == 4 ? 8 : 1;
#endif

inline std::vector<uint8_t> read_file_prefix(const std::string& path, size_t limit) {
  std::vector<uint8_t> data;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    data.resize(limit);
    data.resize(std::fread(data.data(), 1, limit, f));
    std::fclose(f);
  }
  return data;
}

inline uint32_t lcg(uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return s >> 8;
}

// English-like text with repeated words, punctuation and line breaks.
inline std::vector<uint8_t> make_text(size_t n, uint32_t seed = 1) {
  static const char* const words[] = {
      "the",     "model",    "Archive", "block", "of",        "and",     "context",
      "mixing",  "predicts", "every",   "bit",   "a",         "weight",  "table",
      "History", "match",    "length",  "is",    "to",        "zzzyzzy", "Pelican",
      "decoder", "in",       "with",    "for",   "unusually", "longer"};
  std::vector<uint8_t> out;
  out.reserve(n);
  uint32_t s = seed;
  while (out.size() < n) {
    const char* w = words[lcg(s) % (sizeof words / sizeof words[0])];
    for (const char* p = w; *p && out.size() < n; ++p) out.push_back(static_cast<uint8_t>(*p));
    const uint32_t r = lcg(s) % 16;
    const char sep = r == 0 ? '\n' : r == 1 ? ',' : r == 2 ? '.' : ' ';
    if (out.size() < n) out.push_back(static_cast<uint8_t>(sep));
  }
  return out;
}

inline std::vector<uint8_t> make_random(size_t n, uint32_t seed = 7) {
  std::vector<uint8_t> out(n);
  uint32_t s = seed;
  for (uint8_t& b : out) b = static_cast<uint8_t>(lcg(s));
  return out;
}

// Concatenated prefixes of the first files that exist, up to n bytes.
inline std::vector<uint8_t> gather_files(std::initializer_list<const char*> paths, size_t n) {
  std::vector<uint8_t> out;
  for (const char* path : paths) {
    if (out.size() >= n) break;
    const std::vector<uint8_t> d = read_file_prefix(path, n - out.size());
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

// English text from documentation files of this machine, or generated text
// when they are missing.
inline std::vector<uint8_t> sample_text(size_t n) {
  std::vector<uint8_t> d =
      gather_files({"/usr/share/vim/vim90/doc/version8.txt", "/usr/share/vim/vim90/doc/options.txt",
                    "/usr/share/vim/vim90/doc/version7.txt", "/usr/share/vim/vim90/doc/syntax.txt",
                    "/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/GFDL-1.3",
                    "/usr/share/common-licenses/Apache-2.0", "/usr/share/common-licenses/LGPL-2.1"},
                   n);
  if (d.size() < n / 2) return make_text(n);
  return d;
}

inline std::vector<uint8_t> sample_source(size_t n) {
  std::vector<uint8_t> out = gather_files(
      {"/usr/include/stdio.h", "/usr/include/stdlib.h", "/usr/include/string.h",
       "/usr/include/unistd.h", "/usr/include/math.h", "/usr/include/wchar.h",
       "/usr/include/c++/12/bits/stl_algo.h", "/usr/include/c++/12/bits/basic_string.h",
       "/usr/include/c++/12/bits/stl_tree.h", "/usr/include/c++/12/bits/hashtable.h"},
      n);
  if (out.empty()) return make_text(n, 3);
  return out;
}

inline std::vector<uint8_t> sample_binary(size_t n) {
  for (const char* path : {"/usr/bin/ls", "/bin/ls", "/usr/bin/cmake"}) {
    std::vector<uint8_t> d = read_file_prefix(path, n);
    if (d.size() >= n / 4) return d;
  }
  return make_random(n, 11);
}

}  // namespace px::test
