// File input and output of the program.
#pragma once

#include <cstdint>

#include "common/large_buffer.h"

namespace px {

// Read when the program is started without an argument.
inline constexpr const char* default_archive_path = "archive.pxa";

// argv[1] when there is one; the default path otherwise (argc may be 0).
const char* archive_path_from_args(int argc, char** argv);

// Prints "<path>: " (when a path is given) and "<message>\n" on standard
// error and ends the process with exit status 1.
[[noreturn]] void fatal_error(const char* message, const char* path);

// The whole file in one buffer; `size` receives its length. A file that
// cannot be opened is a "file open error"; one whose size cannot be taken,
// is 2^31 bytes or more, cannot be held in memory or reads short is an
// "error reading". Both end the process through `fatal_error`.
LargeBuffer read_whole_file(const char* path, int32_t& size);

// The whole program: reads the archive named by the arguments, decodes it
// into the temporary file of "out" (see output_file.h) and reports on
// standard output. Returns the exit status: 0 when every block decoded and
// "out" was written, 1 otherwise.
int run_program(int argc, char** argv);

}  // namespace px
