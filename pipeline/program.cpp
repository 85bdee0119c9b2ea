#include "pipeline/program.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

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

namespace {

// The mode "out" gets: that of the file it replaces, so that replacing it
// keeps its permissions as overwriting it in place would, or else what a new
// file gets under the umask.
mode_t mode_for(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

bool write_all(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const size_t step = n < (size_t{1} << 30) ? n : (size_t{1} << 30);
    const ssize_t w = write(fd, data, step);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;  // a short write is retried; 0 or an error ends it
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool write_whole_file(const char* path, const std::vector<uint8_t>& bytes) {
  // A new file next to the target, renamed over it once it is complete: the
  // target is replaced as a whole or not at all, and a write that fails part
  // way (a full disk, a file size limit) leaves the old file as it was.
  const std::string target(path);
  const size_t slash = target.rfind('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  std::string temp = target.substr(0, name_at) + "." + target.substr(name_at) + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = fchmod(fd, mode_for(path)) == 0;
  ok = ok && write_all(fd, bytes.data(), bytes.size());
  ok = close(fd) == 0 && ok;  // close reports what a deferred write could not do
  ok = ok && rename(temp.c_str(), path) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

}  // namespace px
