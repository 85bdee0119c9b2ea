// Word run expansion, the first post-decode filter: restores long runs of
// one repeated 32-bit word.
//
// The block is read as little-endian 32-bit words followed by a tail of
// len mod 4 bytes. The packer keeps the first seven copies of a run's word
// (at the very start of a block a word 0 counts as standing before the first
// word, so six 0 words already make seven), then e further copies, where e
// is the bucket of the number n of copies still missing (e = 0 for n of 0 or
// 1, else floor(log2 n)); the run coder's stream in the side data picks n
// inside that bucket. Runs are seen on word boundaries only, and the tail is
// copied as it is.
//
// Two forms give the same bytes and the same status: the plain reference
// form, word by word as above, and the bulk form, which fills runs and
// copies the stretches without a run in bulk (word_runs.cpp). The run's
// kernels choose: the reference kernel runs the plain form, every other
// level the bulk one.
#pragma once

#include <cstdint>

#include "common/kernel.h"
#include "common/stage.h"

namespace px {

// The run rule, word by word: a word equal to the one before it (a 0 word
// before the first) adds to the count of equal words, any other word sets it
// to 0. The word that makes the count 6, the seventh of its run, is followed
// by the marker copies; the count starts again from 0 after them.
struct WordRunCounter {
  uint32_t prev = 0;
  uint32_t equal = 0;

  // Counts word w; true when it is the seventh of a run.
  bool seventh(uint32_t w) {
    if (w == prev) {
      ++equal;
    } else {
      equal = 0;
      prev = w;
    }
    return equal == 6;
  }
};

// The stage: side data = the run coder's stream. `corrupt` for an empty
// input or a run with more than 30 marker copies (no packer writes either);
// `no_room` when the capacity holds fewer whole words than the input, or a
// run (together with the input words still to come) or the tail does not
// fit.
Status run_word_runs(ByteView side, ByteView in, StageOutput& out, Kernels kernels);

}  // namespace px
