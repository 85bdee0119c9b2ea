// The kernel choices the tests and benchmarks run a unit with: what the
// program runs on this machine, and every level or form the machine has.
#pragma once

#include <string>
#include <vector>

#include "common/kernel.h"

namespace px::test {

// What the program runs on this machine: the fastest level, with assembly.
inline Kernels fastest_kernels() { return choose_kernels(Kernel::avx2, true); }

// Each level available on this machine, the reference first (for the units
// that have no assembly).
inline std::vector<Kernels> kernel_levels() {
  std::vector<Kernels> levels;
  for (const Kernel k : {Kernel::reference, Kernel::sse2, Kernel::avx2})
    if (kernel_available(k)) levels.push_back(Kernels{k, true});
  return levels;
}

// Every form a unit has on this machine: the reference level, then each
// vector level available with its inline assembly and with the C form of
// the steps that have assembly.
inline std::vector<Kernels> kernel_forms() {
  std::vector<Kernels> forms = {Kernels{Kernel::reference, true}};
  for (const Kernel k : {Kernel::sse2, Kernel::avx2})
    if (kernel_available(k))
      for (const bool assembly : {true, false}) forms.push_back(Kernels{k, assembly});
  return forms;
}

inline std::string form_name(Kernels k) {
  return std::string(kernel_name(k.level)) + (k.assembly || k.reference() ? "" : " (C)");
}

}  // namespace px::test
