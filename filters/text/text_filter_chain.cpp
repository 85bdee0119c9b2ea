// The text transform chain: a fixed order of stages, each reading the
// current work buffer and writing the other, the roles swapping after each.
// A stage that fails (or leaves nothing) fails the block; the stages after it
// would all fail on empty input anyway.
#include "filters/text/text_filter_chain.h"

#include <memory>
#include <new>

#include "filters/text/number_model.h"
#include "filters/text/text_stages.h"

namespace px {

struct TextFilterChain {
  std::unique_ptr<NumberModel> number_model;
  bool permute_letters = false;
  ByteView number_data;
  ByteView line_break_data;

  // Reading: the number model is created only for a block that runs the
  // number stage; it is several hundred kilobytes, and no other stage reads
  // it, so a block without that stage pays nothing for it.
  void init(const TextChainSettings& settings) {
    permute_letters = settings.permute_letters;
    number_data = settings.number_data;
    line_break_data = settings.line_break_data;
  }

  Status run(WorkPair& pair, uint8_t flags) {
    if (pair.length == 0) return Status::corrupt;
    for (const uint8_t bit : {text_flag_unused_high, text_flag_numbers, text_flag_words,
                              text_flag_closing_tags, text_flag_line_breaks,
                              text_flag_prefix_copies, text_flag_unused_low,
                              text_flag_line_endings}) {
      if (!(flags & bit)) continue;
      const Status s = pair.run([&](ByteView in, StageOutput& out) { return stage(bit, in, out); });
      if (s != Status::ok) return s;
    }
    return Status::ok;
  }

 private:
  Status stage(uint8_t bit, ByteView in, StageOutput& out) {
    switch (bit) {
      case text_flag_numbers:
        if (!number_model) {
          number_model.reset(new (std::nothrow) NumberModel);
          if (!number_model) return Status::out_of_memory;
        }
        return restore_numbers(*number_model, number_data, in, out);
      case text_flag_words: return expand_words(permute_letters, in, out);
      case text_flag_closing_tags: return restore_closing_tags(in, out);
      case text_flag_line_breaks: return restore_line_breaks(line_break_data, in, out);
      case text_flag_prefix_copies: return expand_prefix_copies(in, out);
      case text_flag_line_endings: return restore_line_endings(in, out);
      default: return Status::unsupported;  // 0x80 and 0x40: no such stage
    }
  }
};

Status run_text_chain(const TextChainSettings& settings, WorkPair& pair) {
  TextFilterChain chain;
  chain.init(settings);
  return chain.run(pair, settings.flags);
}

}  // namespace px
