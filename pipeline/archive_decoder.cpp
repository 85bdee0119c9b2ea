#include "pipeline/archive_decoder.h"

#include <new>

#include "codecs/cm/cm_model.h"
#include "codecs/lz/lz_model.h"
#include "modelling/counter_tables.h"
#include "modelling/stretch_squash.h"
#include "pipeline/block_decoder.h"
#include "pipeline/byte_reader.h"
#include "pipeline/progress.h"
#include "pipeline/record_stream.h"

namespace px {

bool start_up() {
  // The counter tables are sampled from the stretch and squash tables.
  init_stretch_squash();
  init_counter_tables();
  init_cm_tables();
  if (audio_decoder) {
    audio_decoder->reset();
    return true;
  }
  std::unique_ptr<AudioDecoder> decoder(new (std::nothrow) AudioDecoder());
  if (!decoder || !create_audio_decoder(*decoder)) return false;
  audio_decoder = std::move(decoder);
  return true;
}

namespace {

// Restores the capture target on every exit.
struct ProgressCapture {
  explicit ProgressCapture(std::string* sink) { set_progress_capture(sink); }
  ~ProgressCapture() { set_progress_capture(nullptr); }
};

bool run_records(ByteReader& reader, const DecodeOptions& options, RunResult& result) {
  if (!check_signature(reader)) return false;

  WorkBuffers buffers(options.history_size, options.work_size);
  if (!buffers.ok()) return false;
  buffers.output_limit = options.output_limit;
  MethodRecord method;

  while (reader.bytes_left() != 0) {
    const RecordTag tag = read_record_tag(reader);
    if (tag.type == block_record) {
      if (!decode_block(reader, buffers, method)) return false;
    } else if (tag.type == method_record_type) {
      read_method_record(reader, tag.length, method);
      // Only the first four parameter bytes mean anything; the rest of the
      // record is skipped by its length like any other record's bytes.
      if (tag.length > 4) reader.skip(tag.length - 4);
      // The old model goes now; the first context-mixing block under this
      // record builds the new one.
      if (method.method == 7) current_cm_model.reset();
    } else {
      reader.skip(tag.length);
    }
  }
  result.output = std::move(buffers.output);
  return true;
}

}  // namespace

RunResult decode_archive(const uint8_t* data, size_t size, const DecodeOptions& options) {
  RunResult result;
  ProgressCapture capture(options.print_to_stdout ? nullptr : &result.stdout_text);

  release_lz_model();
  current_cm_model.reset();
  if (!start_up()) {
    print_progress("error!\n");
    return result;
  }

  ByteReader reader{data, data + size};
  bool ok;
  try {
    ok = run_records(reader, options, result);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    result.output.clear();
    print_progress("error!\n");
    return result;
  }
  result.ok = true;
  result.exit_status = 0;
  return result;
}

}  // namespace px
