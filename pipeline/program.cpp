#include "pipeline/program.h"

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace px {

const char* archive_path_from_args(int argc, char** argv) {
  return argc >= 2 && argv[1] ? argv[1] : default_archive_path;
}

void fatal_error(const char* message, const char* path) {
  if (path) std::fprintf(stderr, "%s: ", path);
  std::fprintf(stderr, "%s\n", message);
  std::exit(1);
}

std::unique_ptr<uint8_t[]> read_whole_file(const char* path, int32_t& size) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) fatal_error("file open error", path);
  // 64-bit offsets (also in the 32-bit build), so that a file of 2^31 bytes
  // or more is recognised as such rather than failing to be sized.
  if (fseeko(f, 0, SEEK_END) != 0) {
    std::fclose(f);
    fatal_error("error reading", path);
  }
  const off_t end = ftello(f);
  if (end < 0 || static_cast<uint64_t>(end) > static_cast<uint64_t>(INT32_MAX) ||
      fseeko(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    fatal_error("error reading", path);
  }
  const size_t n = static_cast<size_t>(end);
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[n == 0 ? 1 : n]);
  if (!buffer || std::fread(buffer.get(), 1, n, f) != n) {
    std::fclose(f);
    fatal_error("error reading", path);
  }
  std::fclose(f);
  size = static_cast<int32_t>(n);
  return buffer;
}

bool write_whole_file(const char* path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const bool closed = std::fclose(f) == 0;
  return written && closed;
}

}  // namespace px
