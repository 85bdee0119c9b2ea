// The kernel switch: which code runs the steps that have a fast form beside
// their plain reference form.
//
// The choice is made once, when a run opens, from what the processor can run
// and from the run's options, and it reaches every codec and filter the same
// way: as a `Kernels` value in the arguments of its entry. Every kernel gives
// the same bytes; the plain reference forms exist to be read against the
// format and to check the fast ones, and the tests decode everything with
// each kernel the machine has.
//
// The levels are ordered. Each codec and filter runs the fastest form it has
// at or below the run's level:
//   reference  the plain reference form of every step, written to be read;
//   sse2       the fast forms, with SSE2 vectors where a step has them (a
//              build without SSE2 in its baseline, the 32-bit one, runs the
//              fast forms' scalar code here, and vector kernels chosen at
//              run time where the processor has SSE2);
//   avx2       the same, with the AVX2 forms (which also use BMI2, LZCNT
//              and MOVBE) where a step has them.
//
// Apart from the level, `assembly` says whether a step that has an
// inline-assembly form runs it or its C form; the two give the same bytes,
// and the C form is compiled on every build so that it can be forced and
// tested where the assembly runs.
#pragma once

#include <cstdint>

namespace px {

enum class Kernel : uint8_t { reference, sse2, avx2 };

struct Kernels {
  Kernel level = Kernel::reference;
  bool assembly = true;

  bool reference() const { return level == Kernel::reference; }
};

// True when this build and this processor can run level `k`.
bool kernel_available(Kernel k);

// The fastest level this processor can run.
Kernel fastest_kernel();

// The run's choice: the fastest level available that is not above
// `ceiling`.
Kernels choose_kernels(Kernel ceiling, bool assembly);

inline constexpr const char* kernel_name(Kernel k) {
  switch (k) {
    case Kernel::reference: return "reference";
    case Kernel::sse2: return "sse2";
    case Kernel::avx2: return "avx2";
  }
  return "?";
}

}  // namespace px
