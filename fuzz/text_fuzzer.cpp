// The text transform chain with its side data, reached directly.
//
// Raw mode: the input gives the text flags, the letter permutation, the two
// side streams, the capacity and the block; the chain must finish without a
// sanitizer report and, when it succeeds, leave at most the capacity in the
// buffer it names.
//
// Round-trip mode: the block is plain text. The test-side forward
// transforms turn it into what the chain's stages read, and the chain must
// give back exactly the plain bytes: this reaches the modelled stages with
// valid streams, which random side data rarely is for long.
//
// Layout: byte 0: text flags; byte 1: bit 0 permutation, bit 1 the test
// dictionary installed, bit 2 round-trip mode; bytes 2-3: capacity (raw mode:
// the block's length plus this, at most 65535); then in raw mode a 16-bit
// length and the number stream, a 16-bit length and the line-break stream;
// the rest is the block.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "filters/text/dictionary_tables.h"
#include "filters/text/text_filter_chain.h"
#include "fuzz/fuzz_input.h"
#include "tests/support/text_encoder.h"

namespace {

using px::fuzz::check;

struct Result {
  px::Status status;
  std::vector<uint8_t> bytes;
};

Result run(const std::vector<uint8_t>& block, uint8_t flags, bool permute,
           const std::vector<uint8_t>& numbers, const std::vector<uint8_t>& breaks, uint32_t cap,
           const px::DictionaryTables* dictionary) {
  // Both buffers exactly cap bytes (the input at least its length), so the
  // sanitizer sees any write past the capacity.
  std::vector<uint8_t> a(std::max<size_t>(cap, block.size())), b(cap);
  std::copy(block.begin(), block.end(), a.begin());
  px::WorkPair pair{a.data(), b.data(), static_cast<uint32_t>(block.size()), cap};
  px::TextChainSettings settings;
  settings.flags = flags;
  settings.permute_letters = permute;
  settings.number_data = px::ByteView(numbers.data(), numbers.size());
  settings.line_break_data = px::ByteView(breaks.data(), breaks.size());
  settings.dictionary = dictionary;
  const px::Status s = px::run_text_chain(settings, pair);
  if (s != px::Status::ok) return {s, {}};
  check(pair.current == a.data() || pair.current == b.data(), "result in a work buffer");
  check(pair.length <= cap, "result within the capacity");
  return {s, std::vector<uint8_t>(pair.current, pair.current + pair.length)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  px::fuzz::InputCursor in{data, size};
  const uint8_t flags = in.byte();
  const uint8_t mode = in.byte();
  const uint32_t slack = in.u16();
  const bool permute = mode & 1;
  const px::DictionaryTables* const dictionary =
      (mode & 2) ? &px::test::test_dictionary() : nullptr;
  if (mode & 4) {
    const std::vector<uint8_t> plain = in.take(in.left());
    const uint8_t stages = flags & 0x3F;
    px::test::WordOptions words;
    words.permute = permute;
    words.dictionary = dictionary;
    const px::test::ChainEncoding e = px::test::encode_text_chain(plain, stages, words);
    // Room for every stage's output on the way (the word stage writes one
    // byte more than it keeps, a prefix copy's escape one more than the
    // text...).
    const uint32_t cap = static_cast<uint32_t>(2 * std::max(plain.size(), e.data.size()) + 64);
    const Result r =
        run(e.data, stages, permute, e.number_data, e.line_break_data, cap, dictionary);
    const bool expected = !plain.empty() && !((stages & 0x10) && e.data.size() < 10);
    check((r.status == px::Status::ok) == expected, "forward-transformed text decodes");
    if (expected) check(r.bytes == plain, "round trip gives the plain text");
  } else {
    const std::vector<uint8_t> numbers = in.take(in.u16());
    const std::vector<uint8_t> breaks = in.take(in.u16());
    const std::vector<uint8_t> block = in.take(in.left());
    const uint32_t cap = static_cast<uint32_t>(std::min<size_t>(block.size() + slack, 65535));
    run(block, flags, permute, numbers, breaks, cap, dictionary);
  }
  return 0;
}
