// The binary decoder of the fast residual-code loops (residual_codes_fast.cpp)
// and its normalisation forms. It decodes what the common `BinaryDecoder`
// decodes, bit for bit, from a state that is cheaper to step:
//   - low and range = high - low instead of low and high. A 1 makes the
//     range the product m = (range >> 12) p itself; a 0 moves low to
//     m + low + 1 and takes m + 1 off the range. So the next product waits
//     only for this one, a compare and a move. The top bytes of low and high
//     can agree only when range < 2^24, the cheaper test to make first.
//   - Stream bytes at or past the end read as 0, as in the common decoder;
//     `cur` never passes `end`.
// The normalisation (the settled top bytes of low and high shifted out) has
// two forms: a loop behind a branch, which every loop can use, and a
// branch-free form for the paired loop (`normalize_flat`), for streams with
// at least 24 bytes left at the position, in C or in x86-64 assembly.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codecs/audio/residual_codes.h"
#include "common/attributes.h"
#include "common/kernel.h"

// Inline assembly is written for x86-64 with the GNU syntax.
#if defined(__x86_64__) && defined(__GNUC__)
#define PX_AUDIO_ASM 1
#else
#define PX_AUDIO_ASM 0
#endif

namespace px {

struct FastCoder {
  uint32_t low = 0, range = 0xFFFFFFFFu, code = 0;
  const uint8_t* cur;
  const uint8_t* end;

  FastCoder(const uint8_t* begin, const uint8_t* stop) : cur(begin), end(stop) {
    for (int k = 0; k < 4; ++k) code = (code << 8) | next_byte();
  }
  uint32_t next_byte() { return cur != end ? *cur++ : 0u; }

  PX_FORCE_INLINE void normalize() {
    if (range < (1u << 24)) [[unlikely]] {
      uint32_t high = low + range;
      while ((high ^ low) < (1u << 24)) {
        low <<= 8;
        high = (high << 8) | 0xFFu;
        code = (code << 8) | next_byte();
      }
      range = high - low;
    }
  }

  // The same without a branch, with at least four stream bytes at `cur`:
  // the 0 to 4 top bytes that low and high share (the leading zero bytes of
  // low ^ high) go out at once, and high's shifted-in ones make the new
  // range ((range + 1) << 8n) - 1. The code register always holds the four
  // bytes before `cur`, so it is loaded from there. The branch above is taken
  // about once in ten decisions and seldom guessed. `level` says whose
  // instructions the form may use: at avx2 a leading-zero count, shifts by
  // any register and a big-endian load (LZCNT, BMI2, MOVBE), at sse2 the
  // x86-64 baseline's (a bit scan, shifts by CL, a load and a byte swap).
  // `assembly` runs the inline-assembly form where there is one; with the C
  // form the paired loop takes about 1.09 (avx2) and 1.05 (sse2) times as
  // long (the compiler's code for it takes more instructions and registers;
  // at avx2 it even tests for a zero count with a branch).
  template <Kernel level, bool assembly>
  PX_FORCE_INLINE void normalize_flat() {
#if PX_AUDIO_ASM
    if constexpr (assembly && level == Kernel::avx2)
      normalize_flat_avx2_asm();
    else if constexpr (assembly)
      normalize_flat_baseline_asm();
    else
#endif
      normalize_flat_c<level>();
  }

  // The C form of the same steps (what `assembly == false` runs). A
  // leading-zero count of 0 is 32; LZCNT gives that itself, while a bit scan
  // needs a test for 0, so at sse2 the count is taken of 2 x + 1 over 64
  // bits, which is never 0 and has 31 leading zeros more than x over 32.
  template <Kernel level>
  PX_FORCE_INLINE void normalize_flat_c() {
    const uint32_t shared = (low + range) ^ low;  // zero in the top bytes low and high share
    uint32_t s;                                   // bits out: 0, 8, 16, 24 or 32
    if constexpr (level == Kernel::avx2)
      s = static_cast<uint32_t>(std::countl_zero(shared)) & ~7u;
    else
      s = (static_cast<uint32_t>(std::countl_zero((uint64_t{shared} << 1) | 1u)) - 31u) & ~7u;
    low = static_cast<uint32_t>(uint64_t{low} << s);
    range = static_cast<uint32_t>(((uint64_t{range} + 1u) << s) - 1u);
    cur += s >> 3;
    code = load_be32(cur - 4);
  }

  // A decision outside the tree (zero runs); returns the bit.
  PX_FORCE_INLINE uint32_t decide(uint32_t p) {
    const uint32_t m = (range >> 12) * p;
    const uint32_t bit = code - low <= m ? 1u : 0u;  // low <= code always holds
    const uint32_t one = 0u - bit;
    range = (m & one) | ((range - m - 1) & ~one);
    low = (low & one) | ((low + m + 1) & ~one);
    normalize();
    return bit;
  }

 private:
  // One load and a byte swap: the compiler does not always merge the four
  // byte loads of the shifted form.
  static PX_FORCE_INLINE uint32_t load_be32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
#if defined(__GNUC__)
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return v;
#else
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
#endif
  }

#if PX_AUDIO_ASM
  PX_FORCE_INLINE void normalize_flat_avx2_asm() {
    size_t s;
    __asm__(
        "leal (%q[low],%q[range]), %k[s]\n\t" /* high */
        "xorl %k[low], %k[s]\n\t"
        "lzcntl %k[s], %k[s]\n\t"
        "andl $-8, %k[s]\n\t" /* bits out: 0, 8, 16, 24 or 32 */
        "shlxq %q[s], %q[low], %q[low]\n\t"
        "incq %q[range]\n\t"
        "shlxq %q[s], %q[range], %q[range]\n\t"
        "decl %k[range]\n\t"
        "shrl $3, %k[s]\n\t"
        "addq %q[s], %[cur]\n\t"
        "movbel -4(%[cur]), %k[code]"
        : [low] "+r"(low), [range] "+r"(range), [code] "=r"(code), [cur] "+r"(cur), [s] "=&r"(s)
        :
        : "cc", "memory");
  }

  // The leading zero count is 32 - bsr(2 x + 1), which is also right for
  // x = 0.
  PX_FORCE_INLINE void normalize_flat_baseline_asm() {
    size_t s;
    __asm__(
        "leal (%q[low],%q[range]), %k[s]\n\t" /* high */
        "xorl %k[low], %k[s]\n\t"
        "leaq 1(%q[s],%q[s]), %q[s]\n\t"
        "bsrq %q[s], %q[s]\n\t"
        "negl %k[s]\n\t"
        "addl $32, %k[s]\n\t"
        "andl $-8, %k[s]\n\t"
        "shlq %%cl, %q[low]\n\t"
        "incq %q[range]\n\t"
        "shlq %%cl, %q[range]\n\t"
        "decl %k[range]\n\t"
        "shrl $3, %k[s]\n\t"
        "addq %q[s], %[cur]\n\t"
        "movl -4(%[cur]), %k[code]\n\t"
        "bswapl %k[code]"
        : [low] "+r"(low), [range] "+r"(range), [code] "=r"(code), [cur] "+r"(cur), [s] "=&c"(s)
        :
        : "cc", "memory");
  }
#endif
};

}  // namespace px
