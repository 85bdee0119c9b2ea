// Real data for tests and benchmarks from files on this machine: the
// leading bytes of the regular files of each folder (by name, folders in the
// order given) until `size` bytes are gathered. Missing folders and files
// give fewer bytes, never an error: callers fill up or skip.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace px::test {

inline std::vector<uint8_t> file_bytes(const std::vector<std::string>& dirs, size_t size) {
  std::vector<uint8_t> out;
  for (const std::string& dir : dirs) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.is_regular_file(ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      if (out.size() >= size) return out;
      std::ifstream in(f, std::ios::binary);
      std::vector<uint8_t> b(size - out.size());
      in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
      out.insert(out.end(), b.begin(), b.begin() + in.gcount());
    }
  }
  return out;
}

}  // namespace px::test
