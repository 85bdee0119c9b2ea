// The options the whole-path harness runs the program's decoder with.
//
// The buffers are small so that one execution takes milliseconds; the
// history still holds blocks far larger than an input of `max_len` bytes can
// describe with real compressed data. A block whose stated size exceeds the
// room fails before any decoding, so large stated sizes stay cheap.
//
// Two kinds of legal input would still take the fuzzer past its limits, and
// the run's own limits (RunLimits) stop them where the memory or the work is
// claimed, with `over_limit`:
//   - A method record of method 7 sizes the context-mixing model: 2^hash_bits
//     bytes of hashed contexts, a match table of 2^match_bits entries (both
//     exponents taken modulo 32, so up to 2^31) and a match history of up to
//     4 GiB. The program would really ask for that much memory and fail
//     cleanly when it cannot have it; under libFuzzer such a request trips
//     the malloc limit. The model refuses to be built past `model_bytes`.
//   - A payload can legitimately describe far more output than its own size
//     (a run of one byte, a repeated text), and under the sanitizers and
//     coverage hooks decoding runs at some tens of KB per second, so a stated
//     size of a megabyte can be seconds of legitimate work, not a hang. The
//     codecs claim what their blocks state against `stated_bytes` (and
//     context-mixing blocks, the slowest per byte, against
//     `cm_stated_bytes` as well); cm_fuzzer and lz_fuzzer go deeper into
//     those codecs.
// The output collected in memory is held to `output_bytes`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pipeline/decoder.h"

namespace px::fuzz {

inline constexpr size_t history_size = size_t{1} << 20;
inline constexpr size_t work_size = size_t{256} << 10;

inline DecodeOptions harness_options() {
  DecodeOptions options;
  options.history_size = history_size;
  options.work_size = work_size;
  options.limits.model_bytes = uint64_t{256} << 20;
  options.limits.stated_bytes = uint64_t{256} << 10;
  options.limits.cm_stated_bytes = uint64_t{16} << 10;
  options.limits.output_bytes = uint64_t{8} << 20;
  return options;
}

}  // namespace px::fuzz
