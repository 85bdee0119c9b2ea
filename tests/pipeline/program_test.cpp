// The program run as a process on archives the writer makes: standard
// output, standard error, exit status and the file "out", in a temporary
// working directory. "out" is written only after a complete decode, and
// replaced as a whole or not at all; the output streams to its temporary
// file, so memory does not grow with it; a run that is stopped leaves nothing
// behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "codecs/cm/cm_model.h"
#include "pipeline/decoder.h"
#include "pipeline/program.h"
#include "pipeline/work_buffers.h"
#include "tests/pipeline/program_runner.h"
#include "tests/support/archive_writer.h"
#include "tests/support/cm_encoder.h"
#include "tests/support/word_run_archive.h"

namespace px {
namespace {

namespace fs = std::filesystem;
using test::ArchiveWriter;
using test::BlockFields;
using test::Bytes;
using test::Process;
using test::ProgramTest;
using test::put;
using test::repeated;
using test::RunSettings;
using test::slurp;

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
  CmBlocks() { model_ = test::make_cm_model(20, 18, 65536); }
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
  while (t.size() < n)
    t += "line " + std::to_string(seed * 7919 + static_cast<int>(t.size()) % 97) +
         " of the output\n";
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
  { std::ofstream f(dir_ / "huge.pxa", std::ios::binary); }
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
// raises SIGXFSZ, whose default action would end the process with no word;
// the program ignores it, so the write fails and the program reports it
// after the lines of the blocks it decoded.
TEST_F(ProgramTest, FailedWriteKeepsTheOldOut) {
  CmBlocks cm;
  const BlockFields big = cm.next(text_of(20000, 6));
  ArchiveWriter w = start();
  w.method(7).block(big, true);
  put(dir_ / "a.pxa", w.bytes());
  put(dir_ / "out", {'k', 'e', 'e', 'p'});
  RunSettings limits;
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
  RunSettings limits;
  limits.address_space = rlim_t{300} << 20;
  const Process p = run({"a.pxa"}, limits);
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "error!\n");
  EXPECT_FALSE(fs::exists(dir_ / "out"));
#endif
}

// The address space figures of the README, as measured: each archive runs
// with its stated `ulimit -v` (KiB) and fails with `error!` 1 MiB below it,
// and the buffers' size is what the work buffers allocate. Only the
// optimised native build is measured (the sanitizers, the emulator and an
// unoptimised program need memory of their own).
TEST_F(ProgramTest, AddressSpaceFiguresOfTheReadme) {
#if !defined(__OPTIMIZE__)
  GTEST_SKIP() << "the figures are those of the release build";
#else
  if (!test::measures_own_memory())
    GTEST_SKIP() << "the emulator or the sanitizers need memory of their own";
  const std::string readme = slurp(fs::path(PX_SOURCE_DIR) / "README.md");
  const auto stated = [&](uint64_t n) {
    std::string digits = std::to_string(n), grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
      if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
      grouped += digits[i];
    }
    return readme.find(grouped) != std::string::npos;
  };
  EXPECT_TRUE(stated(history_guard_size + history_buffer_size + 2 * work_buffer_size));
  EXPECT_TRUE(stated(history_buffer_size));
  EXPECT_TRUE(stated(work_buffer_size));
  struct Figure {
    const char* archive;
    rlim_t kib;
  };
  for (const Figure& f :
       {Figure{"tests/files/good-bwt-blocks.pxa", 692836},
        Figure{"tests/files/good-lz-blocks.pxa", 713320}, Figure{"samples/sample.pxa", 724248}}) {
    SCOPED_TRACE(f.archive);
    EXPECT_TRUE(stated(f.kib));
    fs::copy_file(fs::path(PX_SOURCE_DIR) / f.archive, dir_ / "a.pxa",
                  fs::copy_options::overwrite_existing);
    RunSettings limits;
    limits.address_space = (f.kib + 1024) << 10;
    Process p = run({"a.pxa"}, limits);
    EXPECT_EQ(p.status, 0) << p.out;
    limits.address_space = (f.kib - 1024) << 10;
    p = run({"a.pxa"}, limits);
    EXPECT_EQ(p.status, 1);
    EXPECT_TRUE(p.out.ends_with("error!\n")) << p.out;
  }
#endif
}

// The first and the last 16 bytes of a file.
std::string ends_of(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string a(16, '\0'), b(16, '\0');
  f.read(a.data(), 16);
  f.seekg(-16, std::ios::end);
  f.read(b.data(), 16);
  return a + b;
}

// An output far larger than the memory the program may use: each block goes
// to the temporary file as soon as it is done, so neither the address space
// nor the resident memory grows with the output (1.2 GB here, in 1 GiB of
// address space, of which the buffers reserve 700 MB).
TEST_F(ProgramTest, OutputFarLargerThanItsMemoryStreamsToOut) {
  if (!test::measures_own_memory())
    GTEST_SKIP() << "the emulator or the sanitizers need memory of their own";
  const uint32_t blocks = 12;
  const test::WordRunArchive a = test::word_run_archive(blocks, work_buffer_size);
  put(dir_ / "a.pxa", a.archive);
  RunSettings limits;
  limits.address_space = rlim_t{1} << 30;
  const Process p = run({"a.pxa"}, limits);
  const uint64_t total = uint64_t{blocks} * work_buffer_size;
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.out, repeated(a.block_line, blocks) + "done " + std::to_string(total) + " bytes!\n");
  ASSERT_TRUE(fs::exists(dir_ / "out"));
  EXPECT_EQ(fs::file_size(dir_ / "out"), total);
  EXPECT_EQ(ends_of(dir_ / "out"), repeated("run ", 8));
  // The work buffer the word runs fill, the program and its tables.
  EXPECT_LT(p.max_rss_kb, 400 * 1024);
  EXPECT_EQ(entries(), (std::set<std::string>{"a.pxa", "out"}));
}

// An audio block's stated size is claimed frame by frame as the payload
// gives the frames: one over an empty payload stating 0xFFFFFFFF bytes fails
// at once and small, without filling 4 GB first.
TEST_F(ProgramTest, AudioSizeIsClaimedOnlyAsFramesArrive) {
  BlockFields f;
  f.codec = 2;
  f.unpacked_size = 0xFFFFFFFFu;
  ArchiveWriter w = start();
  w.block(f, false);
  ASSERT_EQ(w.size(), 34u);
  put(dir_ / "a.pxa", w.bytes());
  const Process p = run({"a.pxa"});
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "Decoding audio block -1 (0)\nerror!\n");
  // Filling the stated 4 GB took seconds; failing at once takes a fraction
  // of one. Under the sanitizers or the emulator the program's own start-up
  // (ASan maps the buffers' 670 MiB itself) can take about a second on a
  // loaded machine, so the bound there is looser.
  EXPECT_LT(p.cpu_seconds, test::measures_own_memory() ? 1.0 : 4.0);
  if (test::measures_own_memory()) {
    EXPECT_LT(p.max_rss_kb, 64 * 1024);
  }
  EXPECT_EQ(entries(), (std::set<std::string>{"a.pxa"}));
}

// Every signal whose default action ends the process and that can be caught
// (SIGXCPU is what a soft CPU time limit sends, SIGABRT what abort() raises),
// sent while "out" is being written: the temporary file goes, the old "out"
// stays, and the process ends by the signal itself so that the shell sees
// it. The lines of the blocks decoded so far have reached standard output,
// each as it was printed.
TEST_F(ProgramTest, StopSignalsLeaveNothingBehind) {
  const test::WordRunArchive a = test::word_run_archive(64, 1 << 22);
  put(dir_ / "a.pxa", a.archive);
  const int signals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT,  SIGUSR1, SIGUSR2, SIGALRM,
                         SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL,  SIGPWR,  SIGABRT, SIGTRAP,
                         SIGSYS,  SIGSEGV,   SIGBUS,  SIGRTMIN, SIGRTMAX};
  for (int sig : signals) {
    // qemu-user keeps the last real-time signal for itself: the program
    // under it never sees one.
    if (sig == SIGRTMAX && std::string(PX_EMULATOR).size()) continue;
    SCOPED_TRACE(std::to_string(sig) + " " + strsignal(sig));
    RunSettings settings;
    settings.signal_during_write = sig;
    // A run that ends before the test sees its temporary file is tried
    // again: it tells nothing of the signal.
    Process p;
    for (int attempt = 0; attempt < 5; ++attempt) {
      put(dir_ / "out", {'k', 'e', 'e', 'p'});
      p = run({"a.pxa"}, settings);
      if (!p.missed_write) break;
    }
    ASSERT_FALSE(p.missed_write) << "each run ended before its temporary file held bytes";
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's own handler takes a SIGSEGV or SIGBUS back from the
    // program and ends the process with its report (exit status 1).
    if (sig != SIGSEGV && sig != SIGBUS) {
      EXPECT_EQ(p.signal, sig);
    }
#else
    EXPECT_EQ(p.signal, sig);
#endif
    EXPECT_EQ(slurp(dir_ / "out"), "keep");
    EXPECT_EQ(entries(), (std::set<std::string>{"a.pxa", "out"}));
    EXPECT_TRUE(p.out.starts_with(a.block_line)) << p.out;
    EXPECT_EQ(p.out.find("done"), std::string::npos);
    // A file left behind would be taken for the next run's.
    for (const std::string& name : entries())
      if (name.starts_with(".out.")) fs::remove(dir_ / name);
  }
}

// A signal that arrives once the new "out" is in place is too late to stop
// the run: it ends with its "done" line and exit status 0, never killed with
// the new "out" written (which would tell the caller the run failed).
TEST_F(ProgramTest, SignalAfterTheRenameEndsWithDone) {
  CmBlocks cm;
  const std::string text = text_of(500, 9);
  const BlockFields b = cm.next(text);
  ArchiveWriter w = start();
  w.method(7).block(b, true);
  put(dir_ / "a.pxa", w.bytes());
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1}) {
    SCOPED_TRACE(strsignal(sig));
    put(dir_ / "out", {'o', 'l', 'd'});
    RunSettings settings;
    settings.signal_after_rename = sig;
    const Process p = run({"a.pxa"}, settings);
    EXPECT_TRUE(rename_sent_signal());
    EXPECT_EQ(p.signal, 0);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out,
              "Decoding CM block " + std::to_string(b.payload.size()) + "->500\ndone 500 bytes!\n");
    EXPECT_EQ(slurp(dir_ / "out"), text);
    EXPECT_EQ(entries(), (std::set<std::string>{"a.pxa", "out"}));
  }
}

// A replaced "out" keeps the permission bits of the old one, never its
// set-user-ID, set-group-ID or sticky bit: the new bytes come from an
// archive, and a set-user-ID file of root's would run them with root's
// rights.
TEST_F(ProgramTest, ReplacedOutDropsSetIdAndStickyBits) {
  put(dir_ / "a.pxa", start().bytes());
  for (mode_t mode : {04755, 02755, 06755, 01777, 07777, 04700}) {
    SCOPED_TRACE(testing::Message() << "mode 0" << std::oct << mode);
    put(dir_ / "out", {'o', 'l', 'd'});
    ASSERT_EQ(chmod((dir_ / "out").c_str(), mode), 0);
    struct stat st;
    ASSERT_EQ(stat((dir_ / "out").c_str(), &st), 0);
    // Where the system does not let this user set a bit, there is nothing
    // to drop.
    if ((st.st_mode & 07777) != mode) continue;
    const Process p = run({"a.pxa"});
    EXPECT_EQ(p.status, 0);
    ASSERT_EQ(stat((dir_ / "out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode & 0777);
  }
}

// A standard output that is closed, or whose reader has gone away (as with
// `pxunpack a.pxa | head -1`), does not stop the extraction: "out" is written
// as always, with none of the lines in it, and the exit status is the
// decoding's.
TEST_F(ProgramTest, StandardOutputClosedOrGoneStillWritesOut) {
  CmBlocks cm;
  const std::string text = text_of(3000, 8);
  ArchiveWriter w = start();
  w.method(7).block(cm.next(text.substr(0, 1000)), true).block(cm.next(text.substr(1000)), true);
  put(dir_ / "a.pxa", w.bytes());
  for (test::StdoutKind kind : {test::StdoutKind::closed, test::StdoutKind::dead_pipe}) {
    SCOPED_TRACE(kind == test::StdoutKind::closed ? "closed" : "reader gone");
    fs::remove(dir_ / "out");
    RunSettings settings;
    settings.stdout_kind = kind;
    const Process p = run({"a.pxa"}, settings);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(slurp(dir_ / "out"), text);
    EXPECT_EQ(entries(), (std::set<std::string>{"a.pxa", "out"}));
  }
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
