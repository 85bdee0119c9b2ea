// The text transform chain, the third post-decode filter: up to six
// reversible text stages selected by the bits of the header's text flags,
// run in a fixed order, each from one work buffer into the other.
#pragma once

#include <cstdint>

#include "common/stage.h"

namespace px {

struct DictionaryTables;

// What a block's header gives the chain.
struct TextChainSettings {
  uint8_t flags = 0;                             // the header's text flags
  ByteView number_data;                          // side data of the number stage
  ByteView line_break_data;                      // side data of the line-break stage
  bool permute_letters = false;                  // the block was not decoded by the CM codec
  const DictionaryTables* dictionary = nullptr;  // the word codes' tables, if any
};

// Runs the stages the flags select on `pair`, one `WorkPair::run` each, so
// the roles swap once per stage.
Status run_text_chain(const TextChainSettings& settings, WorkPair& pair);

}  // namespace px
