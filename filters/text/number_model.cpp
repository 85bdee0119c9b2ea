// The number stage of the chain (the model is in number_model.h).
#include "filters/text/number_model.h"

#include <cstring>

#include "filters/text/text_stages.h"
#include "modelling/binary_decoder.h"

namespace px {

namespace {

// Probabilities at one half.
template <size_t n>
void set_halves(uint16_t (&probs)[n]) {
  for (uint16_t& p : probs) p = 0x8000;
}
template <size_t rows, size_t n>
void set_halves(uint16_t (&probs)[rows][n]) {
  for (auto& row : probs) set_halves(row);
}
// Recent-value lists holding 0, 1, 2, ... in order.
template <size_t rows, size_t n>
void count_up(uint32_t (&lists)[rows][n]) {
  for (auto& list : lists)
    for (uint32_t i = 0; i < n; ++i) list[i] = i;
}

}  // namespace

void NumberModel::reset() {
  std::memset(stride_contexts, 0, sizeof stride_contexts);
  std::memset(stride_counters, 0x88, sizeof stride_counters);
  set_halves(stride_counter_probs);
  init_apm_rows(stride_apm_hits, 8, 6, 819, 818);
  init_apm_rows(stride_apm_context, 576, 5, 1024, 1023);
  set_halves(recent_hit_probs);
  set_halves(recent_index_probs);
  count_up(decimal_recent);
  std::memset(bisection_counters, 0x88, sizeof bisection_counters);
  set_halves(bisection_counter_probs);
  set_halves(bisection_deep_probs);
  init_apm_rows(bisection_apm_context, 8192, 6, 819, 818);
  init_apm_rows(bisection_apm_level, 288, 24, 178, 177);
  set_halves(hex_hit_probs);
  set_halves(hex_index_probs);
  count_up(hex_recent);
  std::memset(hex_tree_probs, 128, sizeof hex_tree_probs);
  set_halves(hex_bit_probs);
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
