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
//
// Two forms give the same bytes: the plain reference walk, exactly as above
// with one dependent vector read per byte, and the fast walk, which cuts the
// walk into pieces and walks many at once (inverse_bwt.cpp). The run's
// kernels choose: the reference kernel runs the plain walk, every other
// level the fast one (which leaves blocks under 64 KiB to the plain walk,
// since those stay in the cache).
#pragma once

#include <cstdint>

#include "common/kernel.h"
#include "common/stage.h"

namespace px {

// The longest block whose positions fit the 24 bits of a packed entry.
inline constexpr uint32_t bwt_packed_limit = 0xFFFFFFu;

// Replaces buf[0..len) by the inverse transform of the column it holds.
// `corrupt` when `index` is not below `len`, `no_room` when the working
// space (the block, 3 bytes of alignment, 4 len bytes of vector) would pass
// `room`, `out_of_memory` when a long block's column copy cannot be had.
Status inverse_bwt(uint8_t* buf, uint32_t len, uint32_t index, uint32_t room, Kernels kernels);

}  // namespace px
