// The program run as a process on archives the writer makes: standard
// output, standard error, exit status and the file "out", in a temporary
// working directory. "out" is written only after a complete decode.
#include <fcntl.h>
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
#include <string>
#include <vector>

#include "pipeline/decoder.h"
#include "pipeline/program.h"
#include "tests/support/archive_writer.h"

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

class ProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pxunpack_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the program (through the emulator in the 32-bit build) in dir_.
  // `address_space_limit` (bytes, 0 = none) caps the program's memory.
  Process run(const std::vector<std::string>& args, rlim_t address_space_limit = 0) {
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
    if (address_space_limit == 0) {
      rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    } else {
      pid = fork();
      if (pid == 0) {
        const int o = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        const rlimit lim{address_space_limit, address_space_limit};
        setrlimit(RLIMIT_AS, &lim);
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

BlockFields cm_block(uint32_t unpacked) {
  BlockFields s;
  s.payload = {0x31, 0x41, 0x59, 0x26, 0x53};
  s.unpacked_size = unpacked;
  return s;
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

  // Context-mixing blocks: "out" holds what the in-process run decodes.
  ArchiveWriter w = start();
  w.method(7).block(cm_block(40), true).record(3, {1, 2}).block(cm_block(24), true);
  put(dir_ / "b.pxa", w.bytes());
  p = run({"b.pxa"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, "Decoding CM block 5->40\nDecoding CM block 5->24\ndone 64 bytes!\n");
  EXPECT_EQ(p.err, "");
  DecodeOptions small;
  small.history_size = 1024;
  small.work_size = 1024;
  const RunResult r = decode_archive(w.bytes().data(), w.size(), small);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(slurp(dir_ / "out"), std::string(r.output.begin(), r.output.end()));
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
  ArchiveWriter w = start();
  BlockFields bad = cm_block(5);
  bad.has_size = 2;
  w.method(7).block(cm_block(10), true).block(bad, true).block(cm_block(10), true);
  put(dir_ / "bad.pxa", w.bytes());
  Process p = run({"bad.pxa"});
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "Decoding CM block 5->10\nDecoding CM block 5->5\nerror!\n");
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
  put(dir_ / "a.pxa", start().bytes());
  fs::create_directory(dir_ / "out");
  const Process p = run({"a.pxa"});
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "");
  EXPECT_NE(p.err.find("out"), std::string::npos) << p.err;
  fs::remove(dir_ / "out");

  // "out" opens but cannot take the bytes: the write is checked to the end.
  if (fs::exists("/dev/full")) {
    ArchiveWriter w = start();
    w.method(7).block(cm_block(100), true);
    put(dir_ / "b.pxa", w.bytes());
    fs::create_symlink("/dev/full", dir_ / "out");
    const Process q = run({"b.pxa"});
    EXPECT_EQ(q.status, 1);
    EXPECT_EQ(q.out, "Decoding CM block 5->100\n");
    EXPECT_NE(q.err.find("out"), std::string::npos) << q.err;
  }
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
  const Process p = run({"a.pxa"}, rlim_t{300} << 20);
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
