// Preloaded into the program by the program tests (LD_PRELOAD): rename()
// renames, then sends the process the signal PX_SIGNAL_AFTER_RENAME names
// and creates the file PX_SIGNAL_AFTER_RENAME_MARK names, so that the test
// knows the signal went. The signal thus arrives at the one moment a test
// from outside cannot aim at: just after the new "out" took the old one's
// place.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

extern "C" int rename(const char* from, const char* to) noexcept {
  using Rename = int (*)(const char*, const char*);
  static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  const int result = real(from, to);
  const char* sig = std::getenv("PX_SIGNAL_AFTER_RENAME");
  const char* mark = std::getenv("PX_SIGNAL_AFTER_RENAME_MARK");
  if (result == 0 && sig && mark) {
    const int fd = open(mark, O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) close(fd);
    kill(getpid(), std::atoi(sig));
  }
  return result;
}
