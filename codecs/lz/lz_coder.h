// The binary decoder of the LZ codec's fast form (`decode_lz_block` at every
// kernel level above `reference`): the common `BinaryDecoder` (its state,
// its start and its normalisation) with a decision of its own, decoding
// exactly what it decodes, bit for bit, with the narrow split; the plain
// reference form of the block loop runs `BinaryDecoder` itself.
//
// What differs is the decision. The decoded bit is as hard to predict for
// the processor as the data is for the model, so a decision must not become
// a branch; and it sits on the path from one bit's probability to the next
// bit's. The C form selects with masks, as `BinaryDecoder` does: about a
// dozen instructions, a few of which the compiler spills in the literal
// coder. The assembly form is one compare and two conditional moves (x86-64,
// and 32-bit x86 from the i686 on, which has CMOV): a form the compiler can
// neither turn into a branch nor duplicate per outcome. `assembly` false
// runs the C form (what `Kernels::assembly` false chooses); both give the
// same bits.
//
// The normalisation stays a loop behind a branch: it is taken about once in
// twenty decisions of a typical stream, and a branch-free form costs more
// instructions per decision than the mispredictions it saves.
#pragma once

#include <cstdint>

#include "common/attributes.h"
#include "modelling/binary_decoder.h"

// Inline assembly is written for x86 with the GNU syntax; CMOV needs an
// i686 or later in the 32-bit build.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i686__))
#define PX_LZ_ASM 1
#else
#define PX_LZ_ASM 0
#endif

namespace px {

template <bool assembly>
struct LzDecoder : BinaryDecoder {
  LzDecoder(const uint8_t* begin, const uint8_t* stop) { init(begin, stop); }

  // Coder interface shared with the test-side encoder; `bit` is ignored.
  PX_FORCE_INLINE uint32_t code_bit(uint32_t p, uint32_t /*bit*/) {
    uint32_t mid = low + ((high - low) >> 12) * p;
    uint32_t y;
#if PX_LZ_ASM
    if constexpr (assembly) {
      // mid - code borrows exactly when the bit is 0 (code above mid): a 1
      // takes [low, mid], a 0 [mid + 1, high]. LEA leaves the flags alone.
      y = 0;
      __asm__(
          "cmpl %[code], %[mid]\n\t"
          "cmovael %[mid], %[high]\n\t"
#if defined(__x86_64__)
          "leal 1(%q[mid]), %[mid]\n\t"
#else
          "leal 1(%[mid]), %[mid]\n\t"
#endif
          "cmovbl %[mid], %[low]\n\t"
          "setae %b[y]"
          : [y] "+q"(y), [high] "+r"(high), [low] "+r"(low), [mid] "+r"(mid)
          : [code] "r"(code)
          : "cc");
    } else
#endif
    {
      y = code <= mid ? 1u : 0u;
      const uint32_t one = 0u - y;  // all ones for a 1
      high = (mid & one) | (high & ~one);
      low = (low & one) | ((mid + 1) & ~one);
    }
    if ((high ^ low) < (1u << 24)) [[unlikely]]
      normalize();
    return y;
  }
};

}  // namespace px
