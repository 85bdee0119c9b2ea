// The six stages of the text transform chain, each in the shared stage shape:
// it reads `in`, writes at most out.capacity bytes into out.data and sets
// out.length. The chain (text_filter_chain.cpp) runs them in its fixed order.
#pragma once

#include <cstdint>

#include "common/stage.h"

namespace px {

struct NumberModel;
struct DictionaryTables;

// Flag 0x10: numbers whose digits the archiver replaced by placeholders.
// The model is reset here; `number_data` is its coded side stream.
Status restore_numbers(NumberModel& model, ByteView number_data, ByteView in, StageOutput& out);

// Flag 0x08: word codes back to text. With `permute_letters` every input byte
// is first mapped through `letter_permutation` (blocks not decoded by the
// context-mixing codec). `dictionary` nullptr: a word code fails the stage.
Status expand_words(const DictionaryTables* dictionary, bool permute_letters, ByteView in,
                    StageOutput& out);

// Flag 0x04: names of closing tags that close the innermost open element.
Status restore_closing_tags(ByteView in, StageOutput& out);

// Flag 0x02: spaces that stand for line breaks, decided by `line_break_data`.
Status restore_line_breaks(ByteView line_break_data, ByteView in, StageOutput& out);

// Flag 0x20: two-byte codes that copy the start of the previous record.
Status expand_prefix_copies(ByteView in, StageOutput& out);

// Flag 0x01: CR LF and CR line endings from LF-only text.
Status restore_line_endings(ByteView in, StageOutput& out);

}  // namespace px
