// pxunpack: decodes the archive named by the first argument (or the default
// path) and writes everything it holds to "out" in the working directory.
#include <cstdio>

#include "pipeline/decoder.h"
#include "pipeline/program.h"

int main(int argc, char** argv) {
  const char* path = px::archive_path_from_args(argc, argv);
  int32_t size = 0;
  const std::unique_ptr<uint8_t[]> archive = px::read_whole_file(path, size);

  px::DecodeOptions options;
  options.print_to_stdout = true;
  const px::RunResult result = px::decode_archive(archive.get(), static_cast<size_t>(size), options);
  if (!result.ok) return result.exit_status;  // "error!" has been printed

  // Only a fully decoded archive touches "out".
  if (!px::write_whole_file("out", result.output)) {
    std::fflush(stdout);
    std::fprintf(stderr, "out: error writing\n");
    return 1;
  }
  std::printf("done %d bytes!\n", static_cast<int>(result.output.size()));
  return 0;
}
