// Test-side inverse of px::BitReader: bits most significant first, packed
// into big-endian 32-bit words.
#pragma once

#include <cstdint>
#include <vector>

namespace px::test {

class BitWriter {
 public:
  // Appends the low n bits of v (n = 1..32), most significant first.
  void write_bits(uint32_t v, uint32_t n) {
    for (uint32_t i = n; i-- > 0;) put((v >> i) & 1u);
  }
  // Pads the last word with zero bits; `whole_words` false drops the zero
  // bytes of the last word that the reader would supply anyway.
  std::vector<uint8_t> finish(bool whole_words = true) const {
    std::vector<uint8_t> out = bytes_;
    if (nbits_ % 8) out.push_back(static_cast<uint8_t>(acc_ << (8 - nbits_ % 8)));
    if (whole_words)
      while (out.size() % 4) out.push_back(0);
    return out;
  }

 private:
  void put(uint32_t bit) {
    acc_ = (acc_ << 1) | bit;
    if (++nbits_ % 8 == 0) {
      bytes_.push_back(static_cast<uint8_t>(acc_));
      acc_ = 0;
    }
  }
  std::vector<uint8_t> bytes_;
  uint32_t acc_ = 0;
  uint64_t nbits_ = 0;
};

}  // namespace px::test
