// The program run as a process on archives the writer makes: standard
// output, standard error, exit status and the file "out", in a temporary
// working directory. "out" is written only after a complete decode, and
// replaced as a whole or not at all.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "codecs/cm/cm_model.h"
#include "pipeline/decoder.h"
#include "pipeline/program.h"
#include "tests/support/archive_writer.h"
#include "tests/support/cm_encoder.h"

extern char** environ;

namespace px {
namespace {

namespace fs = std::filesystem;
using test::ArchiveWriter;
using test::BlockFields;
using test::Bytes;

struct Process {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void put(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Limits set in the child before it starts the program (bytes, 0 = none).
struct Limits {
  rlim_t address_space = 0;
  rlim_t file_size = 0;  // with SIGXFSZ ignored, so that the write fails
};

class ProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pxunpack_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The names in dir_ (the run's own capture files are gone by then).
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  // Runs the program (through the emulator in the 32-bit build) in dir_.
  Process run(const std::vector<std::string>& args, Limits limits = {}) {
    std::vector<std::string> argv;
    if (std::string(PX_EMULATOR).size()) argv.push_back(PX_EMULATOR);
    argv.push_back(PXUNPACK_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    const fs::path out_file = dir_ / ".stdout", err_file = dir_ / ".stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const fs::path here = fs::current_path();
    fs::current_path(dir_);
    pid_t pid;
    int rc;
    if (limits.address_space == 0 && limits.file_size == 0) {
      rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    } else {
      pid = fork();
      if (pid == 0) {
        const int o = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        if (limits.address_space) {
          const rlimit lim{limits.address_space, limits.address_space};
          setrlimit(RLIMIT_AS, &lim);
        }
        if (limits.file_size) {
          signal(SIGXFSZ, SIG_IGN);  // kept across exec
          const rlimit lim{limits.file_size, limits.file_size};
          setrlimit(RLIMIT_FSIZE, &lim);
        }
        execvp(cargv[0], cargv.data());
        _exit(127);
      }
      rc = pid > 0 ? 0 : -1;
    }
    fs::current_path(here);
    posix_spawn_file_actions_destroy(&actions);
    Process p;
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << cargv[0];
      return p;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    p.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    p.out = slurp(out_file);
    p.err = slurp(err_file);
    fs::remove(out_file);
    fs::remove(err_file);
    return p;
  }

  fs::path dir_;
};

ArchiveWriter start() {
  ArchiveWriter w;
  w.signature();
  return w;
}

// Context-mixing blocks as an archive holds them: one encoder model runs
// through the blocks after the method record, as the program's decoder will.
// The method record (7, 0, 0, 0) gives a 64 KiB match history and the
// smallest tables.
class CmBlocks {
 public:
  CmBlocks() {
    model_ = create_cm_model(20, 18, 65536);
  }
  BlockFields next(const std::string& text) {
    BlockFields s;
    const Bytes plain(text.begin(), text.end());
    s.payload = test::encode_cm_block(*model_, plain);
    s.unpacked_size = static_cast<uint32_t>(plain.size());
    return s;
  }

 private:
  CmModelPtr model_;
};

std::string text_of(size_t n, int seed) {
  std::string t;
  while (t.size() < n) t += "line " + std::to_string(seed * 7919 + static_cast<int>(t.size()) % 97) + " of the output\n";
  t.resize(n);
  return t;
}

TEST_F(ProgramTest, SuccessWritesOutAndTheDoneLine) {
  // Signature only, with extra arguments that are ignored; an existing "out"
  // is overwritten.
  put(dir_ / "a.pxa", start().bytes());
  put(dir_ / "out", {'o', 'l', 'd'});
  Process p = run({"a.pxa", "ignored", "also-ignored"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, "done 0 bytes!\n");
  EXPECT_EQ(p.err, "");
  EXPECT_TRUE(fs::exists(dir_ / "out"));
  EXPECT_EQ(fs::file_size(dir_ / "out"), 0u);

  // Context-mixing blocks: "out" holds what was encoded, replacing the
  // longer "out" of before as a whole, with no temporary file left.
  CmBlocks cm;
  const std::string first = text_of(40, 1), second = text_of(24, 2);
  const BlockFields a = cm.next(first), b = cm.next(second);
  ArchiveWriter w = start();
  w.method(7).block(a, true).record(3, {1, 2}).block(b, true);
  put(dir_ / "b.pxa", w.bytes());
  put(dir_ / "out", Bytes(1000, 'x'));
  // The replacement keeps the permissions of the file it replaces.
  const auto perms = fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read;
  fs::permissions(dir_ / "out", perms);
  p = run({"b.pxa"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, "Decoding CM block " + std::to_string(a.payload.size()) +
                       "->40\nDecoding CM block " + std::to_string(b.payload.size()) +
                       "->24\ndone 64 bytes!\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(slurp(dir_ / "out"), first + second);
  EXPECT_EQ(fs::status(dir_ / "out").permissions(), perms);
  EXPECT_EQ(entries(), (std::set<std::string>{"a.pxa", "b.pxa", "out"}));
}

TEST_F(ProgramTest, DefaultPathWithoutArguments) {
  put(dir_ / "archive.pxa", start().bytes());
  const Process p = run({});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, "done 0 bytes!\n");
}

TEST_F(ProgramTest, DecodeFailuresLeaveOutUntouched) {
  put(dir_ / "out", {'k', 'e', 'e', 'p'});
  // A failing block after a good one: its line, then the error.
  CmBlocks cm;
  const BlockFields good = cm.next(text_of(10, 3));
  BlockFields bad = cm.next(text_of(5, 4));
  bad.has_size = 2;
  ArchiveWriter w = start();
  w.method(7).block(good, true).block(bad, true).block(cm.next(text_of(10, 5)), true);
  put(dir_ / "bad.pxa", w.bytes());
  Process p = run({"bad.pxa"});
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "Decoding CM block " + std::to_string(good.payload.size()) +
                       "->10\nDecoding CM block " + std::to_string(bad.payload.size()) +
                       "->5\nerror!\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(slurp(dir_ / "out"), "keep");

  // An empty archive fails the signature check.
  put(dir_ / "empty.pxa", {});
  p = run({"empty.pxa"});
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "error!\n");
  EXPECT_EQ(slurp(dir_ / "out"), "keep");
}

TEST_F(ProgramTest, FileErrorsGoToStandardError) {
  Process p = run({"missing.pxa"});
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "missing.pxa: file open error\n");

  // 2^31 bytes (sparse): beyond the signed 32-bit size.
  {
    std::ofstream f(dir_ / "huge.pxa", std::ios::binary);
  }
  fs::resize_file(dir_ / "huge.pxa", uintmax_t{1} << 31);
  p = run({"huge.pxa"});
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "huge.pxa: error reading\n");
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(ProgramTest, UnwritableOutIsReportedWithoutTheDoneLine) {
  // "out" is a directory: the finished file cannot be renamed over it.
  put(dir_ / "a.pxa", start().bytes());
  fs::create_directory(dir_ / "out");
  const Process p = run({"a.pxa"});
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "");
  EXPECT_NE(p.err.find("out"), std::string::npos) << p.err;
  EXPECT_TRUE(fs::is_directory(dir_ / "out"));
  EXPECT_EQ(entries(), (std::set<std::string>{"a.pxa", "out"}));
}

// A write that fails part way (here a file size limit, as a full disk would)
// leaves the old "out" as it was and no temporary file behind. The limit
// raises SIGXFSZ, which would end the process; ignored, the write fails and
// the program reports it.
TEST_F(ProgramTest, FailedWriteKeepsTheOldOut) {
  CmBlocks cm;
  const BlockFields big = cm.next(text_of(20000, 6));
  ArchiveWriter w = start();
  w.method(7).block(big, true);
  put(dir_ / "a.pxa", w.bytes());
  put(dir_ / "out", {'k', 'e', 'e', 'p'});
  Limits limits;
  limits.file_size = 4096;
  const Process p = run({"a.pxa"}, limits);
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "Decoding CM block " + std::to_string(big.payload.size()) + "->20000\n");
  EXPECT_EQ(p.err, "out: error writing\n");
  EXPECT_EQ(slurp(dir_ / "out"), "keep");
  EXPECT_EQ(entries(), (std::set<std::string>{"a.pxa", "out"}));

  // The same limit with no "out" before: none after.
  fs::remove(dir_ / "out");
  EXPECT_EQ(run({"a.pxa"}, limits).status, 1);
  EXPECT_EQ(entries(), (std::set<std::string>{"a.pxa"}));
  // Without the limit the same archive decodes.
  EXPECT_EQ(run({"a.pxa"}).status, 0);
  EXPECT_EQ(slurp(dir_ / "out"), text_of(20000, 6));
}

TEST_F(ProgramTest, OutOfMemoryIsAnErrorNotACrash) {
  // The work buffers need more than 700 MB; with 300 MB of address space the
  // program must fail cleanly. Sanitizers and the emulator need large
  // address-space reservations of their own, so only the plain native build
  // runs this.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address-space limit conflicts with the sanitizer";
#else
  if (std::string(PX_EMULATOR).size()) GTEST_SKIP() << "runs under an emulator";
  put(dir_ / "a.pxa", start().bytes());
  Limits limits;
  limits.address_space = rlim_t{300} << 20;
  const Process p = run({"a.pxa"}, limits);
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "error!\n");
  EXPECT_FALSE(fs::exists(dir_ / "out"));
#endif
}

TEST(ArchivePath, FirstArgumentOrTheDefault) {
  char prog[] = "pxunpack", a[] = "a.pxa", b[] = "b";
  char* none[] = {nullptr};
  char* only_prog[] = {prog, nullptr};
  char* two[] = {prog, a, b, nullptr};
  EXPECT_STREQ(archive_path_from_args(0, none), default_archive_path);  // argc may be 0
  EXPECT_STREQ(archive_path_from_args(1, only_prog), default_archive_path);
  EXPECT_STREQ(archive_path_from_args(3, two), "a.pxa");
}

}  // namespace
}  // namespace px
