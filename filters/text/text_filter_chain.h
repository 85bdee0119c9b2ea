// The text transform chain, the third post-decode filter: up to six
// reversible text stages selected by the bits of the header's text flags,
// run in a fixed order, each from one work buffer into the other.
//
// Not built yet: `run` reports failure.
#pragma once

#include <cstdint>
#include <vector>

namespace px {

struct TextFilterChain {
  bool permute_letters = false;
  const std::vector<uint8_t>* number_data = nullptr;
  const std::vector<uint8_t>* line_break_data = nullptr;

  // `permute` is true when the block was not decoded by the context-mixing
  // codec. False when the chain's models cannot be allocated.
  bool init(const std::vector<uint8_t>& numbers, const std::vector<uint8_t>& line_breaks,
            bool permute);

  // *cur holds the block's `len` bytes on entry and the result on return; the
  // chain swaps `cur` and `other` itself, once per stage. Returns the new
  // length, 0 on failure.
  uint32_t run(uint8_t*& cur, uint32_t len, uint8_t*& other, uint32_t capacity, uint8_t flags);
};

}  // namespace px
