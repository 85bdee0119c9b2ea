// Byte runs of a BWT segment.
//
// Before distance coding, every run of L >= 3 equal bytes c was collapsed to
// three copies of c, then e more copies of c where e is the bucket of
// n = L - 3, with n's mantissa in the segment's run-length stream. Three
// equal bytes in a row therefore always start a run; the output counts as if
// one byte 0 stood in front of it.
#pragma once

#include <cstdint>

#include "common/kernel.h"
#include "common/stage.h"
#include "modelling/run_coder.h"

namespace px {

// Expands src[0..srclen) into out[0..capacity) with run lengths from
// `coder`; on ok `length` is the number of bytes written. `corrupt` for an
// empty input or a bucket above 30 (no encoder writes either), `no_room` for
// an input longer than the capacity or a run that leaves no room for the
// input still unread. The plain form reads src and writes out strictly in
// order, byte by byte, so the two may overlap as the segment layout has
// them; the fast form, which every level but the reference runs where the
// two do not overlap, may write a run's bytes beyond the run (never past the
// capacity) before the bytes that follow overwrite them.
Status expand_byte_runs(RunCoder& coder, const uint8_t* src, uint32_t srclen, uint8_t* out,
                        uint32_t capacity, uint32_t& length, Kernels kernels);

}  // namespace px
