// Test-side inverse of px::BinaryDecoder, for both split rules.
//
// It keeps the same interval as the decoder, splits it at the same point,
// gives a 1 the lower part, and emits the top byte whenever the top bytes of
// low and high agree. It does not steer around awkward states such as
// low = 0x00FFFFFF, high = 0x01000000 (where every split lands on low): it
// reproduces them exactly, as an archive writer would.
#pragma once

#include <cstdint>
#include <vector>

namespace px::test {

class BinaryEncoder {
 public:
  static constexpr bool is_decoder = false;

  uint32_t encode_bit(uint32_t bit, uint32_t p) {
    return decide(bit, low_ + ((high_ - low_) >> 12) * p);
  }
  uint32_t encode_bit_wide(uint32_t bit, uint32_t p) {
    return decide(bit,
                  low_ + static_cast<uint32_t>((static_cast<uint64_t>(high_ - low_) * p) >> 12));
  }

  // Coder interface shared with px::BinaryDecoder.
  uint32_t code_bit(uint32_t p, uint32_t bit) { return encode_bit(bit, p); }
  uint32_t code_bit_wide(uint32_t p, uint32_t bit) { return encode_bit_wide(bit, p); }

  // Ends the stream with the fewest bytes that leave the decoder's code
  // register inside [low, high] once the missing bytes read as 0.
  std::vector<uint8_t>& finish() {
    if (!finished_) {
      finished_ = true;
      // low and high differ in their top byte, so one byte always suffices:
      // the top byte of low, rounded up unless low's lower bytes are 0.
      // Padded with zeros it lies in [low, high]. low = 0 needs no byte.
      if (low_ != 0) {
        const uint32_t top = low_ >> 24;
        out_.push_back(static_cast<uint8_t>((low_ & 0x00FFFFFFu) ? top + 1 : top));
      }
    }
    return out_;
  }

  const std::vector<uint8_t>& bytes() const { return out_; }
  uint32_t low() const { return low_; }
  uint32_t high() const { return high_; }
  void set_state_for_test(uint32_t low, uint32_t high) {
    low_ = low;
    high_ = high;
  }

 private:
  uint32_t decide(uint32_t bit, uint32_t mid) {
    if (bit)
      high_ = mid;
    else
      low_ = mid + 1;
    while ((high_ ^ low_) < (1u << 24)) {
      out_.push_back(static_cast<uint8_t>(high_ >> 24));
      low_ <<= 8;
      high_ = (high_ << 8) | 0xFFu;
    }
    return bit;
  }

  uint32_t low_ = 0;
  uint32_t high_ = 0xFFFFFFFFu;
  std::vector<uint8_t> out_;
  bool finished_ = false;
};

}  // namespace px::test
