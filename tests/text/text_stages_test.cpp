// The text chain's stages one by one: the worked examples as tables,
// fixtures whose side data is empty (every decision then decodes as 1, so
// the result is known without an encoder), and round trips through the
// test-side forward transforms, which run the stages' own model code.
#include "filters/text/text_stages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "filters/text/dictionary_tables.h"
#include "filters/text/dictionary_words.h"
#include "filters/text/number_model.h"
#include "modelling/binary_decoder.h"
#include "tests/support/binary_encoder.h"
#include "tests/support/test_rng.h"
#include "tests/support/text_encoder.h"
#include "tests/text/text_test_util.h"

namespace px {
namespace {

using test::run_stage;
using test::S;
using test::T;
using test::Text;

// One row of a stage table: `why` names the row in the failure trace, `in` is fed to the stage and
// `cap` is handed to run_stage unchanged. A row therefore cannot expect an empty successful
// output, which is why rows such as "empty input fails" use {} and only check that the stage
// fails.
struct Example {
  const char* why;
  Text in;
  Text out;  // empty: the stage fails
  uint32_t cap = 0;
};

// Runs every row through the same stage. A failing row passes on any status other than ok, so
// these tables do not tell one error from another. A successful row is compared as strings via S
// so a mismatch prints readable text. ASSERT_EQ on the status ends the whole table at the first
// unexpected failure.
template <typename Stage>
void check_examples(Stage&& stage, const std::vector<Example>& examples) {
  for (const Example& e : examples) {
    SCOPED_TRACE(e.why);
    const test::StageResult r = run_stage(stage, e.in, e.cap);
    if (e.out.empty()) {
      EXPECT_NE(r.status, Status::ok);
    } else {
      ASSERT_EQ(r.status, Status::ok) << status_name(r.status);
      EXPECT_EQ(S(r.bytes), S(e.out));
    }
  }
}

// Joins byte pieces in order, so raw bytes such as 0xE3 or 224 can sit between pieces built with
// T.
Text cat(std::initializer_list<Text> parts) {
  Text t;
  for (const Text& p : parts) t.insert(t.end(), p.begin(), p.end());
  return t;
}

// ---------------------------------------------------------------- prefix copies

TEST(PrefixCopies, Examples) {
  // The record separator the stage is run with in these rows; every copy code below follows one.
  const Text lf = {0x0A};
  // As the rows show, the first input byte never reaches the output, and a one-byte input fails. A
  // byte 0xE0 + n right after an LF copies n bytes from the previous record's start: after "abcd"
  // LF, 0xE3 gives "abc" and then the literal x. A copy may overrun its source. 0xEA copies 10
  // bytes from "abc" LF and gives a b c LF a b c LF a b. The cap rows trace the same 5-byte output
  // "ab" LF "ab": cap 5 succeeds and cap 4 fails.
  check_examples(
      expand_prefix_copies,
      {
          {"E x gives x", T("Ex"), T("x")},
          {"E E keeps the last E", T("EE"), T("E")},
          {"copy of 3 from the output start", cat({lf, T("abcd"), lf, {0xE3}, T("x")}),
           cat({T("abcd"), lf, T("abcx")})},
          {"a copy longer than the record repeats its own bytes", cat({lf, T("abc"), lf, {0xEA}}),
           cat({T("abc"), lf, T("abc"), lf, T("abc"), lf, T("ab")})},
          {"224 at the end is dropped", cat({lf, T("ab"), lf, {224}}), cat({T("ab"), lf})},
          {"E then a byte below 224 keeps both", cat({lf, T("ab"), lf, T("ab"), lf, {0xE1}}),
           cat({T("ab"), lf, T("ab"), lf, T("a")})},
          {"224 lets a high byte follow E", cat({lf, lf, {224, 0xF0}}), cat({lf, {0xF0}})},
          {"one byte is too short", T("E"), {}},
          {"output of exactly cap bytes", cat({lf, T("ab"), lf, {0xE2}}),
           cat({T("ab"), lf, T("ab")}), 5},
          {"one byte more than cap", cat({lf, T("ab"), lf, {0xE2}}), {}, 4},
          {"a full output with input left fails", cat({lf, T("abc")}), {}, 2},
      });
}

// ---------------------------------------------------------------- line endings

TEST(LineEndings, Examples) {
  // The cap rows count the restored output "a" CR LF "b" CR LF "c", which is 7 bytes. Cap 7 fits
  // exactly. With cap 5 the CR of the second pair is byte 5, and its LF would be byte 6.
  check_examples(
      restore_line_endings,
      {
          {"a literal CR LF turns LF into CR LF", T("a\r\nb\nc"), T("a\r\nb\r\nc")},
          {"a final LF stays bare in mode 1", T("a\r\nb\n"), T("a\r\nb\n")},
          {"CR before a letter exchanges LF and CR", T("a\rb\nc\rd\ne"), T("a\rb\rc\nd\ne")},
          {"in mode 1 CR escapes the next byte", T("a\r\nb\r\nc\nd"), T("a\r\nb\nc\nd")},
          {"CR TAB does not switch", T("a\r\tb\nc"), T("a\r\tb\nc")},
          {"exactly cap bytes", T("a\r\nb\nc"), T("a\r\nb\r\nc"), 7},
          {"the second byte of a CR LF past cap", T("a\r\nb\nc"), {}, 5},
          {"empty input fails", {}, {}},
      });
}

// ---------------------------------------------------------------- closing tags

TEST(ClosingTags, Examples) {
  // 20 bytes, so the closing tag can show that only the first 16 are kept ("abcdefghijklmnop").
  const std::string name20 = "abcdefghijklmnopqrst";
  // A "</" is filled with the top name of the stack and a '>', and a following space stays (so "</
  // y" becomes "</p> y"). In the cap rows, "<abc></" restores to "<abc></abc>", which is 11 bytes:
  // cap 11 succeeds and cap 8 fails.
  check_examples(
      restore_closing_tags,
      {
          {"an empty stack gives an empty name", T("a\n</"), T("a\n</>")},
          {"the innermost name", T("<p>x</ y"), T("<p>x</p> y")},
          {"void names are not pushed", T("<p><br><BR><img src=x></ "),
           T("<p><br><BR><img src=x></p> ")},
          {"a 1-byte name is never self-closing", T("<q><p/></ "), T("<q><p/></p> ")},
          {"<div/> is not pushed", T("<q><div/></ "), T("<q><div/></q> ")},
          {"names with attributes", T("<div id=1>x</ "), T("<div id=1>x</div> ")},
          {"nested", T("<a><b><c></ </ </"), T("<a><b><c></c> </b> </a>")},
          {"an explicit tag pops down and learns void names", T("<div><p><br><//div></ <p><//div>"),
           T("<div><p><br></div></div> <p></div>")},
          {"a name longer than 16 bytes", T("<" + name20 + "></"),
           T("<" + name20 + "></" + name20.substr(0, 16) + ">")},
          {"<<b> does not push b", T("<<b></"), T("<<b></>")},
          {"an unknown explicit name empties the stack", T("<a><b><//x></"), T("<a><b></x></>")},
          {"the name and '>' must fit", T("<abc></"), {}, 8},
          {"... exactly", T("<abc></"), T("<abc></abc>"), 11},
          {"empty input fails", {}, {}},
      });
}

// The name "div", its space and the 28 bytes of padding take 32 bytes. The 33rd byte is therefore
// the last byte of the window, and it alone decides whether the tag closes itself.
TEST(ClosingTags, SelfClosingWindow) {
  // No '>' within the 33 bytes from the name: only the window's last byte
  // decides.
  const std::string pad(28, 'x');
  // With a '/' as that 33rd byte, div is not pushed and the closing tag gets the outer name q.
  // With 'y' there, div is pushed and the closing tag gets div, even though "/>" follows.
  check_examples(restore_closing_tags,
                 {
                     {"window ends on '/'", T("<q><div " + pad + "/ >x</ "),
                      T("<q><div " + pad + "/ >x</q> ")},
                     {"window ends elsewhere", T("<q><div " + pad + "y/>x</ "),
                      T("<q><div " + pad + "y/>x</div> ")},
                 });
}

// ---------------------------------------------------------------- words

// The dictionary the tests below hand the word stage: none unless a test
// gives one for its duration.
const DictionaryTables* test_words = nullptr;

// Sets the file's dictionary pointer for one scope and clears it to nullptr on exit, so later
// tests run without one. The destructor always writes nullptr, so an inner instance would also
// clear what an outer one installed.
struct DictionaryInstalled {
  explicit DictionaryInstalled(const DictionaryTables* d) { test_words = d; }
  ~DictionaryInstalled() { test_words = nullptr; }
};

// Reads test_words at each call, so the dictionary a table runs with is whatever is installed when
// check_examples runs it.
Status words(ByteView in, StageOutput& out) { return expand_words(test_words, false, in, out); }

// In the rows, the input's closing space is dropped ("k " gives "k"). A short-word code stands
// alone only before a space: "x " gives "tr", as the table test below confirms. 127 escapes: 127
// followed by 32 capitalises the next word, twice capitalises up to a separator, and 127 before a
// letter starts an address code or a literal.
TEST(Words, ExamplesWithoutDictionary) {
  check_examples(
      words,
      {
          {"k space", T("k "), T("k")},
          {"x is a short-word code", T("x "), T("tr")},
          {"two spaces", T("  "), T(" ")},
          {"a short code before a letter is a literal", T("Ax "), T("Ax")},
          {"a short code before a space", T("A b "), T("an b")},
          {"the first address at block start", {127, 'b', ' '}, T("0.0.0.0")},
          {"a new address, first number wrapping", {127, 'a', 0xFF, 0, 0, 1, ' '}, T("0.0.0.1")},
          {"move to front",
           {127, 'c', ' ', 127, 'b', ' ', 127, 'c', ' '},
           T("0.0.0.1 0.0.0.1 0.0.0.0")},
          {"an address code then text",
           {127, 'a', 9, 0, 0, 1, ':', '8', '0', ' '},
           T("10.0.0.1:80")},
          {"capital", {127, 32, 'h', 'e', 'l', 'l', 'o', ' '}, T("Hello")},
          {"all capitals up to the separator",
           {127, 32, 127, 32, 'h', 'i', 'y', 'a', ',', 'x', '.', 'k', ' '},
           T("HIYA,X.k")},
          {"capital short word", {127, 32, 0x1B, ' '}, T("The")},
          {"all-capitals short word and the run after it",
           {127, 32, 127, 32, 0x1B, '-', 'k', ' '},
           T("THE-k")},
          {"an escaped literal", {127, 'x', ' '}, T("x")},
          {"127 after an all-capitals escape is a literal", {127, 32, 127, 32, 127, ' '}, {127}},
          {"escape with the token past the end", {'a', ' ', 127, 32}, {}},
          {"a bad second escape ends the stage",
           {'a', 'b', ' ', 127, 32, 127, 'x', 'm', 'o', ' '},
           T("ab")},
          {"... at the very start", {127, 32, 127, 'x', 'm', ' '}, {}},
          {"a cut-off address ends the stage", {'a', 'b', ' ', 127, 'a', 1, ' '}, T("ab")},
          {"the input must end with a space", T("ab"), {}},
          {"a single space", T(" "), {}},
          {"a word code needs the dictionary", {'a', ' ', 0x80, ' '}, {}},
          {"the output may not pass cap", T("x x x "), {}, 6},
          {"... and may fill it", T("x x x "), T("tr tr tr"), 9},
      });
  // Calls the stage directly to pin the exact status, which the table above cannot do: a word code
  // with no dictionary is unsupported, not just some failure.
  Text out(16);
  StageOutput o{out.data(), 16, 0};
  const Text code = {0x80, ' '};
  EXPECT_EQ(expand_words(nullptr, false, ByteView(code.data(), code.size()), o),
            Status::unsupported);
}

// Each entry packs its letters low byte first and the length in the top byte. So entry 0x0D is
// "she" of length 3, and entry 0x78 ('x') is "tr" of length 2, which is what the row "x " decodes
// to above.
TEST(Words, ShortWordTable) {
  int count = 0;
  for (uint32_t w : short_word_table) count += w != 0;
  EXPECT_EQ(count, 69);
  EXPECT_EQ(short_word_table[0x0D], ('s' | 'h' << 8 | 'e' << 16 | 3u << 24));
  EXPECT_EQ(short_word_table[0x78], ('t' | 'r' << 8 | 2u << 24));
  // The permutation is a bijection.
  std::vector<int> seen(256);
  for (uint8_t b : letter_permutation) ++seen[b];
  for (int n : seen) EXPECT_EQ(n, 1);
  // 0x26 maps to the space and the space to 0x27. This is why the chain test's permuted block must
  // end in 0x26 rather than a space.
  EXPECT_EQ(letter_permutation[0x26], ' ');
  EXPECT_EQ(letter_permutation[' '], 0x27);
}

// Codes are read from test_dictionary(). 128 on its own is "the" followed by its tail space, and
// 255 255 is "histor", to which the next 'y' adds. In the all-capitals row, case flipping also
// applies to the tail space: 0x20 XOR 0x20 gives the 0x00 byte in "THE" 0x00 "x".
TEST(Words, DictionaryCodes) {
  const DictionaryInstalled installed(&test::test_dictionary());
  check_examples(
      words, {
                 {"one-byte code and the text after it", {128, 'a', 'b', ' '}, T("the ab")},
                 {"one-byte code 255", {255, 'l', 'd', ' '}, T("world")},
                 {"two-byte code", {255, 255, 'y', ' '}, T("history")},
                 {"six letters and no prefix: 8 bytes", {255, 254, 'e', 'd', ' '}, T("compressed")},
                 {"prefix and six letters: 14 bytes", {255, 253, ' '}, T("transformation")},
                 {"the last index", {128, 128, 's', ' '}, T("streams")},
                 {"prefix of two letters", {254, 253, 'x', ' '}, T("unpackers x")},
                 {"capital word", {127, 32, 255, 255, ' '}, T("Histor")},
                 {"all capitals flip the tail too",
                  {127, 32, 127, 32, 128, 'x', ' '},
                  {'T', 'H', 'E', 0x00, 'x'}},
                 {"a code cut off by the end", {'a', ' ', 0x81}, {}},
             });
}

// ---------------------------------------------------------------- line breaks

Status breaks_with(const Text& side, ByteView in, StageOutput& out) {
  return restore_line_breaks(ByteView(side.data(), side.size()), in, out);
}

// The rows map out which bytes are candidates. A candidate is a single space between non-spaces,
// never the first byte or within the last two bytes, and not after '>' or before a digit. A space
// before '<' or before a byte from 128 up is a candidate. Input LFs stay.
TEST(LineBreaks, EmptySideDataBreaksAtEveryCandidate) {
  // With no side data every decision decodes as 1: the output shows exactly
  // which bytes are candidates.
  const Text none;
  const auto stage = [&](ByteView in, StageOutput& out) { return breaks_with(none, in, out); };
  check_examples(stage,
                 {
                     {"spaces between words", T("ab cd ef gh"), T("ab\ncd\nef\ngh")},
                     {"not the last two bytes", T("ab cd e f"), T("ab\ncd\ne f")},
                     {"not the first byte", T(" ab cd"), T(" ab\ncd")},
                     {"not after '>' nor before a digit", T("a> b c 1 dd"), T("a> b\nc 1\ndd")},
                     {"before '<' and bytes from 128", T("a <b \x80z"), T("a\n<b\n\x80z")},
                     {"an LF stays an LF", T("ab\ncd ef"), T("ab\ncd\nef")},
                     {"two spaces", T("ab  cd"), T("ab  cd")},
                 });
  // With this header, offset 4 in "aaaa bbbb" is refused and offset 9 is taken: the kept line and
  // the byte that becomes its LF come to 10 bytes. The same happens again after "cccc dddd".
  const Text min10 = {20};  // min_line_length 10
  const auto stage10 = [&](ByteView in, StageOutput& out) { return breaks_with(min10, in, out); };
  check_examples(stage10, {{"only lines of 10 bytes or more", T("aaaa bbbb cccc dddd eeee"),
                            T("aaaa bbbb\ncccc dddd\neeee")}});
}

// The header is byte 0 and the decisions are read from the 0xFF bytes that follow it.
TEST(LineBreaks, AllOnesSideDataBreaksNowhere) {
  // Header byte 0, then 0xFF bytes: every decision decodes as 0, so only the
  // LFs of the input remain.
  Text side(64, 0xFF);
  // The first byte is the header and is not part of the decision stream.
  side[0] = 0;
  const auto stage = [&](ByteView in, StageOutput& out) { return breaks_with(side, in, out); };
  check_examples(stage, {{"no breaks", T("ab cd\nef gh ij"), T("ab cd\nef gh ij")}});
}

// Random lower-case words with some ". ", ", " and LF endings. Each header shape is tried,
// including a one-byte and a three-byte header and an empty one, which the trace shows as -1.
TEST(LineBreaks, RoundTrips) {
  std::string s;
  test::Rng rng(5);
  for (int i = 0; i < 3000; ++i) {
    const uint32_t len = 1 + rng() % 9;
    for (uint32_t k = 0; k < len; ++k) s.push_back(static_cast<char>('a' + rng() % 26));
    const uint32_t r = rng() % 16;
    s += r == 0 ? ".\n" : r < 4 ? "\n" : r == 5 ? ", " : " ";
  }
  const Text text = T(s);
  const std::vector<Text> headers = {{0}, {30}, {1}, {81, 50, 30}, {1, 255, 255}, {}};
  for (const Text& h : headers) {
    SCOPED_TRACE(h.empty() ? -1 : h[0]);
    const test::LineBreakEncoding e = test::encode_line_breaks(text, h);
    // Besides round-tripping, the side data must stay below one byte per 8 input bytes.
    EXPECT_LT(e.side.size(), text.size() / 8);
    const auto stage = [&](ByteView in, StageOutput& out) { return breaks_with(e.side, in, out); };
    const test::StageResult r = run_stage(stage, e.text);
    ASSERT_EQ(r.status, Status::ok);
    EXPECT_TRUE(r.bytes == text);
  }
}

// ---------------------------------------------------------------- numbers

Status numbers_with(const Text& side, ByteView in, StageOutput& out) {
  // One model, built on first use and reused by every call of this helper for the rest of the run.
  static std::unique_ptr<NumberModel> model(new NumberModel);
  return restore_numbers(*model, ByteView(side.data(), side.size()), in, out);
}

// The rows show the placeholder forms. '3' starts a decimal and '0' continues one. '1' and '2' are
// hex digits printed lower-case and upper-case, and with every bit set they print as f and F. A
// hex value takes at most 8 places, so a ninth place starts a new value. The first two bytes stay
// as they are, and an input needs at least 10 bytes.
TEST(Numbers, EmptySideData) {
  // Every decision 1: decimals are found by bisection as 0 (or come from a
  // stride prediction of 0), and hexadecimal values are new with every bit
  // set.
  const Text none;
  const auto stage = [&](ByteView in, StageOutput& out) { return numbers_with(none, in, out); };
  check_examples(
      stage, {
                 {"decimal and hexadecimal", T("xx 3 300 12 21 z"), T("xx 0 000 fF Ff z")},
                 {"nine placeholders: 8 + 1 digits", T("xx 111111111 z"), T("xx fffffffff z")},
                 {"a run of 10 zeros splits after 9", T("xx 3000000000 z"), T("xx 0000000000 z")},
                 {"digits in the first two bytes stay", T("12 3456789"), T("12 0000000")},
                 {"exactly 10 bytes", T("ab 3 c 4 d"), T("ab 0 c 0 d")},
                 {"9 bytes fail", T("ab 3 c 4 "), {}},
             });
}

TEST(Numbers, AllOnesSideData) {
  // A stream of 0xFF bytes keeps the code register above every split: every
  // decision decodes as 0. Decimals of 1 to 4 digits then bisect to the top
  // of their range; 5 digits and more are the first entry of their recent
  // list (0 at the start); hexadecimal values the first entry of theirs.
  const Text ones(64, 0xFF);
  const auto stage = [&](ByteView in, StageOutput& out) { return numbers_with(ones, in, out); };
  check_examples(stage, {{"every decision 0", T("xx 3 3 3 3 300 3000 30000 300000000 1 22 z"),
                          T("xx 9 9 9 9 999 9999 00000 000000000 0 00 z")}});
}

// Encodes the placeholder text with the given values using the model's own
// code, then decodes it through the stage.
std::string number_round_trip(const std::string& placeholders, std::vector<uint32_t> values) {
  auto model = std::make_unique<NumberModel>();
  // This model is fresh and reset, so each case is encoded from the model's starting state.
  model->reset();
  struct Targets {
    std::vector<uint32_t>& v;
    size_t at = 0;
    // at() throws if the model asks for more values than the case lists. Together with the check
    // that `at` equals the count afterwards, this pins the exact number of values each placeholder
    // text takes.
    uint32_t next() { return v.at(at++); }
  } targets{values};
  test::BinaryEncoder enc;
  const Text in = T(placeholders);
  Text encoded(in.size());
  model->restore(enc, in.data(), static_cast<uint32_t>(in.size()), encoded.data(), targets);
  EXPECT_EQ(targets.at, values.size());
  const Text side = enc.finish();
  const auto stage = [&](ByteView i, StageOutput& out) { return numbers_with(side, i, out); };
  const test::StageResult r = run_stage(stage, in);
  EXPECT_EQ(r.status, Status::ok);
  EXPECT_EQ(S(r.bytes), S(encoded)) << "the encoder's view differs";
  return S(r.bytes);
}

// "3-0.0:0" with 1234 shows that '-', '.' and ':' stay inside one decimal of 4 places. "301" with
// 42 and 0xC shows the run "30" taking two decimal places (42), followed by a lower-case hex place
// (c).
TEST(Numbers, PlaceholderForms) {
  struct Case {
    const char* why;
    std::string in;
    std::vector<uint32_t> values;
    std::string out;
  };
  const Case cases[] = {
      {"upper-case digit", "xx 2 yyyyyyy", {11}, "xx B yyyyyyy"},
      {"lower-case digit", "xx 1 yyyyyyy", {11}, "xx b yyyyyyy"},
      {"digits below 10 alike", "xx 2 1 yyyyy", {7, 7}, "xx 7 7 yyyyy"},
      {"mixed case", "xx 12 21 yyy", {0xAB, 0xAB}, "xx aB Ab yyy"},
      {"nine hex placeholders: 8 + 1", "xx 111111111 y", {0x12345678, 9}, "xx 123456789 y"},
      {"a recent hexadecimal value", "xx 11 11 yyy", {5, 5}, "xx 05 05 yyy"},
      {"separators inside a number", "xx 3-0.0:0 yy", {1234}, "xx 1-2.3:4 yy"},
      {"a space ends a number", "xx 3 3 yyyyy", {4, 5}, "xx 4 5 yyyyy"},
      {"a decimal run before a hex placeholder", "xx 301 yyyyy", {42, 0xC}, "xx 42c yyyyy"},
      {"a hex run before a decimal", "xx 130 yyyyy", {0xA, 42}, "xx a42 yyyyy"},
      {"leading zeros", "xx 300000 yyy", {42}, "xx 000042 yyy"},
      {"long numbers", "xx 300000000300000 y", {123456789, 12345}, "xx 123456789012345 y"},
      {"recent list of 5-digit values",
       "x 30000 30000 30000 30000 30000",
       {12345, 54321, 12345, 54321, 12345},
       "x 12345 54321 12345 54321 12345"},
      {"a stride hit",
       "x 300 300 300 300 300 300",
       {100, 110, 120, 130, 140, 150},
       "x 100 110 120 130 140 150"},
      {"a negative stride",
       "x 300 300 300 300 300 300",
       {150, 140, 130, 120, 110, 100},
       "x 150 140 130 120 110 100"},
      // The prediction 99 + 1 does not fit two placeholders: its leading
      // digits are written.
      {"a prediction longer than the placeholders",
       "ab=30;=30;=30;=30;",
       {97, 98, 99, 100},
       "ab=97;=98;=99;=10;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(number_round_trip(c.in, c.values), c.out);
  }
}

TEST(Numbers, ForwardTransformRoundTrips) {
  std::string s = "Numbers: ";
  test::Rng rng(11);
  const char* forms[] = {"%u",     "-%u",   "%05u",         "0x%X",
                         "%x",     "%u.%u", "%u:%02u:%02u", "%u-%02u-%02u",
                         "%u%u%u", "#%06x", "v%u.%u.%u",    "%u.%u.%u.%u"};
  for (int i = 0; i < 4000; ++i) {
    char buf[64];
    const char* f = forms[rng() % 12];
    // Forms with fewer conversions ignore the extra arguments. Every seventh value ranges up to
    // 4000000000, so it can run past 9 digits and must split into two numbers.
    std::snprintf(buf, sizeof buf, f, rng() % (i % 7 == 0 ? 4000000000u : 300u), rng() % 60,
                  rng() % 60, rng() % 256);
    s += buf;
    s += (i % 9 == 0) ? "\n" : (i % 4 == 0 ? ", " : " ");
  }
  // The second string starts with digits, which fall in the two bytes that always stay, and
  // follows them with letters a-f.
  for (const std::string& t : {s, std::string("0123456789abcdef 12 34")}) {
    const Text text = T(t);
    const test::NumberEncoding e = test::encode_numbers(text);
    // After the first two bytes no digit from '4' to '9' may remain: every number must have become
    // placeholders.
    for (size_t i = 2; i < e.text.size(); ++i) ASSERT_FALSE(e.text[i] > '3' && e.text[i] <= '9');
    const auto stage = [&](ByteView in, StageOutput& out) { return numbers_with(e.side, in, out); };
    const test::StageResult r = run_stage(stage, e.text);
    ASSERT_EQ(r.status, Status::ok);
    EXPECT_EQ(S(r.bytes), t);
  }
}

}  // namespace
}  // namespace px

namespace px {
namespace {

// Fixed vectors with ordinary mixed side data, worked out by a second,
// independently written decoder of these two stages. The round trips above
// run the stages' own model code as their encoder, so a misread context,
// factor or update would pass them; these vectors would not.
Text from_hex(const char* hex) {
  // Expects lower-case hex digits in pairs; a lone last character is ignored and "" gives empty
  // side data.
  Text t;
  for (const char* p = hex; p[0] && p[1]; p += 2) {
    const auto nibble = [](char c) {
      return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    };
    t.push_back(static_cast<uint8_t>(nibble(p[0]) << 4 | nibble(p[1])));
  }
  return t;
}

// Lets expected outputs be written on one line: each '|' becomes an LF, so these outputs cannot
// contain a real '|'.
Text with_line_feeds(const char* s) {
  Text t = T(s);
  for (uint8_t& c : t)
    if (c == '|') c = '\n';
  return t;
}

// The third row, with empty side data, follows the same rules as Numbers.EmptySideData: "2222 11
// 1" gives "FFFF ff f".
TEST(Numbers, MixedSideDataFixedVectors) {
  const struct {
    const char* in;
    const char* side;
    const char* out;
  } cases[] = {
      {"ab 3000 x=30 h=21 0.00:0 5000000 3000 h=2121 x=30", "5a13c78801fe40229b7710ee3105d06c",
       "ab 3538 x=37 h=12 5.07:0 0000049 3115 h=0032 x=15"},
      {"id 700000000 700000000 700000000 4000 4000 4000 12121212", "8000ff3c994207abcd",
       "id 000000127 006479961 000000108 8958 7130 7293 00000000"},
      {"..0-0.0:0 9 90 900 2222 11 1", "", "..0-0.0:0 0 00 000 FFFF ff f"},
  };
  for (const auto& c : cases) {
    const Text side = from_hex(c.side);
    const auto stage = [&](ByteView in, StageOutput& out) { return numbers_with(side, in, out); };
    // A one-row table whose trace is the input itself; cap 0 as in the other rows.
    check_examples(stage, {{c.in, T(c.in), T(c.out), 0}});
  }
}

// The third row has empty side data, so as in EmptySideDataBreaksAtEveryCandidate every single
// space between words becomes an LF.
TEST(LineBreaks, MixedSideDataFixedVectors) {
  const struct {
    const char* in;
    const char* side;
    const char* out;  // '|' for a line feed
  } cases[] = {
      {"The quick brown fox jumps over the lazy dog and then Some More words here <b>x</b> end of "
       "it",
       "0b05209c417e02d35518",
       "The quick brown|fox jumps over|the lazy|dog and|then|Some|More|words|here <b>x</b> end of "
       "it"},
      {"aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj", "06f00f1234",
       "aaaa bbbb cccc dddd eeee|ffff gggg hhhh|iiii|jjjj"},
      {"one two three four five six seven", "", "one|two|three|four|five|six|seven"},
  };
  for (const auto& c : cases) {
    const Text side = from_hex(c.side);
    const auto stage = [&](ByteView in, StageOutput& out) { return breaks_with(side, in, out); };
    // '|' in the expected text is turned into an LF before the compare.
    check_examples(stage, {{c.in, T(c.in), with_line_feeds(c.out), 0}});
  }
}

}  // namespace
}  // namespace px
