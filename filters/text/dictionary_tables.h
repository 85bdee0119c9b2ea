// The dictionary of the word codes, in one place that can be replaced as a
// whole.
//
// One-byte codes 128..255 stand for the words `letters1`/`tail1`[code - 128];
// two-byte codes a, b (both 128 or more) for the words of index
// (255 - a) * 128 + (255 - b) in `letters2`/`prefix2`/`tail2`. A letters value
// packs up to six 5-bit letter codes (bits 25-29 hold the word's last packed
// letter, each lower field the letter before it, a zero field ends the
// letters), mapped to bytes by `alphabet`; a tail holds the two bytes that
// follow the letters, low byte first; a two-byte code whose letters value has
// six letters may put the letters of its prefix value in front of them.
//
// The word lists that archives of this format were written with are not
// available to this program, and none may be made up: the program carries no
// dictionary, and a block that uses a word code fails (see dictionary_words.cpp).
// Everything else of the word stage works without it. Tests hand the stage
// tables of their own to exercise the mechanism.
#pragma once

#include <cstdint>

namespace px {

struct DictionaryTables {
  uint8_t alphabet[32];
  uint32_t letters1[128];
  uint16_t tail1[128];
  uint32_t letters2[16384];
  uint32_t prefix2[16384];
  uint16_t tail2[16384];
};

// The program's own tables: nullptr, since it carries none. A decoder run
// takes its tables from its options (they default to these), so tests give
// a run a dictionary of their own without touching any shared state.
const DictionaryTables* program_dictionary();

}  // namespace px
