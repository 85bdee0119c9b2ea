// Placeholders until the post-decode filters are built: each stage that can
// fail reports failure.
#include "filters/delta_filter.h"
#include "filters/text/text_filter_chain.h"
#include "filters/word_runs.h"
#include "filters/x86_filter.h"

namespace px {

// Sets cap_io to 0, so the caller sees no output bytes for any input.
void expand_word_runs(RunCoder&, const uint8_t*, uint32_t, uint8_t*, uint32_t& cap_io) { cap_io = 0; }

void DeltaFilter::expand(const uint8_t*, uint32_t, uint8_t*) {}

// Puts the cache in its starting state: base 0, and the 3 call slots and 256 jump slots each
// holding its own index.
void init_branch_target_cache(BranchTargetCache& cache) {
  cache.base = 0;
  for (uint32_t k = 0; k < 3; ++k) cache.call_targets[k] = k;
  for (uint32_t k = 0; k < 256; ++k) cache.jump_targets[k] = k;
}

uint32_t unfilter_x86_branches(BranchTargetCache&, ByteReader, const uint8_t*, uint32_t, uint8_t*,
                               uint32_t) {
  return 0;
}

// Keeps pointers to the caller's vectors rather than copies, so they must outlive the chain;
// returns true for any input.
bool TextFilterChain::init(const std::vector<uint8_t>& numbers,
                           const std::vector<uint8_t>& line_breaks, bool permute) {
  permute_letters = permute;
  number_data = &numbers;
  line_break_data = &line_breaks;
  return true;
}

// Returns 0 for any input and leaves both buffer pointers unchanged.
uint32_t TextFilterChain::run(uint8_t*&, uint32_t, uint8_t*&, uint32_t, uint8_t) { return 0; }

}  // namespace px
