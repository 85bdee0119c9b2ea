// The carry-less 32-bit binary arithmetic decoder every codec uses.
//
// The interval [low, high] starts as the full 32-bit range and `code` holds
// the next four input bytes big-endian. A decision with 12-bit probability p
// of a 1 splits the interval; a 1 takes the lower part [low, mid], a 0 the
// upper part [mid + 1, high]. Whenever the top bytes of low and high agree,
// that byte is settled and all three registers shift left by 8. Input bytes
// at or past `end` read as 0, and `cur` never moves past `end`.
//
// A stream that ran dry. The decoder takes in exactly the bytes the encoder
// shifted out plus the four it loads at the start, so it reads a valid
// stream at most 4 bytes past its end (a few more only if an encoder trimmed
// trailing zero bytes). It counts the bytes it reads past the end in
// `overrun`, in the past-the-end branch alone, so the hot path stays as it
// is; a codec checks `ran_dry` off its hot path (once per chunk of output)
// and fails a block whose stated size made it decode far beyond its payload.
//
// Two split rules exist and a stream written with one cannot be read with
// the other:
//   narrow: mid = low + ((high - low) >> 12) * p        (every user but CM)
//   wide:   mid = low + (((high - low) * p) >> 12)      (64-bit product; CM)
// Since p <= 4095, mid < high whenever low < high: no carry is ever needed.
//
// Models are written once against a "coder" with code(p, bit) / code_wide(p,
// bit); here `bit` is ignored and the decoded bit returned, while the test
// suite's encoder encodes `bit`. The same model code thus drives both.
#pragma once

#include <cstdint>

namespace px {

struct BinaryDecoder {
  static constexpr bool is_decoder = true;

  uint32_t high = 0xFFFFFFFFu;
  uint32_t low = 0;
  uint32_t code = 0;
  uint32_t overrun = 0;  // bytes read past `end` (as 0)
  const uint8_t* cur = nullptr;
  const uint8_t* end = nullptr;

  // More bytes past the end than any valid stream needs.
  static constexpr uint32_t dry_limit = 8;
  bool ran_dry() const { return overrun > dry_limit; }

  void init(const uint8_t* begin, const uint8_t* stop) {
    high = 0xFFFFFFFFu;
    low = 0;
    code = 0;
    cur = begin;
    end = stop;
    overrun = 0;
    for (int i = 0; i < 4; ++i) code = (code << 8) | next_byte();
  }

  uint32_t decode_bit(uint32_t p) {
    const uint32_t mid = low + ((high - low) >> 12) * p;
    return decide(mid);
  }

  uint32_t decode_bit_wide(uint32_t p) {
    const uint32_t mid = low + static_cast<uint32_t>((static_cast<uint64_t>(high - low) * p) >> 12);
    return decide(mid);
  }

  void normalize() {
    while ((high ^ low) < (1u << 24)) {
      low <<= 8;
      high = (high << 8) | 0xFFu;
      code = (code << 8) | next_byte();
    }
  }

  // Coder interface shared with the test-side encoder.
  uint32_t code_bit(uint32_t p, uint32_t /*bit*/) { return decode_bit(p); }
  uint32_t code_bit_wide(uint32_t p, uint32_t /*bit*/) { return decode_bit_wide(p); }

 private:
  uint32_t next_byte() {
    if (cur == end) [[unlikely]] {
      ++overrun;  // a codec that checks fails long before this could wrap
      return 0u;
    }
    return *cur++;
  }

  // Selects instead of a branch: the decoded bit is as hard to predict for
  // the processor as the data is for the model.
  uint32_t decide(uint32_t mid) {
    const uint32_t bit = code <= mid ? 1u : 0u;
    const uint32_t one = 0u - bit;  // all ones for a 1
    high = (mid & one) | (high & ~one);
    low = (low & one) | ((mid + 1) & ~one);
    normalize();
    return bit;
  }
};

}  // namespace px
