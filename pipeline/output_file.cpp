#include "pipeline/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace px {

namespace {

// The one temporary file of the run, as the signal handler sees it: its
// path, and whether it exists. Both change only while the handled signals
// are blocked, so the handler never sees a half-written path or a file that
// exists without its path being known.
char temp_path[4096];
volatile sig_atomic_t temp_exists = 0;

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

void remove_and_reraise(int sig) {
  if (temp_exists) unlink(temp_path);
  // Back to the default action, which ends the process by this signal once
  // the handler returns (the signal is blocked while it runs).
  signal(sig, SIG_DFL);
  raise(sig);
}

// Blocks the stop signals for as long as it lives.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : stop_signals) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~StopSignalsBlocked() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// The mode "out" gets: the permission bits of the file it replaces, so that
// replacing it keeps who may read, write and run it, or else what a new file
// gets under the umask. Never the set-user-ID, set-group-ID or sticky bit:
// the new bytes come from an archive, and a set-user-ID "out" run as root
// would run them with root's rights (file extractors drop these bits for the
// same reason).
mode_t mode_for(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 0777;
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

Status write_all(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const size_t step = n < (size_t{1} << 30) ? n : (size_t{1} << 30);
    const ssize_t w = write(fd, data, step);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Status::write_failed;  // a short write is retried; 0 or an error ends it
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Status::ok;
}

}  // namespace

void keep_standard_streams_open() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one, since those below it are open.
    const int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) close(null_fd);
  }
}

void install_signal_handlers() {
  struct sigaction stop = {};
  stop.sa_handler = remove_and_reraise;
  sigemptyset(&stop.sa_mask);
  for (int sig : stop_signals) sigaddset(&stop.sa_mask, sig);
  for (int sig : stop_signals) {
    struct sigaction old = {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &stop, nullptr);
  }
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}

Status OutputFile::create(const char* target) {
  discard();
  // ".<name>.XXXXXX" in the target's directory.
  const char* slash = std::strrchr(target, '/');
  const int dir_len = slash ? static_cast<int>(slash - target + 1) : 0;
  const char* name = target + dir_len;
  const mode_t mode = mode_for(target);
  StopSignalsBlocked blocked;
  const int n = std::snprintf(temp_path, sizeof temp_path, "%.*s.%s.XXXXXX", dir_len, target, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof temp_path) return Status::write_failed;
  fd_ = mkstemp(temp_path);
  if (fd_ < 0) return Status::write_failed;
  temp_exists = 1;
  target_ = target;
  if (fchmod(fd_, mode) != 0) {
    discard();
    return Status::write_failed;
  }
  return Status::ok;
}

Status OutputFile::deliver(void* target, const uint8_t* data, size_t size) {
  const OutputFile& file = *static_cast<const OutputFile*>(target);
  return write_all(file.fd_, data, size);
}

Status OutputFile::commit() {
  if (fd_ < 0) return Status::write_failed;
  // close reports what a deferred write could not do.
  const bool closed = close(fd_) == 0;
  fd_ = -1;
  StopSignalsBlocked blocked;
  if (!closed || rename(temp_path, target_) != 0) {
    unlink(temp_path);
    temp_exists = 0;
    return Status::write_failed;
  }
  temp_exists = 0;
  return Status::ok;
}

void OutputFile::discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  StopSignalsBlocked blocked;
  if (temp_exists) unlink(temp_path);
  temp_exists = 0;
}

}  // namespace px
