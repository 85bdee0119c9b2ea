// LZ payloads fed to the codec directly, in two modes chosen by bit 0 of
// the first byte.
//
// Raw mode: the input describes payloads. Each is decoded by the program's
// block decoder on the kernels the program chooses here (the fast form of
// the block loop: bulk copies, prefetches, the fast literal coder, the
// decision in assembly, or its C form when bit 3 of the first byte is set;
// a fresh process-wide model per input) and, beside it, by a second model
// on the plain reference form; both must agree on the status and on every
// byte.
//
// Round-trip mode: the input describes plain data. The test-side greedy
// encoder turns it into payloads and the program's decoder must give back
// exactly the plain bytes; this reaches the match paths with streams that
// are valid, which random payloads rarely are for long.
//
// Layout: byte 0: bit 0 mode, bits 1-2 blocks - 1, bit 3 the C form of the
// decision; bytes 1-2: length of a
// prefix of earlier history (up to 2047 bytes, taken from the input) that
// the blocks may match into. Then per block a 16-bit unpacked size (up to
// 16383 bytes) and, in raw mode, a 16-bit payload length and the payload;
// in round-trip mode the block's plain bytes (short input gives a short
// block).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/lz/lz_model.h"
#include "fuzz/fuzz_input.h"
#include "modelling/counter_tables.h"
#include "modelling/stretch_squash.h"
#include "tests/support/lz_encoder.h"

namespace {

constexpr size_t guard = 64;

using px::fuzz::check;

// Models are large (tens of MB); keep the allocations and re-init per input.
// The model the program makes and keeps, as the codec's state holds it.
px::LzModelPtr program_model;
px::Kernels program_kernels = px::choose_kernels(px::Kernel::avx2, true);

px::LzModel* second_model() {
  static px::LzModel* m = new px::LzModel;
  m->init();
  return m;
}

int raw_mode(px::fuzz::InputCursor& in, uint32_t block_count, const std::vector<uint8_t>& prefix) {
  struct Block {
    uint32_t size;
    std::vector<uint8_t> payload;
  };
  std::vector<Block> blocks;
  size_t total = prefix.size();
  for (uint32_t i = 0; i < block_count && in.left() != 0; ++i) {
    Block b;
    b.size = in.u16() & 0x3FFFu;
    if (b.size == 0) b.size = 1;
    b.payload = in.take(in.u16());
    total += b.size;
    blocks.push_back(std::move(b));
  }

  std::vector<uint8_t> fast(guard + total, 0), plain(guard + total, 0);
  std::copy(prefix.begin(), prefix.end(), fast.begin() + guard);
  std::copy(prefix.begin(), prefix.end(), plain.begin() + guard);
  px::LzModel* reference = second_model();
  size_t at = guard + prefix.size();
  for (const Block& b : blocks) {
    const px::Status s_fast = px::decode_lz_block(*program_model, b.payload, fast.data() + at,
                                                  b.size, fast.data() + guard, program_kernels);
    const px::Status s_plain =
        px::decode_lz_block(*reference, b.payload, plain.data() + at, b.size, plain.data() + guard,
                            px::Kernels{px::Kernel::reference});
    check(s_fast == s_plain, "fast and plain paths agree on the status");
    if (s_fast != px::Status::ok) break;  // the program stops at a failed block
    check(std::memcmp(fast.data() + at, plain.data() + at, b.size) == 0,
          "fast and plain paths decode the same bytes");
    at += b.size;
  }
  return 0;
}

int round_trip_mode(px::fuzz::InputCursor& in, uint32_t block_count,
                    const std::vector<uint8_t>& prefix) {
  std::vector<std::vector<uint8_t>> blocks;
  size_t total = prefix.size();
  for (uint32_t i = 0; i < block_count && in.left() != 0; ++i) {
    uint32_t n = in.u16() & 0x3FFFu;
    std::vector<uint8_t> plain = in.take(n);
    if (plain.empty()) break;
    total += plain.size();
    blocks.push_back(std::move(plain));
  }

  std::vector<uint8_t> enc(guard + total, 0), dec(guard + total, 0);
  std::copy(prefix.begin(), prefix.end(), enc.begin() + guard);
  std::copy(prefix.begin(), prefix.end(), dec.begin() + guard);
  px::LzModel* encoder_model = second_model();
  px::test::LzGreedyParser parser(enc.data() + guard);
  size_t at = guard + prefix.size();
  for (const auto& plain : blocks) {
    const uint32_t n = static_cast<uint32_t>(plain.size());
    std::copy(plain.begin(), plain.end(), enc.begin() + static_cast<ptrdiff_t>(at));
    auto payload =
        px::test::encode_lz_block(*encoder_model, parser, enc.data() + at, n, enc.data() + guard);
    if (!payload) return 0;  // the test encoder declined; nothing to compare
    check(px::decode_lz_block(*program_model, *payload, dec.data() + at, n, dec.data() + guard,
                              program_kernels) == px::Status::ok,
          "an encoded block decodes");
    check(std::memcmp(dec.data() + at, plain.data(), n) == 0,
          "the round trip gives the plain bytes");
    at += n;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  program_model.reset();  // before the new one: two models at a time are enough
  program_model = px::create_lz_model();
  if (!program_model) return 0;
  px::fuzz::InputCursor in{data, size};
  const uint8_t mode = in.byte();
  const uint32_t block_count = 1 + ((mode >> 1) & 3u);
  program_kernels.assembly = (mode & 8u) == 0;
  const std::vector<uint8_t> prefix = in.take(in.u16() & 0x7FFu);
  return (mode & 1u) ? round_trip_mode(in, block_count, prefix) : raw_mode(in, block_count, prefix);
}
