// The record loop of a run and the run as a whole.
#include <new>

#include "codecs/audio/audio_decoder.h"
#include "codecs/cm/cm_codec.h"
#include "pipeline/codec_selection.h"
#include "pipeline/decoder.h"

namespace px {

Decoder::Decoder() = default;
Decoder::~Decoder() = default;

Status Decoder::open(const uint8_t* data, size_t size, const DecodeOptions& run_options) {
  options = run_options;
  progress.capture = options.print_to_stdout ? nullptr : &captured;
  reader = ByteReader(data, data + size);
  method = MethodRecord{};
  current_cm_model.reset();
  lz_model.reset();
  buffers.reset();
  status = Status::ok;
  audio_decoder = create_audio_decoder();
  if (!audio_decoder) return status = Status::out_of_memory;
  if (!check_signature(reader)) return status = Status::corrupt;
  buffers.reset(new (std::nothrow) WorkBuffers(options.history_size, options.work_size));
  if (!buffers || !buffers->ok()) {
    buffers.reset();
    return status = Status::out_of_memory;
  }
  buffers->output_limit = options.output_limit;
  return Status::ok;
}

Status Decoder::next_record() {
  if (status != Status::ok) return status;
  const RecordTag tag = read_record_tag(reader);
  if (tag.type == block_record) {
    status = decode_block();
  } else if (tag.type == method_record_type) {
    read_method_record(reader, tag.length, method);
    // Only the first four parameter bytes mean anything; the rest of the
    // record is skipped by its length like any other record's bytes.
    if (tag.length > 4) reader.skip(tag.length - 4);
    // The old model goes now; the first context-mixing block under this
    // record builds the new one.
    if (method.method == context_mixing_method) current_cm_model.reset();
  } else {
    reader.skip(tag.length);
  }
  return status;
}

RunResult decode_archive(const uint8_t* data, size_t size, const DecodeOptions& options,
                         const RecordFilter& admit) {
  RunResult result;
  Decoder decoder;
  Status s;
  try {
    s = decoder.open(data, size, options);
    while (s == Status::ok && !decoder.finished()) {
      if (admit && !admit(decoder)) {
        result.declined = true;
        result.stdout_text = std::move(decoder.captured);
        return result;
      }
      s = decoder.next_record();
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory (the output, a model) fails the run like any
    // other failure instead of ending the process.
    s = Status::out_of_memory;
  }
  result.status = s;
  if (s != Status::ok) {
    decoder.progress.print("error!\n");
    result.stdout_text = std::move(decoder.captured);
    return result;
  }
  result.output = std::move(decoder.buffers->output);
  result.stdout_text = std::move(decoder.captured);
  result.ok = true;
  result.exit_status = 0;
  return result;
}

}  // namespace px
