// The text chain as a whole: the order of its stages and its buffer swaps,
// the two bits without a stage, round trips of every flag alone and
// combined on generated text and on text files of this machine (skipped,
// visibly, when absent), and whole archives with CM and LZ blocks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "codecs/cm/cm_model.h"
#include "codecs/lz/lz_model.h"
#include "filters/text/dictionary_tables.h"
#include "filters/text/text_filter_chain.h"
#include "pipeline/decoder.h"
#include "tests/support/archive_writer.h"
#include "tests/support/cm_encoder.h"
#include "tests/support/lz_encoder.h"
#include "tests/support/test_rng.h"
#include "tests/support/text_encoder.h"
#include "tests/text/text_test_util.h"

namespace px {
namespace {

using test::S;
using test::T;
using test::Text;

// The 32-bit build runs under an emulator: keep its data small.
constexpr size_t scale = sizeof(void*) == 4 ? 4 : 1;

struct Buffers {
  Text a, b;
  WorkPair pair;
  Buffers(const Text& block, uint32_t cap) : a(std::max<size_t>(cap, block.size())), b(cap) {
    std::copy(block.begin(), block.end(), a.begin());
    pair = {a.data(), b.data(), static_cast<uint32_t>(block.size()), cap};
  }
  Text result() const { return Text(pair.current, pair.current + pair.length); }
};

struct ChainRun {
  Status status;
  Text bytes;
  bool in_first_buffer;
};

// The dictionary the tests below hand the word stage: none unless a test
// gives one for its duration.
const DictionaryTables* test_words = nullptr;

struct DictionaryInstalled {
  explicit DictionaryInstalled(const DictionaryTables* d) { test_words = d; }
  ~DictionaryInstalled() { test_words = nullptr; }
};

ChainRun run_chain(const Text& block, uint8_t flags, bool permute = false, const Text& numbers = {},
                   const Text& line_breaks = {}, uint32_t cap = 0) {
  Buffers buf(block, cap ? cap : static_cast<uint32_t>(block.size() * 3 + 64));
  TextChainSettings settings;
  settings.flags = flags;
  settings.permute_letters = permute;
  settings.number_data = ByteView(numbers.data(), numbers.size());
  settings.line_break_data = ByteView(line_breaks.data(), line_breaks.size());
  settings.dictionary = test_words;
  const Status s = run_text_chain(settings, buf.pair);
  return {s, s == Status::ok ? buf.result() : Text{}, buf.pair.current == buf.a.data()};
}

TEST(TextChain, OrderSwapsAndStagelessBits) {
  const Text block = T("The line\r\nends.  12 ab\r\nx\r\n");
  // No flags: nothing runs, nothing swaps.
  ChainRun r = run_chain(block, 0);
  ASSERT_EQ(r.status, Status::ok);
  EXPECT_EQ(r.bytes, block);
  EXPECT_TRUE(r.in_first_buffer);
  // One stage: one swap. Two stages: back in the first buffer.
  r = run_chain(block, 0x01);
  ASSERT_EQ(r.status, Status::ok);
  EXPECT_FALSE(r.in_first_buffer);
  r = run_chain(block, 0x11);
  ASSERT_EQ(r.status, Status::ok);
  EXPECT_TRUE(r.in_first_buffer);
  // Numbers run before line endings: the number stage sees the LF-only text
  // (with an empty stream the placeholders 1 and 2 become f and F).
  EXPECT_EQ(S(run_chain(T("ab 12 x\ny\n\r\n"), 0x11).bytes), "ab fF x\ny\n\r\n");
  // The bits without a stage fail the block, alone or with others.
  for (const int flags : {0x80, 0x40, 0xC0, 0x81, 0x41, 0x7F, 0xFF}) {
    SCOPED_TRACE(flags);
    EXPECT_NE(run_chain(block, static_cast<uint8_t>(flags)).status, Status::ok);
  }
  // Empty input, and a block too short for the number stage.
  EXPECT_NE(run_chain({}, 0x01).status, Status::ok);
  EXPECT_NE(run_chain(T("ab 3 c 4 "), 0x10).status, Status::ok);
  EXPECT_EQ(run_chain(T("ab 3 c 4 d"), 0x10).status, Status::ok);
}

TEST(TextChain, PermutationBeforeTheFinalSpaceTest) {
  // With the permutation 0x26 becomes the final space; a space becomes 0x27.
  const Text ends_in_26 = {'l', 'l', 0x26};
  const ChainRun r = run_chain(ends_in_26, 0x08, true);
  ASSERT_EQ(r.status, Status::ok);
  EXPECT_EQ(S(r.bytes), "ll");
  EXPECT_NE(run_chain(T("ll "), 0x08, true).status, Status::ok);
  EXPECT_EQ(S(run_chain(T("ll "), 0x08, false).bytes), "ll");
}

// Text with every feature the forward transforms know: markup, numbers,
// capitals, short words, addresses, long and repeated line starts, CR LF
// and CR line endings.
Text generated_text(size_t size, uint64_t seed) {
  test::Rng rng(seed);
  const char* words[] = {"the",        "The",    "archive", "and",  "of",
                         "to",         "is",     "block",   "NASA", "HTML",
                         "x",          "I",      "a",       "an",   "decoder",
                         "unpackers",  "stream", "history", "its",  "transformation",
                         "compressed", "on",     "v",       "Why",  "ALL",
                         "e.g.",       "it's"};
  std::string s;
  int depth = 0;
  const char* tags[] = {"p", "div", "span", "li", "table", "td", "b"};
  std::vector<const char*> open;
  while (s.size() < size) {
    const uint32_t r = rng() % 40;
    if (r < 22) {
      s += words[rng() % (sizeof words / sizeof *words)];
    } else if (r < 26) {
      char buf[48];
      const uint32_t f = rng() % 6;
      if (f == 0) std::snprintf(buf, sizeof buf, "%u", rng() % 100000);
      if (f == 1) std::snprintf(buf, sizeof buf, "-%u.%02u", rng() % 1000, rng() % 100);
      if (f == 2) std::snprintf(buf, sizeof buf, "0x%08X", rng());
      if (f == 3)
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", rng() % 4 ? 10u : rng() % 256, rng() % 3,
                      rng() % 256, rng() % 4);
      if (f == 4)
        std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", 1990 + rng() % 40, 1 + rng() % 12,
                      1 + rng() % 28);
      if (f == 5) std::snprintf(buf, sizeof buf, "%u%u", rng(), rng());
      s += buf;
    } else if (r < 30 && depth < 6) {
      const char* t = tags[rng() % 7];
      s += std::string("<") + t + (rng() % 3 ? ">" : " class=\"c\">");
      open.push_back(t);
      ++depth;
    } else if (r < 33 && depth > 0) {
      s += std::string("</") + open.back() + ">";
      open.pop_back();
      --depth;
    } else if (r == 33) {
      s += "<br>";
    } else if (r == 34) {
      s += rng() % 2 ? "\r\n" : "\n";
    } else if (r == 35) {
      s += "\nThe archive ";
    } else if (r == 36) {
      s += rng() % 4 ? "\n" : "\r";
    } else {
      s += rng() % 5 ? " " : ", ";
    }
    if (r < 26) s += rng() % 4 ? " " : (rng() % 2 ? ". " : "\n");
  }
  s += "end.\n";
  return T(s);
}

void check_chain_round_trip(const Text& text, uint8_t flags, bool permute,
                            const std::string& what) {
  SCOPED_TRACE(what + " flags " + std::to_string(flags) + (permute ? " permuted" : ""));
  test::WordOptions words;
  words.permute = permute;
  words.dictionary = test_words;
  const test::ChainEncoding e = test::encode_text_chain(text, static_cast<uint8_t>(flags), words);
  const ChainRun r = run_chain(e.data, flags, permute, e.number_data, e.line_break_data);
  ASSERT_EQ(r.status, Status::ok) << status_name(r.status);
  ASSERT_EQ(r.bytes.size(), text.size());
  ASSERT_TRUE(r.bytes == text)
      << "first difference at "
      << std::mismatch(r.bytes.begin(), r.bytes.end(), text.begin()).first - r.bytes.begin();
}

// An opening tag decides whether it closes itself from the next 33 bytes
// the stage reads. Here the plain text's window ends in "/>" (not pushed),
// but with the "</>" after it shortened to "</" the stored window ends in
// "y>" (pushed), and the shortened tag would read back as "</abcd>": the
// encoder must notice and write that closing tag in full. (Found by the
// text fuzzer.)
TEST(TextChain, ShortenedClosingTagInsideASelfClosingWindow) {
  check_chain_round_trip(T("<abcd</>xy>"), 0x04, false, "tag window");
  check_chain_round_trip(T("a <tag\xb8value</>\na\rgt <p>x</p> <tag>value</>"), 0x04, false,
                         "the fuzzer's text");
}

TEST(TextChain, EveryFlagAloneAndCombinedRoundTrips) {
  const Text text = generated_text(60000 / scale, 3);
  for (uint32_t flags = 1; flags < 64; ++flags) {
    if (flags & 0x08) continue;  // below, with and without a dictionary
    check_chain_round_trip(text, static_cast<uint8_t>(flags), false, "generated");
  }
  for (const bool dictionary : {false, true}) {
    const DictionaryInstalled installed(dictionary ? &test::test_dictionary() : nullptr);
    for (const int flags : {0x08, 0x18, 0x0C, 0x0A, 0x28, 0x09, 0x3F}) {
      for (const bool permute : {false, true})
        check_chain_round_trip(text, static_cast<uint8_t>(flags), permute,
                               dictionary ? "dictionary" : "no dictionary");
    }
  }
}

TEST(TextChain, RandomBytesRoundTrip) {
  // The forward transforms and the stages agree on any bytes, not just text.
  test::Rng rng(9);
  for (int round = 0; round < 20; ++round) {
    Text t(2000 + rng() % 2000);
    const uint32_t alphabet = round % 2 ? 256 : 16;
    for (uint8_t& b : t) {
      const uint32_t v = rng() % alphabet;
      b = alphabet == 16 ? static_cast<uint8_t>(" \n\r<>/0123abcxA\x7F"[v])
                         : static_cast<uint8_t>(v);
    }
    check_chain_round_trip(t, 0x3F, round % 3 == 0, "random " + std::to_string(round));
  }
}

// Files of this machine: changelogs, HTML, XML, licence text, C source.
std::vector<std::filesystem::path> machine_text_files() {
  std::vector<std::filesystem::path> found;
  for (const char* p :
       {"/usr/share/common-licenses/GPL-3", "/usr/share/doc/base-passwd/users-and-groups.html",
        "/usr/share/doc/python3/python-policy.html", "/usr/share/xml/iso-codes/iso_3166-1.xml",
        "/usr/share/doc/dpkg/spec/triggers.txt", "/usr/include/stdio.h",
        "/usr/share/doc/zlib1g-dev/examples/zlib_how.html"}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec))
      found.emplace_back(p);
    else
      std::printf("[ NOTE     ] %s not found, skipped\n", p);
  }
  return found;
}

Text read_file(const std::filesystem::path& p, size_t limit) {
  std::ifstream f(p, std::ios::binary);
  Text b(limit);
  f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(limit));
  b.resize(static_cast<size_t>(f.gcount()));
  return b;
}

Text csv_text(size_t rows) {
  test::Rng rng(4);
  std::string s = "id,name,amount,date,ratio\r\n";
  for (size_t i = 0; i < rows; ++i) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%zu,Item %u,%u.%02u,2024-%02u-%02u,0x%04x\r\n", i + 1,
                  rng() % 50, rng() % 10000, rng() % 100, 1 + rng() % 12, 1 + rng() % 28,
                  rng() % 65536);
    s += buf;
  }
  return T(s);
}

TEST(TextChain, MachineFilesRoundTrip) {
  const auto files = machine_text_files();
  std::vector<std::pair<std::string, Text>> inputs = {{"csv", csv_text(2000 / scale)}};
  for (const auto& f : files) inputs.emplace_back(f.string(), read_file(f, 200000 / scale));
  if (files.empty())
    std::printf("[ NOTE     ] no text files of this machine: generated CSV only\n");
  const DictionaryInstalled installed(&test::test_dictionary());
  for (const auto& [name, text] : inputs) {
    if (text.size() < 10) continue;
    for (const int flags : {0x10, 0x08, 0x04, 0x02, 0x20, 0x01, 0x3F})
      for (const bool permute : {false, true})
        check_chain_round_trip(text, static_cast<uint8_t>(flags), permute, name);
  }
}

TEST(TextChain, CapacityIsKeptByEveryGrowingStage) {
  // Each stage that grows the text fails when its output passes the
  // capacity, and succeeds with exactly enough.
  const DictionaryInstalled installed(&test::test_dictionary());
  const Text text = generated_text(3000, 8);
  for (const int flags : {0x08, 0x04, 0x20, 0x01}) {
    SCOPED_TRACE(flags);
    const test::ChainEncoding e = test::encode_text_chain(text, static_cast<uint8_t>(flags), {});
    // The word stage writes the final space before it drops it.
    const uint32_t need = static_cast<uint32_t>(text.size() + (flags == 0x08 ? 1 : 0));
    EXPECT_EQ(run_chain(e.data, static_cast<uint8_t>(flags), false, {}, {}, need).status,
              Status::ok);
    EXPECT_EQ(run_chain(e.data, static_cast<uint8_t>(flags), false, {}, {}, need - 1).status,
              Status::no_room);
  }
}

// ------------------------------------------------------------- whole archives

Text encode_cm(const Text& data) {
  CmModelPtr m = test::make_cm_model(20, 18, 65536);  // what method(7, 0, 0, 0) builds
  return test::encode_cm_block(*m, data);
}

Text encode_lz(const Text& data) {
  Text history(64 + data.size());
  std::copy(data.begin(), data.end(), history.begin() + 64);
  auto model = std::make_unique<LzModel>();
  model->init();
  test::LzGreedyParser parser(history.data() + 64);
  auto payload = test::encode_lz_block(*model, parser, history.data() + 64,
                                       static_cast<uint32_t>(data.size()), history.data() + 64);
  EXPECT_TRUE(payload);
  return payload ? *payload : Text{};
}

RunResult run_archive(const Text& text, uint8_t flags, bool cm, const test::ChainEncoding& e) {
  test::BlockFields s;
  s.codec = cm ? 0 : 1;
  s.payload = cm ? encode_cm(e.data) : encode_lz(e.data);
  s.unpacked_size = static_cast<uint32_t>(e.data.size());
  s.has_text_transform = 1;
  s.text_flags = flags;
  s.number_data = e.number_data;
  s.line_break_data = e.line_break_data;
  test::ArchiveWriter w;
  w.signature();
  if (cm)
    w.method(7, 0, 0, 0);
  else
    w.method(1);
  w.block(s, cm);
  DecodeOptions options;
  options.history_size = e.data.size() + text.size() + 4096;
  options.work_size = std::max(e.data.size(), text.size()) + 1024;
  options.dictionary = test_words;
  return decode_archive(w.bytes().data(), w.size(), options);
}

TEST(TextChainArchive, CmAndLzBlocksRoundTrip) {
  const DictionaryInstalled installed(&test::test_dictionary());
  const Text text = generated_text(20000 / scale, 12);
  for (const bool cm : {true, false}) {
    for (const int flags : {0x3F, 0x10, 0x08, 0x04, 0x02, 0x20, 0x01}) {
      SCOPED_TRACE(std::string(cm ? "CM" : "LZ") + " flags " + std::to_string(flags));
      test::WordOptions words;
      words.permute = !cm;  // blocks not decoded by the CM codec are permuted
      words.dictionary = &test::test_dictionary();
      const test::ChainEncoding e =
          test::encode_text_chain(text, static_cast<uint8_t>(flags), words);
      const RunResult r = run_archive(text, static_cast<uint8_t>(flags), cm, e);
      ASSERT_EQ(r.exit_status(), 0) << r.stdout_text;
      EXPECT_TRUE(r.output == text);
    }
  }
}

TEST(TextChainArchive, FailuresEndTheRun) {
  const Text text = generated_text(4000, 13);
  // A word code without a dictionary, the stageless bits, and a block that
  // the number stage rejects: "error!", exit 1, no output.
  test::WordOptions words;
  words.dictionary = &test::test_dictionary();
  const test::ChainEncoding with_codes = test::encode_text_chain(text, 0x08, words);
  struct Case {
    const char* why;
    uint8_t flags;
    test::ChainEncoding e;
  } cases[] = {
      {"word code, no dictionary", 0x08, with_codes},
      {"bit 0x40", 0x41, test::encode_text_chain(text, 0x01)},
      {"bit 0x80", 0x81, test::encode_text_chain(text, 0x01)},
      {"numbers on 9 bytes", 0x10, {T("ab 3 c 4 "), {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const RunResult r = run_archive(text, c.flags, true, c.e);
    EXPECT_EQ(r.exit_status(), 1);
    EXPECT_TRUE(r.output.empty());
    EXPECT_NE(r.stdout_text.find("error!\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace px
