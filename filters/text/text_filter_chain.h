// The text transform chain, the third post-decode filter: up to six
// reversible text stages selected by the bits of the header's text flags,
// run in a fixed order, each from one work buffer into the other.
#pragma once

#include <cstdint>

#include "modelling/stage.h"

namespace px {

// What a block's header gives the chain.
struct TextChainSettings {
  uint8_t flags = 0;             // the header's text flags
  ByteView number_data;          // side data of the number stage
  ByteView line_break_data;      // side data of the line-break stage
  bool permute_letters = false;  // the block was not decoded by the CM codec
};

// The bits of the text flags, in the order the chain tests them. Two bits
// have no stage: a block that sets either fails.
enum TextStageFlag : uint8_t {
  text_flag_unused_high = 0x80,
  text_flag_numbers = 0x10,
  text_flag_words = 0x08,
  text_flag_closing_tags = 0x04,
  text_flag_line_breaks = 0x02,
  text_flag_prefix_copies = 0x20,
  text_flag_unused_low = 0x40,
  text_flag_line_endings = 0x01,
};

// Runs the stages the flags select on `pair`, one `WorkPair::run` each, so
// the roles swap once per stage.
Status run_text_chain(const TextChainSettings& settings, WorkPair& pair);

}  // namespace px
