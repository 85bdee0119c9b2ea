// The record loop of a run and the run as a whole.
#include <new>

#include "codecs/audio/audio_decoder.h"
#include "codecs/cm/cm_codec.h"
#include "pipeline/codec_selection.h"
#include "pipeline/decoder.h"

namespace px {

Decoder::Decoder() = default;
Decoder::~Decoder() = default;

Status Decoder::open(const uint8_t* data, size_t size, const DecodeOptions& run_options,
                     OutputSink& sink) {
  options = run_options;
  output = &sink;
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

Status Decoder::run(const RecordFilter& admit) {
  try {
    while (status == Status::ok && !finished()) {
      if (admit && !admit(*this)) {
        declined = true;
        break;
      }
      next_record();
    }
  } catch (const std::bad_alloc&) {
    status = Status::out_of_memory;
  }
  return status;
}

RunResult decode_archive(const uint8_t* data, size_t size, const DecodeOptions& options,
                         const RecordFilter& admit) {
  RunResult result;
  Decoder decoder;
  MemoryOutput collected;
  collected.limit = options.output_limit;
  OutputSink sink = collected.sink();
  Status s = Status::out_of_memory;
  try {
    s = decoder.open(data, size, options, sink);
  } catch (const std::bad_alloc&) {
  }
  if (s == Status::ok) s = decoder.run(admit);
  if (decoder.declined) {
    result.declined = true;
    result.stdout_text = std::move(decoder.captured);
    return result;
  }
  result.status = s;
  if (s != Status::ok) {
    decoder.progress.print("error!\n");
    result.stdout_text = std::move(decoder.captured);
    return result;
  }
  result.stdout_text = std::move(decoder.captured);
  result.output = std::move(collected.bytes);
  result.ok = true;
  result.exit_status = 0;
  return result;
}

}  // namespace px
