// Test-side forward transforms of the text chain's stages: each turns text
// into what the program's stage turns back into that text. The modelled
// stages (numbers, line breaks) run the program's own model code with the
// test BinaryEncoder; the closing-tag encoder keeps the program's own tag
// stack. None of them is the archiver's transform: they pick one valid
// encoding, which is all a round trip needs.
#pragma once

#include <cstdint>
#include <vector>

#include "filters/text/dictionary_tables.h"

namespace px::test {

using TextBytes = std::vector<uint8_t>;

// Placeholder text and the coded values. Digit runs become decimal numbers
// of up to 9 digits; alphanumeric tokens of 1 to 8 hex digits with at least
// one digit and one letter a-f become hexadecimal numbers. The first two
// bytes stay. Needs at least 10 bytes.
struct NumberEncoding {
  TextBytes text;
  TextBytes side;
};
NumberEncoding encode_numbers(const TextBytes& text);

// The LFs the model may restore become spaces; `header` is the side data's
// leading 1 or 3 bytes.
struct LineBreakEncoding {
  TextBytes text;
  TextBytes side;
};
LineBreakEncoding encode_line_breaks(const TextBytes& text, const TextBytes& header = {0});

// Closing tags that close the innermost element become "</", others "<//".
TextBytes encode_closing_tags(const TextBytes& text);

// Records after each `escape` byte start with a copy code where they repeat
// the previous record's start.
TextBytes encode_prefix_copies(const TextBytes& text, uint8_t escape = 0x0A);

// CR LF and CR endings folded into the stage's modes.
TextBytes encode_line_endings(const TextBytes& text);

// Word codes: short words, capitalisation escapes, addresses (with their
// history), escaped literals; dictionary words when `dictionary` is given.
// With `permute` the result is mapped through the inverse letter
// permutation. Appends the final space.
struct WordOptions {
  bool permute = false;
  bool addresses = true;
  bool capitals = true;
  const DictionaryTables* dictionary = nullptr;
};
TextBytes encode_words(const TextBytes& text, const WordOptions& options = {});

// Every stage the flags select, applied in the reverse of the chain's order
// (the chain undoes numbers first, line endings last). Bits 0x40 and 0x80
// have no stage and are ignored here. The number stage needs 10 bytes.
struct ChainEncoding {
  TextBytes data;
  TextBytes number_data;
  TextBytes line_break_data;
};
ChainEncoding encode_text_chain(const TextBytes& text, uint8_t flags, const WordOptions& words = {},
                                const TextBytes& line_break_header = {0},
                                uint8_t copy_escape = 0x0A);

// A small made-up dictionary to exercise the word codes: one-byte and
// two-byte words, prefixes, and words of the longest form (14 bytes).
// Its words are lower-case letters followed by the tail bytes they list.
const DictionaryTables& test_dictionary();

}  // namespace px::test
