// The delta filter, the second post-decode filter: undoes a delta coding of
// chosen stretches ("runs") of a block. Inside a run every byte was stored as
// its difference from the byte D places before it; the filter adds that
// earlier output byte back. Everything else is copied, always including the
// first 255 bytes, and the block keeps its length. Blocks shorter than
// `delta_min_length` bytes pass through unchanged (the driver does not run
// the filter for them, and the buffer roles then stay).
//
// The control stream (the side data) is read with a BitReader, most
// significant bit first from big-endian words; bytes past its end read as 0.
// It holds tokens of three numbers, each in a two-level code:
//   gamma G:  a bit 0 and then G as one bit (0 or 1); or k ones (1..31) and a
//             0, then G = 2^k + k bits; 32 ones read no 0 and G = 2^31 | 32
//             bits.
//   number N: G by gamma; N = one bit when G = 0, else 2^G + G bits (the
//             bucket code with the bucket gamma coded).
//   token:    distance D = N (0 is END); length L = 8 bits + 256 N;
//             position P = run_base + 8 bits + 256 N; then run_base = P + L.
// A run covers the L + 8 bytes from offset P; its position counts from the
// previous run's P + L, that is 8 bytes before that run's end. The stage ends
// after END or after a run that ends exactly at the block's end; an empty or
// short control stream reads as END (bits 000).
//
// The token values wrap in 32 bits as the packer's do. A token that breaks
// the format's limits (P before the bytes already written, a run past the
// block's end, D above P, a bucket above 31 inside a number) comes only from
// a damaged archive and fails the block.
//
// Two forms give the same bytes and the same status: the plain reference
// form, every copy and every sum byte by byte, and the bulk form, which
// copies in bulk and adds in groups and registers (delta_filter.cpp). The
// run's kernels choose: the reference kernel runs the plain form, every other
// level the bulk one.
#pragma once

#include <cstdint>

#include "common/bit_reader.h"
#include "common/kernel.h"
#include "common/stage.h"

namespace px {

// Blocks shorter than this pass through unchanged.
inline constexpr uint32_t delta_min_length = 264;

// The reader of the control stream, shared by both forms.
struct DeltaControl {
  BitReader bits;
  uint32_t run_base = 0;

  // A fresh reader over the side data, run_base 0.
  void init(ByteView side);

  uint32_t read_gamma();
  // `corrupt` for a bucket above 31.
  Status read_number(uint32_t& n);
  // Reads one token; D comes back 0 for END, and then `p` and `l` keep the
  // values the caller preset. `corrupt` for a bucket above 31.
  Status read_token(uint32_t& d, uint32_t& p, uint32_t& l);
};

// The stage: side data = the control stream; writes exactly in.size() bytes.
// `corrupt` for a token outside the limits, `no_room` for a capacity below
// the input's length.
Status run_delta_filter(ByteView side, ByteView in, StageOutput& out, Kernels kernels);

}  // namespace px
