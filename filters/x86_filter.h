// The x86 branch-target filter, the last post-decode filter: treats the
// block as x86 machine code and rebuilds the 32-bit relative operands of
// calls (E8), jumps (E9) and conditional jumps (0F 80..8F but 0F 8A, 0F 8B).
// The packed code keeps only their opcode bytes; a decision stream says for
// each one whether its operand follows unchanged (kind 0), comes from a list
// of recent targets (kind 1) or is new (kind 2).
//
// Side data, read from its end backwards: the number T of stored call
// targets, then the number X of extra adjustment bytes, each a backward
// varint (7 bits a byte, most significant group first, bit 7 marks the last
// byte; running out of bytes ends it as though a byte 0x80 had followed);
// the bytes in front of them are the decision stream.
//
// Block: the code, then m = T + X stack adjustment bytes (one per rebuilt
// call, in code order; a non-zero byte a puts back "83 C4 a", add a to the
// stack pointer, right after the call), then T big-endian call targets (one
// per new call target). Only the rebuilt code is output.
//
// Addresses are offsets from the start of the block's output (`base` is 0),
// and an operand is the target minus the address of the operand's first
// byte. Call targets: the three most recent, jump targets: the 256 most
// recent (jumps and conditional jumps share them), most recent first; a used
// target moves to the front, a new one is pushed there.
//
// Untrusted side data fails the filter instead of reading or writing out of
// bounds: counts that leave no code in front of the areas, a rebuilt call
// without an adjustment byte or a stored target left, or a jump offset
// bucket past the table (`corrupt`), and a rebuilt instruction that does not
// fit the capacity (`no_room`). Code left over when the output has reached
// the capacity fails too (`no_room`): stopping there would drop code and
// report success. A 0F that is the last input byte is an ordinary byte.
#pragma once

#include <cstdint>

#include "common/backward_varint.h"
#include "common/stage.h"

namespace px {

struct BranchTargetCache {
  uint32_t base = 0;
  uint32_t call_targets[3] = {};
  uint32_t jump_targets[256] = {};
};

// base 0, call targets {0, 1, 2}, jump target k = k.
inline void init_branch_target_cache(BranchTargetCache& cache) {
  cache.base = 0;
  for (uint32_t k = 0; k < 3; ++k) cache.call_targets[k] = k;
  for (uint32_t k = 0; k < 256; ++k) cache.jump_targets[k] = k;
}

// Rebuilds the code of `in` into `out` with the target lists of `cache`,
// which it leaves as the code left them; on ok out.length is the length of
// the rebuilt code.
Status unfilter_x86_branches(BranchTargetCache& cache, ByteView side, ByteView in,
                             StageOutput& out);

// The stage: fresh target lists and models for every run.
Status run_x86_filter(ByteView side, ByteView in, StageOutput& out);

}  // namespace px
