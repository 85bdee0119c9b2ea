// The number stage of the chain (the model is in number_model.h).
#include "filters/text/number_model.h"

#include <cstring>

#include "filters/text/text_stages.h"
#include "modelling/binary_decoder.h"

namespace px {

void NumberModel::reset() {
  std::memset(stride_contexts, 0, sizeof stride_contexts);
  std::memset(stride_counters, 0x88, sizeof stride_counters);
  for (uint16_t& p : stride_counter_probs) p = 0x8000;
  init_apm_rows(stride_apm_hits, 8, 6, 819, 818);
  init_apm_rows(stride_apm_context, 576, 5, 1024, 1023);
  for (auto& row : recent_hit_probs)
    for (uint16_t& p : row) p = 0x8000;
  for (uint16_t& p : recent_index_probs) p = 0x8000;
  for (auto& list : decimal_recent)
    for (uint32_t i = 0; i < 128; ++i) list[i] = i;
  std::memset(bisection_counters, 0x88, sizeof bisection_counters);
  for (uint16_t& p : bisection_counter_probs) p = 0x8000;
  for (uint16_t& p : bisection_deep_probs) p = 0x8000;
  init_apm_rows(bisection_apm_context, 8192, 6, 819, 818);
  init_apm_rows(bisection_apm_level, 288, 24, 178, 177);
  for (uint16_t& p : hex_hit_probs) p = 0x8000;
  for (uint16_t& p : hex_index_probs) p = 0x8000;
  for (auto& list : hex_recent)
    for (uint32_t i = 0; i < 64; ++i) list[i] = i;
  std::memset(hex_tree_probs, 128, sizeof hex_tree_probs);
  for (uint16_t& p : hex_bit_probs) p = 0x8000;
  init_apm_rows(hex_apm, 32, 12, 372, 371);
}

Status restore_numbers(NumberModel& model, ByteView number_data, ByteView in, StageOutput& out) {
  const uint32_t len = static_cast<uint32_t>(in.size());
  if (len < 10) return Status::corrupt;
  // The output is as long as the input; the chain's capacity always holds
  // it, and the check only keeps a caller's smaller buffer safe.
  if (len > out.capacity) return Status::no_room;
  model.reset();
  BinaryDecoder coder;
  coder.init(number_data.data(), number_data.data() + number_data.size());
  NoTargets none;
  model.restore(coder, in.data(), len, out.data, none);
  out.length = len;
  return Status::ok;
}

}  // namespace px
