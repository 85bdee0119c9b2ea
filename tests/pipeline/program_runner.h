// Runs the built program as a process in a temporary working directory
// (through the emulator in the 32-bit build): its standard output and error,
// how it ended, and what it cost (peak resident memory, processor time).
// Limits, a standard output that is closed or whose reader has gone, and a
// signal sent while the program writes "out" or just after it renamed it
// into place are set per run.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace px::test {

namespace fs = std::filesystem;

struct Process {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  int signal = 0;   // the signal that ended it, 0 when it exited
  std::string out, err;
  long max_rss_kb = 0;  // peak resident set
  double cpu_seconds = 0;
  // With signal_during_write: the program ended before its temporary file
  // held bytes (a loaded machine can keep the test from looking in time), so
  // no signal was sent and the run says nothing of the signal.
  bool missed_write = false;
};

enum class StdoutKind {
  file,       // captured
  closed,     // descriptor 1 not open at all
  dead_pipe,  // a pipe whose reading end is already closed
};

struct RunSettings {
  rlim_t address_space = 0;  // RLIMIT_AS in bytes, 0 = none
  rlim_t file_size = 0;      // RLIMIT_FSIZE in bytes, 0 = none
  StdoutKind stdout_kind = StdoutKind::file;
  // Sent once the temporary file of "out" exists and holds bytes.
  int signal_during_write = 0;
  // Sent by the program's own rename() as it returns (a preloaded library
  // wraps it), as if it came from outside just after the new "out" took the
  // place of the old.
  int signal_after_rename = 0;
};

// Whether the program runs natively and unsanitized, so that its address
// space and resident memory are its own (the emulator and the sanitizers
// reserve and touch memory of their own).
inline bool measures_own_memory() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return std::string(PX_EMULATOR).empty();
#endif
}

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// `line` n times over (the progress lines of n like blocks).
inline std::string repeated(const std::string& line, uint32_t n) {
  std::string all;
  for (uint32_t i = 0; i < n; ++i) all += line;
  return all;
}

inline void put(const fs::path& p, const std::vector<uint8_t>& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class ProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pxunpack_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    fs::remove_all(dir_);
    fs::remove(dir_.string() + ".renamed");
  }

  // The names in dir_ (the run's own capture files are gone by then).
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  // Whether the temporary file of "out" exists and holds bytes.
  bool temp_file_written() const {
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      std::error_code ec;
      if (name.rfind(".out.", 0) == 0 && fs::file_size(e.path(), ec) > 0 && !ec) return true;
    }
    return false;
  }

  // Whether the preloaded rename() sent its signal in the last run.
  bool rename_sent_signal() const { return fs::exists(dir_.string() + ".renamed"); }

  Process run(const std::vector<std::string>& args, const RunSettings& settings = {}) {
    std::vector<std::string> argv;
    if (std::string(PX_EMULATOR).size()) argv.push_back(PX_EMULATOR);
    argv.push_back(PXUNPACK_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    // Outside dir_, so that the program sees only its own files there.
    const fs::path out_file = dir_.string() + ".stdout", err_file = dir_.string() + ".stderr";
    const fs::path renamed_mark = dir_.string() + ".renamed";
    fs::remove(renamed_mark);
    int dead_pipe[2] = {-1, -1};
    if (settings.stdout_kind == StdoutKind::dead_pipe) {
      EXPECT_EQ(pipe(dead_pipe), 0);
      close(dead_pipe[0]);
    }
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(126);
      switch (settings.stdout_kind) {
        case StdoutKind::file: {
          const int o = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          dup2(o, 1);
          close(o);
          break;
        }
        case StdoutKind::closed: close(1); break;
        case StdoutKind::dead_pipe:
          dup2(dead_pipe[1], 1);
          close(dead_pipe[1]);
          break;
      }
      const int e = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(e, 2);
      close(e);
      // The program sets its own dispositions; start from the defaults, with
      // nothing blocked, and no core dumps in the working directory.
      for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      const rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      if (settings.signal_after_rename) {
        // Under the emulator the variable goes to the program, not to the
        // emulator itself (which would load the 32-bit library into its own
        // 64-bit process).
        const std::string preload = std::string("LD_PRELOAD=") + PX_RENAME_SIGNAL_LIBRARY;
        if (std::string(PX_EMULATOR).size()) {
          setenv("QEMU_SET_ENV", preload.c_str(), 1);
        } else {
          setenv("LD_PRELOAD", PX_RENAME_SIGNAL_LIBRARY, 1);
        }
        setenv("PX_SIGNAL_AFTER_RENAME", std::to_string(settings.signal_after_rename).c_str(), 1);
        setenv("PX_SIGNAL_AFTER_RENAME_MARK", renamed_mark.c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer wants its runtime loaded first; the wrapper is not
        // instrumented and comes before it.
        const char* asan = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS",
               (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
#endif
      }
      if (settings.address_space) {
        const rlimit lim{settings.address_space, settings.address_space};
        setrlimit(RLIMIT_AS, &lim);
      }
      if (settings.file_size) {
        const rlimit lim{settings.file_size, settings.file_size};
        setrlimit(RLIMIT_FSIZE, &lim);
      }
      execvp(cargv[0], cargv.data());
      _exit(127);
    }
    if (dead_pipe[1] >= 0) close(dead_pipe[1]);
    Process p;
    if (pid < 0) {
      ADD_FAILURE() << "cannot start " << cargv[0];
      return p;
    }
    if (settings.signal_during_write) {
      // Poll until the program writes its temporary file (or has ended).
      int status = 0;
      while (!temp_file_written()) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
          p.missed_write = true;
          fs::remove(out_file);
          fs::remove(err_file);
          return p;
        }
        if (std::chrono::steady_clock::now() - started > std::chrono::seconds(120)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      kill(pid, settings.signal_during_write);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    p.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    p.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    p.max_rss_kb = usage.ru_maxrss;
    p.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    p.out = slurp(out_file);
    p.err = slurp(err_file);
    fs::remove(out_file);
    fs::remove(err_file);
    return p;
  }

  fs::path dir_;
};

}  // namespace px::test
