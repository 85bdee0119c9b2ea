#include "codecs/lz/lz_model.h"

#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "modelling/counter_tables.h"
#include "modelling/model_helpers.h"
#include "modelling/stretch_squash.h"

namespace px {

static_assert(sizeof(LzModel::order2_states) == (1u << 24));

void LzModel::init() {
  for (uint32_t i = 0; i < 256; ++i) {
    tables.stretch8[i] = stretch8_table[i];
    tables.restretch8[i] = stretch8_table[static_cast<uint32_t>(stretch8_table[i] + 2048) >> 4];
    tables.squash8[i] = squash8_table[i];
    tables.counter_rate[i] = counter_rate_table[i];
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

bool LzModel::decode_block(const uint8_t* payload, uint32_t payload_size, uint8_t* out,
                           uint32_t unpacked_size, const uint8_t* history_start) {
  BinaryDecoder decoder;
  decoder.init(payload, payload + payload_size);
  LzNoParser parser;
  return code_block(decoder, parser, out, unpacked_size, history_start);
}

namespace {

// The model's 16 MB of order-2 states are read at random, one row per
// literal; on large pages those reads miss the TLB far less often.
LzModel* allocate_lz_model() {
  constexpr size_t align = size_t{1} << 21;
  const size_t size = (sizeof(LzModel) + align - 1) & ~(align - 1);
  void* p = std::aligned_alloc(align, size);
  if (p == nullptr) return nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  madvise(p, size, MADV_HUGEPAGE);  // a hint only; failure changes nothing
#endif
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

Status decode_lz_block(LzModelPtr& model, ByteView payload, uint8_t* out, uint32_t unpacked_size,
                       const uint8_t* history_start) {
  // Positions are kept as 32-bit offsets from the history start.
  if (static_cast<uint64_t>(out - history_start) + unpacked_size > 0xFFFFFFFFu)
    return Status::no_room;
  if (!model) {
    model = create_lz_model();
    if (!model) return Status::out_of_memory;
  }
  return model->decode_block(payload.data(), static_cast<uint32_t>(payload.size()), out,
                             unpacked_size, history_start)
             ? Status::ok
             : Status::corrupt;
}

}  // namespace px
