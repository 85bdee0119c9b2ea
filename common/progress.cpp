/*
 * Writes formatted progress lines to standard output, or appends them to the capture string when
 * one is set; flush only pushes standard output.
 */
#include "common/progress.h"

#include <cstdarg>
#include <cstdio>

namespace px {

void ProgressSink::print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (!capture) {
    std::vprintf(format, args);
  } else {
    char line[256];
    va_list copy;
    // The first formatting pass consumes this copy, so args stays usable for a second pass when
    // the line does not fit in 256 bytes.
    va_copy(copy, args);
    const int n = std::vsnprintf(line, sizeof line, format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < sizeof line) {
      capture->append(line, static_cast<size_t>(n));
    } else if (n >= 0) {
      // n excludes the terminator: a 300-character line gets a 301-byte buffer, and the resize
      // trims it back to 300.
      std::string big(static_cast<size_t>(n) + 1, '\0');
      std::vsnprintf(big.data(), big.size(), format, args);
      big.resize(static_cast<size_t>(n));
      capture->append(big);
    }
  }
  va_end(args);
}

void ProgressSink::flush() {
  if (!capture) std::fflush(stdout);
}

}  // namespace px
