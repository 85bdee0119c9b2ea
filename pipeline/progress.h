// Progress and status lines of the program ("Decoding ... block", "error!",
// the BWT round lines). They go to standard output as they happen, or, for
// in-process runs (tests, fuzzing), into a capture string.
#pragma once

#include <string>

namespace px {

// nullptr (the default) prints to standard output.
void set_progress_capture(std::string* sink);

void print_progress(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace px
