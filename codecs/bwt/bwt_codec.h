// The BWT codec's stages as the block decoder drives them: the entropy stage
// (in place at the history position), the inverse transform (in place, its
// working vector right behind the block) and the two match-expansion stages
// (into a work buffer). Lengths are unsigned 32-bit; 0 means failure.
//
// Not built yet: every stage reports failure, so a BWT block fails after its
// progress line.
#pragma once

#include <cstdint>

#include "pipeline/byte_reader.h"

namespace px {

// `room` = bytes from buf to the end of the history. Returns the decoded
// length written to buf, 0 on failure.
uint32_t decode_bwt_entropy(uint8_t* buf, uint32_t len, uint32_t room);

// Replaces buf[0..len) by the inverse transform; false when `index` is not
// below `len` or the working space would pass `room`.
bool inverse_bwt(uint8_t* buf, uint32_t len, uint32_t index, uint32_t room);

// Matches against earlier bytes of its own output; only the range of `side`
// is used.
uint32_t expand_coded_matches(ByteReader side, const uint8_t* in, uint32_t len, uint8_t* out,
                              uint32_t capacity);

// Matches against anywhere in the history from `history_start` on.
uint32_t expand_history_matches(ByteReader side, const uint8_t* in, uint32_t len, uint8_t* out,
                                uint32_t capacity, const uint8_t* history_start);

}  // namespace px
