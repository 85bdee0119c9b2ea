#include "codecs/lz/lz_model.h"

#include <cstdlib>
#include <new>
#include <type_traits>

#include "codecs/lz/lz_coder.h"
#include "codecs/lz/lz_kernel.h"
#include "common/memory_helpers.h"
#include "modelling/counter_tables.h"
#include "modelling/model_helpers.h"
#include "modelling/stretch_squash.h"

namespace px {

// Each table's size against the largest index its context forms (the
// contexts are built in lz_steps.h and lz_kernel.h; the sizes are the
// format's).
static_assert(sizeof(LzModel::order2_states) == (1u << 24));  // last two bytes, byte-tree node
// 2 * continuation context (below 768) + large error.
static_assert(std::extent_v<decltype(LzModel::literal_apm)> ==
              2 * std::extent_v<decltype(LzModel::continuation_probs)>);
// 256 * (64 * (c3 >> 5) + 8 * (c2 >> 5) + (b1 >> 5)) + node, two counters a byte.
static_assert(2 * sizeof(LzModel::nibble_counters) == 256 * (64 * 7 + 8 * 7 + 7 + 1));
// 64 * flags (4 bits) + 16 * (chunk_left & 3) + 4 bits of bit position, expected bit, agreement.
static_assert(std::extent_v<decltype(LzModel::rep_byte_probs)> == 64 * 16);
// 128 * (b1 & 31) + 32 * quality (0..3) + 5 bits of bit position, expected bit, agreement.
static_assert(std::extent_v<decltype(LzModel::hash_byte_probs)> == 128 * 32);
// 16 * history class (at most 2 * 8 + 1) + flags (4 bits).
static_assert(std::extent_v<decltype(LzModel::is_literal_apm1)> == 16 * (2 * 8 + 1) + 16);
static_assert(std::extent_v<decltype(LzModel::is_literal_apm2)> ==
              16 * 4);  // 16 * (flags & 3) + last byte & 15
// 128 * flags + 8 * (history & 15) + decision 0..3.
static_assert(std::extent_v<decltype(LzModel::match_kind_probs)> >= 128 * 15 + 8 * 15 + 3 + 1);
// Length classes 0..14 (lz_last_length_class); tree nodes below 32.
static_assert(std::extent_v<decltype(LzModel::length_tree_probs)> > lz_last_length_class);
// Two groups of 16 unary decisions (kind 1, the others), classes 0..14.
static_assert(std::extent_v<decltype(LzModel::length_unary_probs)> == 2 * 16 &&
              lz_last_length_class < 16);
// Slot APM points e and e + 1, e = (stretch8 + 2048) >> 8 at most 15.
static_assert(std::extent_v<decltype(LzModel::slot_apm), 1> == 4095 / 256 + 2);
// Middle distance bits: bucket n = 7..31 has n - 6 of them in row n - 6.
static_assert(std::extent_v<decltype(LzModel::distance_mid_probs), 1> == 31 - 6 + 1);
static_assert(std::extent_v<decltype(LzModel::position_hash)> == 1u << 16);  // 16-bit context hash

void LzModel::init() {
  for (uint32_t i = 0; i < 256; ++i) {
    tables.stretch8[i] = stretch8_table[i];
    tables.restretch8[i] = stretch8_table[static_cast<uint32_t>(stretch8_table[i] + 2048) >> 4];
    tables.squash8[i] = squash8_table[i];
    tables.counter_rate[i] = counter_rate_table[i];
    tables.is_literal_a[i] = static_cast<uint16_t>(4 * stretch8_table[i] + 8192);
    tables.is_literal_b[i] = static_cast<uint16_t>(9 * stretch8_table[i] + 18432);
    tables.slot_point[i] =
        static_cast<uint8_t>(static_cast<uint32_t>(stretch8_table[i] + 2048) >> 8);
    tables.next_state[i][0] = bit_history_next_state[i][0];
    tables.next_state[i][1] = bit_history_next_state[i][1];
    for (uint32_t y = 0; y < 2; ++y) {
      uint8_t v = static_cast<uint8_t>(i);
      lz_detail::update8(v, y, 4, 3);
      tables.step43[y][i] = v;
      v = static_cast<uint8_t>(i);
      lz_detail::update8(v, y, 8, 4);
      tables.step84[y][i] = v;
      v = static_cast<uint8_t>(i);
      lz_detail::update8(v, y, 2, 2);
      tables.step22[y][i] = v;
      for (uint32_t half = 0; half < 2; ++half) {
        const uint32_t shift = 4 * half;
        const uint32_t n = (i >> shift) & 15u;
        const uint32_t n_new = y ? n + ((18 - n) >> 2) : n - ((n + 3) >> 2);
        tables.nibble_next[2 * y + half][i] =
            static_cast<uint8_t>((i & ~(15u << shift)) | (n_new << shift));
      }
    }
  }
  std::memset(mixer_weights, 0, sizeof mixer_weights);
  std::memset(literal_probs_c1, 128, sizeof literal_probs_c1);
  std::memset(continuation_probs, 128, sizeof continuation_probs);
  std::memset(literal_probs_c2, 128, sizeof literal_probs_c2);
  init_apm_rows(&literal_apm[0][0], 1536, 12, 372, 371);
  std::memset(nibble_counters, 0x88, sizeof nibble_counters);  // both counters 8
  for (uint16_t& p : nibble_counter_probs) p = 32768;
  std::memset(rep_byte_probs, 128, sizeof rep_byte_probs);
  std::memset(hash_byte_probs, 128, sizeof hash_byte_probs);
  std::memset(order2_states, 0, sizeof order2_states);
  fill_u32(state_probs, 0x80000000u, 256);  // one half, count 0
  for (uint16_t& p : length_unary_probs) p = 32768;
  for (auto& row : length_tree_probs)
    for (uint16_t& p : row) p = 32768;
  for (auto& row : slot_probs)
    for (uint16_t& p : row) p = 32768;
  init_apm_rows(&slot_apm[0][0], 32, 17, 256, 255);
  for (auto& row : distance_mid_probs)
    for (uint16_t& p : row) p = 32768;
  for (auto& row : distance_tree_probs)
    for (uint16_t& p : row) p = 32768;
  for (uint16_t& p : distance_low_probs) p = 32768;
  for (uint16_t& p : match_kind_probs) p = 32768;
  std::memset(is_literal_probs, 128, sizeof is_literal_probs);
  init_apm_rows(&is_literal_apm1[0][0], 288, 5, 1024, 1023);
  init_apm_rows(&is_literal_apm2[0][0], 64, 10, 455, 454);
  std::memset(position_hash, 0, sizeof position_hash);
}

namespace {

// The model's 16 MB of order-2 states are read at random, one row per
// literal; on large pages those reads miss the TLB far less often.
LzModel* allocate_lz_model() {
  constexpr size_t align = large_page_size;
  const size_t size = (sizeof(LzModel) + align - 1) & ~(align - 1);
  void* p = std::aligned_alloc(align, size);
  if (p == nullptr) return nullptr;
  advise_large_pages(p, size);
  return new (p) LzModel;
}

}  // namespace

void LzModelDeleter::operator()(LzModel* model) const noexcept {
  if (model == nullptr) return;
  model->~LzModel();
  std::free(model);
}

LzModelPtr create_lz_model() {
  LzModelPtr model(allocate_lz_model());
  if (model) model->init();
  return model;
}

namespace {

// The fast form compiled whole in a function of its own: inlined into the
// choice below, beside the kernel test, its block loop is given registers
// less well (half a percent more instructions per byte). Flattened, so that
// the block loop and its steps are allocated as one (left to itself the
// compiler calls the block loop, with about 1.5 % more instructions per
// byte and 1-2 % more time). One copy per form of the decision (lz_coder.h).
template <bool assembly>
__attribute__((noinline, flatten)) Status decode_fast(LzModel& model, ByteView payload,
                                                      uint8_t* out, uint32_t unpacked_size,
                                                      const uint8_t* history_start) {
  LzDecoder<assembly> decoder(payload.data(), payload.data() + payload.size());
  LzNoParser parser;
  return model.code_block<Kernel::sse2>(decoder, parser, out, unpacked_size, history_start);
}

}  // namespace

Status decode_lz_block(LzModel& model, ByteView payload, uint8_t* out, uint32_t unpacked_size,
                       const uint8_t* history_start, Kernels kernels) {
  // Positions are kept as 32-bit offsets from the history start.
  if (static_cast<uint64_t>(out - history_start) + unpacked_size > 0xFFFFFFFFu)
    return Status::no_room;
  if (kernels.reference())
    return lz_detail::decode_reference(model, payload, out, unpacked_size, history_start);
  // Without the assembly (another processor) both choices run the C form.
  return kernels.assembly
             ? decode_fast<PX_LZ_ASM != 0>(model, payload, out, unpacked_size, history_start)
             : decode_fast<false>(model, payload, out, unpacked_size, history_start);
}

}  // namespace px
