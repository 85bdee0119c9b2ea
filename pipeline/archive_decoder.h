// The whole decoding run over an archive held in memory: the signature
// check, the work buffers and the record loop. The program's main routine
// wraps file input and output around it; tests and fuzzers call it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/work_buffers.h"

namespace px {

struct RunResult {
  int exit_status = 1;          // 0 when the whole archive decoded
  std::string stdout_text;      // progress lines and "error!\n" (when captured)
  std::vector<uint8_t> output;  // what goes to "out" on success
  bool ok = false;
};

// The process-wide tables and the audio decoder. Idempotent for the tables;
// the audio decoder is created on the first call and reset on later ones.
// False when the audio decoder cannot be allocated.
bool start_up();

struct DecodeOptions {
  size_t history_size = history_buffer_size;
  size_t work_size = work_buffer_size;
  size_t output_limit = static_cast<size_t>(-1);
  // True: lines go to standard output as they happen (the program). False:
  // they are collected in RunResult::stdout_text.
  bool print_to_stdout = false;
};

// Starts from fresh process state (no LZ model, no CM model, a reset audio
// decoder), so repeated runs in one process behave like separate programs.
// Prints nothing of its own apart from "error!\n"; the final "done" line
// belongs to whoever writes the output.
RunResult decode_archive(const uint8_t* data, size_t size, const DecodeOptions& options = {});

}  // namespace px
