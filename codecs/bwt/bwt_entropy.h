// The entropy stage of a BWT block, in pieces for the tests.
//
// Payload, in file order: the packed bytes of segments 0..255, then the
// block trailer, read backwards from the last byte: per segment from 255
// down to 0 its unpacked size U, then either its packed size K (U > 0) or,
// for U = 0, the number of further segments that are empty too.
//
// A segment's packed bytes, in file order: its run-length stream (V2
// bytes), its raw-bit stream (E bytes), its distance-coding stream or its
// stored symbols, and its own trailer, read backwards: V1 (bytes the byte
// runs add; 0 for none), V2 (only when 0 < V1 < U), V3 (0: stored symbols;
// else E + 1, distance coded).
//
// Working space, all in the room behind the block: segment r gets 3 U[r]
// bytes at P[r] = 3 (U[0] + ... + U[r-1]): its packed bytes at the start,
// distance-decoded symbols at U, expanded bytes at 2U (at U when the
// symbols were stored), its result finally at the start. The packed bytes
// are first spread out to their areas (from segment 255 down), the segments
// decoded in order 0..255, and the results moved together.
#pragma once

#include <cstdint>

#include "codecs/bwt/distance_coder.h"
#include "common/backward_varint.h"
#include "common/kernel.h"
#include "common/stage.h"

namespace px {

// One segment in its area: seg[0..k) holds its packed bytes, seg[0..3u) may
// be used; on ok its u bytes stand at seg[0..u). A trailer, stream or run
// that does not fit the segment's sizes is `corrupt`. `kernels` chooses the
// forms of distance decoding and of the byte runs.
Status decode_bwt_segment(DcModel& model, uint8_t* seg, uint32_t k, uint32_t u, Kernels kernels);

}  // namespace px
