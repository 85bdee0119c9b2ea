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

// The signals whose default action ends the process and that a handler can
// catch, less SIGPIPE and SIGXFSZ, which the program ignores (see the
// header), and the real-time signals, added where the set is built: each
// removes the temporary file, then ends the process as it would have.
constexpr int handled_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

void add_handled_signals(sigset_t& set) {
  for (int sig : handled_signals) sigaddset(&set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
}

// The action each signal had when the program started (the default, or a
// sanitizer's handler for the faults), put back before the signal ends the
// process.
struct sigaction started_with[NSIG];

// Whether the processor raised `sig` for an instruction (a bad address, an
// invalid opcode, a division by zero): returning from its handler runs the
// instruction again, and it faults again. Sent by kill or raise it is
// none of these (si_code <= 0).
bool is_fault(int sig, const siginfo_t* info) {
  return (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE) && info &&
         info->si_code > 0;
}

// Async-signal-safe: unlink, sigaction and raise only.
void remove_and_reraise(int sig, siginfo_t* info, void*) {
  if (temp_exists) unlink(temp_path);
  sigaction(sig, &started_with[sig], nullptr);
  // A fault recurs as the handler returns, under the restored action, which
  // reports it as it would have (a core dump, or the sanitizer's report).
  // Any other signal is sent again: blocked while the handler runs, it
  // arrives as the handler returns and ends the process by itself.
  if (!is_fault(sig, info)) raise(sig);
}

// Blocks the handled signals for as long as it lives, or for the rest of
// the process once told to keep them blocked.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    add_handled_signals(set);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsBlocked() {
    if (!keep_) sigprocmask(SIG_SETMASK, &old_, nullptr);
  }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;
  void keep_blocked() { keep_ = true; }

 private:
  sigset_t old_;
  bool keep_ = false;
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
  // The handler runs on a stack of its own, so that it runs even when a
  // SIGSEGV comes from a stack that overflowed (unless one is set already: a
  // sanitizer sets its own).
  static char handler_stack[1 << 16];
  stack_t current = {};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    stack_t own = {};
    own.ss_sp = handler_stack;
    own.ss_size = sizeof handler_stack;
    sigaltstack(&own, nullptr);
  }
  struct sigaction stop = {};
  stop.sa_sigaction = remove_and_reraise;
  stop.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&stop.sa_mask);
  add_handled_signals(stop.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&stop.sa_mask, sig) != 1) continue;
    // A signal the process cannot take (some real-time signals under an
    // emulator) keeps its default.
    if (sigaction(sig, nullptr, &started_with[sig]) != 0) continue;
    if (!(started_with[sig].sa_flags & SA_SIGINFO) && started_with[sig].sa_handler == SIG_IGN)
      continue;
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
  SignalsBlocked blocked;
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
  SignalsBlocked blocked;
  if (!closed || rename(temp_path, target_) != 0) {
    unlink(temp_path);
    temp_exists = 0;
    return Status::write_failed;
  }
  temp_exists = 0;
  // The new "out" is in place: the run ends with its "done" line, never by
  // a signal that would tell the caller it failed.
  blocked.keep_blocked();
  return Status::ok;
}

void OutputFile::discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  SignalsBlocked blocked;
  if (temp_exists) unlink(temp_path);
  temp_exists = 0;
}

}  // namespace px
