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

namespace {

// The bits of the text flags, in the order the chain tests them. Two bits
// have no stage: a block that sets either fails.
enum class TextStageFlag : uint8_t {
  none_high = 0x80,
  numbers = 0x10,
  words = 0x08,
  closing_tags = 0x04,
  line_breaks = 0x02,
  prefix_copies = 0x20,
  none_low = 0x40,
  line_endings = 0x01,
};

constexpr TextStageFlag chain_order[] = {TextStageFlag::none_high,   TextStageFlag::numbers,
                                         TextStageFlag::words,       TextStageFlag::closing_tags,
                                         TextStageFlag::line_breaks, TextStageFlag::prefix_copies,
                                         TextStageFlag::none_low,    TextStageFlag::line_endings};

}  // namespace

struct TextFilterChain {
  std::unique_ptr<NumberModel> number_model;
  bool permute_letters = false;
  const DictionaryTables* dictionary = nullptr;
  ByteView number_data;
  ByteView line_break_data;

  // Reading: the number model is created only for a block that runs the
  // number stage; it is several hundred kilobytes, and no other stage reads
  // it, so a block without that stage pays nothing for it.
  void init(const TextChainSettings& settings) {
    permute_letters = settings.permute_letters;
    dictionary = settings.dictionary;
    number_data = settings.number_data;
    line_break_data = settings.line_break_data;
  }

  Status run(WorkPair& pair, uint8_t flags) {
    if (pair.length == 0) return Status::corrupt;
    for (const TextStageFlag bit : chain_order) {
      if (!(flags & static_cast<uint8_t>(bit))) continue;
      const Status s = pair.run([&](ByteView in, StageOutput& out) { return stage(bit, in, out); });
      if (s != Status::ok) return s;
    }
    return Status::ok;
  }

 private:
  Status stage(TextStageFlag bit, ByteView in, StageOutput& out) {
    switch (bit) {
      case TextStageFlag::numbers:
        if (!number_model) {
          number_model.reset(new (std::nothrow) NumberModel);
          if (!number_model) return Status::out_of_memory;
        }
        return restore_numbers(*number_model, number_data, in, out);
      case TextStageFlag::words: return expand_words(dictionary, permute_letters, in, out);
      case TextStageFlag::closing_tags: return restore_closing_tags(in, out);
      case TextStageFlag::line_breaks: return restore_line_breaks(line_break_data, in, out);
      case TextStageFlag::prefix_copies: return expand_prefix_copies(in, out);
      case TextStageFlag::line_endings: return restore_line_endings(in, out);
      case TextStageFlag::none_high:
      case TextStageFlag::none_low: break;
    }
    // Reading: no stage answers to these bits; the block fails as if a stage
    // had returned nothing, reported as "unsupported".
    return Status::unsupported;
  }
};

Status run_text_chain(const TextChainSettings& settings, WorkPair& pair) {
  TextFilterChain chain;
  chain.init(settings);
  return chain.run(pair, settings.flags);
}

}  // namespace px
