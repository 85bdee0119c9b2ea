// Compiler attributes, one spelling each, and the instruction set of the
// AVX2 kernel level.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PX_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(PX_SANITIZED)
#define PX_SANITIZED 1
#endif

// Forced inlining, for the small steps of the decode loops: a coder's and a
// model's state stay in the caller's registers instead of passing through
// memory. Under the sanitizers it is left to the compiler, whose
// instrumentation of the fully expanded loops takes minutes to compile.
#if defined(__GNUC__) && !defined(PX_SANITIZED)
#define PX_FORCE_INLINE inline __attribute__((always_inline))
#else
#define PX_FORCE_INLINE inline
#endif

// What the AVX2 forms may use besides AVX2: shifts by any register (BMI2),
// leading-zero counts (LZCNT) and big-endian loads (MOVBE). The AVX2 level
// runs only where the processor has all four (kernel_available in
// common/kernel.cpp checks each).
#define PX_AVX2_TARGET "avx2,bmi2,lzcnt,movbe"
