// The fast per-byte form of the context-mixing model's per-bit step: the
// byte loop (`ByteLoop`), one compiled copy of it per structural selection,
// and `CmModel::code_block_fast`, which runs the copies one after the other.
//
// An implementation header: it is included only where a coder instantiates
// the model's `code_block` (cm_model.cpp for the decoder, the test-side
// encoder), not by the model's header.
//
// It computes exactly what `CmModel::update` computes bit by bit (that
// function stays as the plain reference, run under `Kernel::reference`, and
// the tests check that both give the same bytes and the same model), but it
// is organised for speed:
//   - The sub-models switched on for a byte are fixed while its eight bits
//     are coded (the selection changes only at a byte end), so one copy of
//     the byte loop is compiled per selection the table yields (five, see
//     kStructuralSelections), with no per-bit flag tests and only the
//     state of the active contexts kept live.
//   - The context rules themselves are the inline functions of
//     cm_model.h, which the reference step calls as well.
//   - The per-bit state (`CmBitState`) is copied into the loop object, and
//     one call codes bytes for as long as the selection stays on its copy
//     (in text it moves about every ten bytes), writing it back only when
//     it returns. In the member form every store of a state byte may alias
//     any field of the model, so the compiler has to reload them after
//     each one; the loop object, whose address never leaves the loop, is
//     out of reach of those stores, and the compiler breaks it up into
//     registers. That holds only while nothing stores its address or the
//     address of a part of it: its steps are member functions forced
//     inline, never lambdas capturing by reference (a closure holds the
//     address, and then the whole object stays in memory; the shared steps
//     of cm_steps.h keep to the same rule).
//   - The byte end and the nibble step are the shared steps of
//     cm_steps.h, inlined here and run on the loop's copy of the state.
//   - The mixer runs its fast form (mixer.h): SSE2 where the build has it in
//     its baseline, elsewhere the same scalar code as the reference form.
//   - The loop (cm_byte_loop.h) is compiled twice: for the build's baseline
//     and, run at `Kernel::avx2`, for the AVX2 level's instruction set, in
//     which the eight slots' counters are trained as the lanes of one
//     vector. Reading the slots' states, counters and stretches by vector
//     gathers was measured too: it lengthens the chain of loads from one bit
//     to the next (0.86 of the speed), so they stay scalar loads.
//
// What bounds the loop, as measured on the x86-64 machines it was tuned on
// (perturbation runs, outputs unchanged): a chain of 40 dependent additions
// put on each bit's probability made a bit 40 cycles slower, while 200
// independent additions per bit cost about 35 cycles. So the time of a bit
// is its chain of dependent steps (the next node's states, counters and
// stretches, the dot product, the refinement, the final mix and the
// decoder, each waiting for the last) plus what the instructions beside it
// cost at about six a cycle. Work off the chain is cheap and every cycle
// taken off the chain pays in full; the byte end, which sits on the chain
// as a whole, is the costliest single step.
//
// A byte starts with the prediction of its first bit, which needs the
// selection made at the previous byte end. So the loop runs the byte end
// after learning a byte's last bit and goes on with the next byte's first
// prediction only if the new selection maps to the same copy; otherwise it
// returns and the caller starts the new copy, which begins with that
// prediction. At a block end the last prediction is made by a call that
// only predicts, which leaves the model exactly where `update` leaves it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "codecs/cm/cm_model.h"
#include "codecs/cm/cm_steps.h"
#include "codecs/cm/cm_tables.h"
#include "codecs/cm/mixer.h"
#include "common/attributes.h"
#include "modelling/counter_tables.h"

namespace px {

namespace cm_kernel {

// The whole byte loop is one function (its steps are PX_FORCE_INLINE), and
// loops over the eight contexts are unrolled so that their state stays in
// registers instead of arrays in memory. Under the sanitizers both are left
// to the compiler, whose instrumentation of the fully expanded loop takes
// minutes to compile.
#if defined(__GNUC__) && !defined(PX_SANITIZED)
#define PX_CM_UNROLL _Pragma("GCC unroll 8")
#else
#define PX_CM_UNROLL
#endif

// The byte loop is compiled once per structural selection the table yields
// (kStructuralSelections, see cm_tables.h); the word context and the
// bit-history input are tested at run time.

enum Mode : uint32_t {
  kPredictAndCode = 0,  // predict the first bit, then code the byte
  kCodeOnly = 1,        // the first bit is already predicted (block start)
  kPredictOnly = 2,     // only predict the first bit (block end)
};

PX_FORCE_INLINE int16_t stretched(uint32_t v) { return counter_stretch(v); }

}  // namespace cm_kernel

}  // namespace px

#define PX_CM_LOOP_NAMESPACE cm_kernel
#define PX_CM_LOOP_AVX2 0
#include "codecs/cm/cm_byte_loop.h"  // IWYU pragma: keep
#undef PX_CM_LOOP_NAMESPACE
#undef PX_CM_LOOP_AVX2

#if defined(__x86_64__) || defined(__i386__)
// The AVX2 level's copy: every function of the loop compiled for its
// instruction set (the shared steps it calls are inlined into it).
#define PX_CM_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define PX_CM_TARGET_PUSH(t) \
  PX_CM_PRAGMA(clang attribute push(__attribute__((target(t))), apply_to = function))
#else
#define PX_CM_TARGET_PUSH(t) PX_CM_PRAGMA(GCC push_options) PX_CM_PRAGMA(GCC target(t))
#endif
PX_CM_TARGET_PUSH(PX_AVX2_TARGET)
#define PX_CM_LOOP_NAMESPACE cm_kernel_avx2
#define PX_CM_LOOP_AVX2 1
#include "codecs/cm/cm_byte_loop.h"  // IWYU pragma: keep
#undef PX_CM_LOOP_NAMESPACE
#undef PX_CM_LOOP_AVX2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#define PX_CM_HAS_AVX2_LOOP 1
#endif

namespace px {

namespace cm_kernel {

template <class Coder>
using ByteFunction = uint32_t (*)(CmModel&, Coder&, uint8_t*, uint32_t, uint32_t, uint32_t,
                                  uint32_t);

template <class Coder, size_t... I>
constexpr auto make_byte_functions(std::index_sequence<I...>) {
  return std::array<ByteFunction<Coder>, sizeof...(I)>{
      &code_bytes<Coder, kStructuralSelections[I]>...};
}

// One entry per compiled selection, in the order of kStructuralSelections.
template <class Coder>
inline constexpr auto byte_functions =
    make_byte_functions<Coder>(std::make_index_sequence<kByteLoops>{});

#ifdef PX_CM_HAS_AVX2_LOOP
template <class Coder, size_t... I>
constexpr auto make_byte_functions_avx2(std::index_sequence<I...>) {
  return std::array<ByteFunction<Coder>, sizeof...(I)>{
      &cm_kernel_avx2::code_bytes<Coder, kStructuralSelections[I]>...};
}
template <class Coder>
inline constexpr auto byte_functions_avx2 =
    make_byte_functions_avx2<Coder>(std::make_index_sequence<kByteLoops>{});
#endif

// The byte loops of a kernel level above the reference.
template <class Coder>
inline const std::array<ByteFunction<Coder>, kByteLoops>& byte_functions_of(Kernel level) {
#ifdef PX_CM_HAS_AVX2_LOOP
  if (level == Kernel::avx2) return byte_functions_avx2<Coder>;
#endif
  static_cast<void>(level);  // one set of loops without the AVX2 level
  return byte_functions<Coder>;
}

}  // namespace cm_kernel

template <class Coder>
void CmModel::code_block_fast(Coder& coder, uint8_t* data, uint32_t n, Kernel level) {
  using namespace cm_kernel;
  if (n == 0) return;
  const auto& loops = byte_functions_of<Coder>(level);
  // Each call codes bytes until the selection moves to another copy.
  uint32_t i = loops[kByteLoopOf[selection_flags & 0xFFu]](*this, coder, data, 0, n, kCodeOnly, 0);
  while (i < n)
    i = loops[kByteLoopOf[selection_flags & 0xFFu]](*this, coder, data, i, n, kPredictAndCode,
                                                    last_bytes & 1u);
  loops[kByteLoopOf[selection_flags & 0xFFu]](*this, coder, data, n, n, kPredictOnly,
                                              last_bytes & 1u);
}

}  // namespace px
