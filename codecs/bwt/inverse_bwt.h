// The inverse Burrows-Wheeler transform.
//
// The block carries the last column of its sorted cyclic rotations and the
// primary index, the row the data itself takes. Row i's first byte F(i) is
// the byte whose bucket (by counts of the column) contains i, and the row
// that follows it cyclically is the column position T[i] of the i-th byte in
// stable bucket order. Walking i = index, T[i], T[T[i]], ... and emitting
// F(i) at each step gives the data.
//
// The vector T lies in the room right behind the block, at the first
// 4-aligned address at or after buf + len. Blocks of up to 0xFFFFFF bytes
// pack the byte into each entry ((j << 8) | c), so one read per output byte
// serves and the output can overwrite the column as it goes; longer blocks
// keep a copy of the column in memory of their own instead.
#pragma once

#include <cstdint>

#include "common/stage.h"

namespace px {

// The longest block whose positions fit the 24 bits of a packed entry.
inline constexpr uint32_t bwt_packed_limit = 0xFFFFFFu;

// The walk exactly as the format describes it, one dependent vector read
// per byte: the reference that the fast path is tested against.
Status inverse_bwt_reference(uint8_t* buf, uint32_t len, uint32_t index, uint32_t room);

}  // namespace px
