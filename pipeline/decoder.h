// The decoder object: everything one decoding run owns, and the run itself.
//
// A `Decoder` holds the state that lives from one block to the next — the
// work buffers with the history, the current method record, each codec's
// state (the context-mixing model of the current method record, the LZ
// model, the audio decoder), the run's kernel choice and limits, and the
// progress sink — so nothing in the decode path is process-wide but the
// constant tables, and two archives can be decoded side by side in one
// process. The program's main routine makes one; tests and fuzzers make as
// many as they like.
//
// A run: `open` checks the signature, allocates the work buffers and makes
// the kernel choice (the program creates the file behind its output sink
// only then, once the signature holds); each `next_record` handles one
// record (a block goes through `decode_block`, which hands the block's bytes
// to the sink); `finished` says when the archive data has ended, and `run`
// handles every record left. `decode_archive` does all of it with an
// in-memory sink and collects the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/byte_reader.h"
#include "common/codec.h"
#include "common/kernel.h"
#include "common/output_sink.h"
#include "common/progress.h"
#include "common/stage.h"
#include "filters/text/dictionary_tables.h"
#include "pipeline/codec_selection.h"
#include "pipeline/record_stream.h"
#include "pipeline/work_buffers.h"

namespace px {

struct DecodeOptions {
  size_t history_size = history_buffer_size;
  size_t work_size = work_buffer_size;
  // None in the program; fuzzing sets them (see RunLimits).
  RunLimits limits;
  // The fastest kernel level the run may use: it runs the fastest one the
  // processor has up to this. `assembly` false forces the C form of every
  // step that has an assembly form.
  Kernel kernel = Kernel::avx2;
  bool assembly = true;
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
  std::unique_ptr<WorkBuffers> buffers;  // allocated once the signature holds
  // Each codec's state, made by the codec itself (see codec_table.h).
  CodecState codecs[codec_kinds];
  // What every codec call gets: the kernels, the progress sink, the method
  // record's parameters, the limits and what the blocks have stated so far.
  CodecRun codec_run;
  ProgressSink progress;
  std::string captured;  // the progress lines, when not printed
  // Where the decoded bytes go (borrowed for the run); its `total` is the
  // byte count of the run.
  OutputSink* output = nullptr;

  // Why the run stopped: ok while it goes on and after a complete archive.
  Status status = Status::ok;

  CodecState& codec_state(CodecKind kind) { return codecs[static_cast<uint8_t>(kind)]; }

  // Starts a run over data[0..size) whose bytes go to `sink` (both borrowed
  // for the run): checks the signature, allocates the work buffers and
  // chooses the kernels. `corrupt` for a wrong signature, `out_of_memory`
  // when the buffers cannot be had. Nothing reaches the sink before the
  // first record, so its target may be made ready after a successful open.
  Status open(const uint8_t* data, size_t size, const DecodeOptions& run_options, OutputSink& sink);

  bool finished() const { return reader.bytes_left() == 0; }

  // Handles the next record. Not ok: the run has failed (the block or
  // allocation that failed is in `status`).
  Status next_record();

  // Handles every record left, up to the end of the archive or the first
  // failure. Running out of memory (a model, the in-memory output) fails the
  // run with `out_of_memory` instead of ending the process.
  Status run();

  // Decodes one block record; the reader stands after a type-0 tag and is
  // left after the block. Prints the block's progress line before its codec
  // runs, so a block that fails has printed its line too; only a block whose
  // codec byte names no codec (`unsupported`) prints none.
  Status decode_block();
};

// One whole run with an in-memory sink: the status, what it printed
// (progress lines, and "error!\n" after a failure; the final "done" line
// belongs to whoever writes the output) and, on success, the output.
struct RunResult {
  Status status = Status::corrupt;
  std::string stdout_text;
  std::vector<uint8_t> output;

  bool ok() const { return status == Status::ok; }
  int exit_status() const { return ok() ? 0 : 1; }
};

RunResult decode_archive(const uint8_t* data, size_t size, const DecodeOptions& options = {});

}  // namespace px
