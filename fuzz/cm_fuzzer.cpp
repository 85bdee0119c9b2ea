// Context-mixing payloads fed to the model directly.
//
// Input: four parameter bytes, then up to four blocks, each a 16-bit
// unpacked size (up to 4095 bytes), a 16-bit payload length and the payload.
//   bytes 0-2: hash_bits, match_bits and match history size, each picked
//           by its low three bits from the tables in fuzz/cm_params.h
//   byte 3: bits 0-1 blocks - 1; bits 2-5 codec byte 1 (refinement reset)
//           per block; bit 6 also decodes with the plain reference form
//           (Kernel::reference) and requires the same status and bytes.
// The blocks are decoded one after the other into one history, with the
// model's state carried over as in the program.
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "codecs/cm/cm_model.h"
#include "common/kernel.h"
#include "fuzz/cm_params.h"
#include "fuzz/fuzz_input.h"

namespace {

constexpr size_t guard = 64;

using px::fuzz::check;

struct Block {
  uint32_t size;
  bool reset;
  std::vector<uint8_t> payload;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  px::fuzz::InputCursor in{data, size};
  const uint32_t hash_bits = px::fuzz::cm_hash_bits[in.byte() & 7u];
  const uint32_t match_bits = px::fuzz::cm_match_bits[in.byte() & 7u];
  const uint32_t match_history = px::fuzz::cm_history_sizes[in.byte() & 7u];
  const uint8_t mode = in.byte();
  const uint32_t block_count = 1 + (mode & 3u);
  const bool compare_plain = (mode & 0x40) != 0;

  std::vector<Block> blocks;
  size_t total = 0;
  for (uint32_t i = 0; i < block_count && in.left() != 0; ++i) {
    Block b;
    b.size = in.u16() & 0xFFFu;
    if (b.size == 0) b.size = 1;  // the pipeline never decodes an empty CM block
    b.reset = (mode >> (2 + i)) & 1u;
    b.payload = in.take(in.u16());
    total += b.size;
    blocks.push_back(std::move(b));
  }

  px::CmModelPtr model;
  const px::Status built = px::create_cm_model(hash_bits, match_bits, match_history, model);
  if (match_history < 2) {
    check(built == px::Status::corrupt && !model, "a history below 2 bytes builds no model");
    return 0;
  }
  if (built != px::Status::ok) return 0;
  px::CmModelPtr plain;
  if (compare_plain &&
      px::create_cm_model(hash_bits, match_bits, match_history, plain) != px::Status::ok)
    return 0;
  const px::Kernels fast = px::choose_kernels(px::Kernel::avx2, true);
  const px::Kernels reference{px::Kernel::reference};

  // One history per model: zeroed guard, then the blocks back to back, each
  // buffer exactly as large as the blocks need.
  std::vector<uint8_t> history(guard + total, 0);
  std::vector<uint8_t> history_plain(compare_plain ? guard + total : 0, 0);
  size_t at = guard;
  for (const Block& b : blocks) {
    if (b.reset) model->reset_apm();
    const px::Status s = model->decode_block(b.payload, history.data() + at, b.size, fast);
    check(s == px::Status::ok || s == px::Status::truncated, "a block decodes or runs dry");
    if (plain) {
      if (b.reset) plain->reset_apm();
      const px::Status plain_s =
          plain->decode_block(b.payload, history_plain.data() + at, b.size, reference);
      check(s == plain_s, "the fast and the reference form agree on a stream that ran dry");
      check(std::memcmp(history.data() + at, history_plain.data() + at, b.size) == 0,
            "the fast and the reference form decode the same bytes");
    }
    at += b.size;
  }
  return 0;
}
