#include "common/kernel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define PX_KERNEL_X86 1
#endif

namespace px {

namespace {

#if PX_KERNEL_X86
// The AVX2 forms also shift by registers other than CL (BMI2), count leading
// zeros (LZCNT) and load big-endian words (MOVBE): every processor with AVX2
// has all three, but each is checked. The check below is what makes
// PX_AVX2_TARGET (common/attributes.h), the instruction set the AVX2 forms
// are compiled for, safe to run: a change to one is a change to the other.
bool has_lzcnt() {
  unsigned a, b, c, d;
  return __get_cpuid(0x80000001u, &a, &b, &c, &d) && (c & bit_LZCNT) != 0;
}

bool has_movbe() {
  unsigned a, b, c, d;
  return __get_cpuid(1u, &a, &b, &c, &d) && (c & bit_MOVBE) != 0;
}
#endif

}  // namespace

bool kernel_available(Kernel k) {
  switch (k) {
    case Kernel::reference: return true;
#if PX_KERNEL_X86
    case Kernel::sse2: __builtin_cpu_init(); return __builtin_cpu_supports("sse2");
    case Kernel::avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && has_lzcnt() &&
             has_movbe();
#else
    // Elsewhere the fast forms run their scalar code at this level.
    case Kernel::sse2: return true;
    case Kernel::avx2: return false;
#endif
  }
  return false;
}

Kernel fastest_kernel() {
  if (kernel_available(Kernel::avx2)) return Kernel::avx2;
  if (kernel_available(Kernel::sse2)) return Kernel::sse2;
  return Kernel::reference;
}

Kernels choose_kernels(Kernel ceiling, bool assembly) {
  Kernel level = fastest_kernel();
  if (static_cast<uint8_t>(ceiling) < static_cast<uint8_t>(level)) level = ceiling;
  return Kernels{level, assembly};
}

}  // namespace px
