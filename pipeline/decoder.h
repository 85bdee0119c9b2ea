// The decoder object: everything one decoding run owns, and the run itself.
//
// A `Decoder` holds the state that lives from one block to the next — the
// work buffers with the history and the output, the current method record,
// the current context-mixing model, the LZ model, the audio decoder and the
// progress sink — so nothing in the decode path is process-wide but the
// constant tables, and two archives can be decoded side by side in one
// process. The program's main routine makes one; tests and fuzzers make as
// many as they like.
//
// A run: `open` checks the signature and allocates the work buffers (the
// program creates the file behind its output sink only then, once the
// signature holds); each `next_record` handles one record (a block goes through
// `decode_block`, which hands the block's bytes to the sink); `finished` says
// when the archive data has ended, and `run` handles every record left.
// `decode_archive` does all of it with an in-memory sink and collects the
// result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codecs/cm/cm_codec.h"
#include "codecs/lz/lz_codec.h"
#include "filters/text/dictionary_tables.h"
#include "common/byte_reader.h"
#include "common/output_sink.h"
#include "common/progress.h"
#include "common/stage.h"
#include "pipeline/record_stream.h"
#include "pipeline/work_buffers.h"

namespace px {

struct AudioDecoder;

// Asked before each record of a run with the decoder as it stands (its
// reader at the record's tag); false stops the run there. The fuzz harnesses
// use it to keep inputs within their time and memory limits while the
// records still go through the program's own loop.
struct Decoder;
using RecordFilter = std::function<bool(const Decoder&)>;

struct DecodeOptions {
  size_t history_size = history_buffer_size;
  size_t work_size = work_buffer_size;
  // The most bytes `decode_archive` collects in memory (fuzzing lowers it).
  size_t output_limit = static_cast<size_t>(-1);
  // True: lines go to standard output as they happen (the program). False:
  // they are collected in the decoder's `captured` text.
  bool print_to_stdout = false;
  // The tables of the text chain's word codes: the program's own, which is
  // none (such codes then fail their block); tests give a run their own.
  const DictionaryTables* dictionary = program_dictionary();
};

struct Decoder {
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The archive being read and the run's state.
  ByteReader reader;
  DecodeOptions options;
  MethodRecord method;
  std::unique_ptr<WorkBuffers> buffers;  // allocated once the signature holds
  // The model of the current method-7 method record. Empty from the record
  // until the first context-mixing block under it needs it: the record
  // releases the old model, the block builds the new one from the record's
  // fields. Archives with many method records thus never hold two models,
  // and never build one they do not use.
  CmModelPtr current_cm_model;
  LzModelPtr lz_model;  // made by the first LZ block
  std::unique_ptr<AudioDecoder> audio_decoder;
  ProgressSink progress;
  std::string captured;  // the progress lines, when not printed
  // Where the decoded bytes go (borrowed for the run); its `total` is the
  // byte count of the run.
  OutputSink* output = nullptr;

  // Why the run stopped: ok while it goes on and after a complete archive.
  Status status = Status::ok;

  // Starts a run over data[0..size) whose bytes go to `sink` (both borrowed
  // for the run): checks the signature and allocates the work buffers.
  // `corrupt` for a wrong signature, `out_of_memory` when the buffers or the
  // audio decoder cannot be had. Nothing reaches the sink before the first
  // record, so its target may be made ready after a successful open.
  Status open(const uint8_t* data, size_t size, const DecodeOptions& run_options,
              OutputSink& sink);

  bool finished() const { return reader.bytes_left() == 0; }

  // Handles the next record. Not ok: the run has failed (the block or
  // allocation that failed is in `status`).
  Status next_record();

  // Handles every record left, up to the end of the archive or the first
  // failure. Running out of memory (a model, the in-memory output) fails the
  // run with `out_of_memory` instead of ending the process. An `admit` that
  // answers false stops the run before that record, with `declined` set.
  Status run(const RecordFilter& admit = {});
  bool declined = false;

  // Decodes one block record; the reader stands after a type-0 tag and is
  // left after the block. Prints the block's progress line (nothing on
  // failure).
  Status decode_block();
};

struct RunResult {
  int exit_status = 1;          // 0 when the whole archive decoded
  Status status = Status::corrupt;
  std::string stdout_text;      // progress lines and "error!\n" (when captured)
  std::vector<uint8_t> output;  // what goes to "out", on success (empty otherwise)
  bool ok = false;
  bool declined = false;        // the run's `admit` stopped it before a record
};


// One whole run. Prints nothing of its own apart from "error!\n"; the final
// "done" line belongs to whoever writes the output. A run that `admit`
// declines is neither a success nor a failure: it has `declined` set, no
// output and no "error!" line.
RunResult decode_archive(const uint8_t* data, size_t size, const DecodeOptions& options = {},
                         const RecordFilter& admit = {});

}  // namespace px
