// The record loop of a run and the run as a whole.
#include <new>

#include "pipeline/codec_table.h"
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
  for (CodecState& c : codecs) c.reset();
  codec_run = CodecRun{};
  codec_run.kernels = choose_kernels(options.kernel, options.assembly);
  codec_run.progress = &progress;
  codec_run.limits = options.limits;
  buffers.reset();
  status = Status::ok;
  if (const Status s = check_signature(reader); s != Status::ok) return status = s;
  return status = WorkBuffers::create(options.history_size, options.work_size, buffers);
}

Status Decoder::next_record() {
  if (status != Status::ok) return status;
  const RecordTag tag = read_record_tag(reader);
  if (tag.type == block_record) {
    status = decode_block();
  } else if (tag.type == method_record_type) {
    MethodRecord method;
    read_method_record(reader, tag.length, method);
    // Only the first four parameter bytes mean anything; the rest of the
    // record is skipped by its length like any other record's bytes.
    if (tag.length > 4) reader.skip(tag.length - 4);
    codec_run.method = MethodParameters{method.method, method.match_history_size, method.hash_bits,
                                        method.match_bits};
    for (uint32_t k = 0; k < codec_kinds; ++k) {
      const CodecRow& row = codec_row(static_cast<CodecKind>(k));
      if (row.method_record) row.method_record(codecs[k], codec_run.method);
    }
  } else {
    reader.skip(tag.length);
  }
  return status;
}

Status Decoder::run() {
  try {
    // next_record keeps its result in `status` too, which the loop reads.
    while (status == Status::ok && !finished()) static_cast<void>(next_record());
  } catch (const std::bad_alloc&) {
    status = Status::out_of_memory;
  }
  return status;
}

RunResult decode_archive(const uint8_t* data, size_t size, const DecodeOptions& options) {
  RunResult result;
  Decoder decoder;
  MemoryOutput collected;
  collected.limit = options.limits.output_bytes;
  OutputSink sink = collected.sink();
  Status s = decoder.open(data, size, options, sink);
  if (s == Status::ok) s = decoder.run();
  result.status = s;
  if (s != Status::ok) decoder.progress.print("error!\n");
  result.stdout_text = std::move(decoder.captured);
  if (s == Status::ok) result.output = std::move(collected.bytes);
  return result;
}

}  // namespace px
