#include "pipeline/program.h"

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "pipeline/decoder.h"
#include "pipeline/output_file.h"

namespace px {

const char* archive_path_from_args(int argc, char** argv) {
  return argc >= 2 && argv[1] ? argv[1] : default_archive_path;
}

void fatal_error(const char* message, const char* path) {
  if (path) std::fprintf(stderr, "%s: ", path);
  std::fprintf(stderr, "%s\n", message);
  std::exit(1);
}

LargeBuffer read_whole_file(const char* path, int32_t& size) {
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
  LargeBuffer buffer;
  if (!buffer.allocate(n) || std::fread(buffer.data(), 1, n, f) != n) {
    std::fclose(f);
    fatal_error("error reading", path);
  }
  std::fclose(f);
  size = static_cast<int32_t>(n);
  return buffer;
}

namespace {

// A failure to write "out": its own line on standard error, after the
// progress lines printed so far, and no "error!" (the archive itself is not
// at fault).
int report_write_error() {
  std::fflush(stdout);
  std::fprintf(stderr, "out: error writing\n");
  return 1;
}

}  // namespace

int run_program(int argc, char** argv) {
  keep_standard_streams_open();
  install_signal_handlers();

  const char* path = archive_path_from_args(argc, argv);
  int32_t size = 0;
  const LargeBuffer archive = read_whole_file(path, size);

  DecodeOptions options;
  options.print_to_stdout = true;
  OutputFile file;
  OutputSink sink = file.sink();
  Decoder decoder;
  Status s = decoder.open(archive.data(), static_cast<size_t>(size), options, sink);
  // Only an archive whose signature holds gets a temporary file.
  if (s == Status::ok) {
    if (file.create("out") != Status::ok) return report_write_error();
    s = decoder.run();
  }
  if (s == Status::write_failed) {
    file.discard();
    return report_write_error();
  }
  if (s != Status::ok) {
    file.discard();
    std::printf("error!\n");
    return 1;
  }
  if (file.commit() != Status::ok) return report_write_error();
  // The count of bytes written, which may pass 2^31 (an archive below 2 GiB
  // can describe far more output). Flushed at once, before the buffers are
  // freed: the new "out" is in place, and the line must not wait on the way
  // out (signals stay blocked from the rename on, see output_file.h).
  std::printf("done %llu bytes!\n", static_cast<unsigned long long>(sink.total));
  std::fflush(stdout);
  return 0;
}

}  // namespace px
