// The codec contract: how the block decoder enters every codec.
//
// A codec is one decode function of the shape `CodecDecodeFunction`, in the codec
// table of the block decoder (pipeline/codec_table.cpp). Each call gets:
//   - the codec's state for the run, behind an opaque handle (`CodecState`)
//     that the codec fills itself, lazily, on the first block that needs it
//     (a model), and that the decoder releases when the run ends;
//   - the block's inputs: its payload and the header fields a codec reads
//     (`CodecBlock`);
//   - the space it may write, with its room (`CodecSpace`);
//   - what the run lends every codec (`CodecRun`): the kernel choice, the
//     progress sink, the parameters of the current method record and the
//     run's limits.
// It answers a `Status` and, on ok, the length it wrote. A codec owns its
// own rules: which header flags it needs, the room its block needs, whether
// an empty block fails, when its model is made and reset.
//
// The block decoder prints the progress line, selects the codec, calls it,
// commits what it wrote to the history, runs the post-decode filters and
// hands the bytes to the output sink; a codec that writes the sink itself
// (audio) skips the history, the commit and the filters.
#pragma once

#include <cstdint>
#include <memory>

#include "common/kernel.h"
#include "common/output_sink.h"
#include "common/progress.h"
#include "common/stage.h"

namespace px {

// The codec bytes of block headers. Under method 7 every codec byte but
// `codec_audio` selects the context-mixing codec, and `codec_plain_cm` (like
// the audio byte) has a short header without filter fields.
enum Codec : uint8_t { codec_bwt = 0, codec_lz = 1, codec_audio = 2, codec_plain_cm = 3 };

// The method whose blocks the context-mixing codec decodes.
inline constexpr uint32_t context_mixing_method = 7;

// The header fields a codec reads (every other field belongs to the
// post-decode filters).
struct CodecBlock {
  // The payload: the bytes present in the archive, and the stated size (the
  // bytes past `payload` read as 0).
  ByteView payload;
  uint32_t payload_size = 0;
  // The sizes and flags of the codec: the codec byte, the size flag byte and
  // the unpacked size it announces, the audio reset flag, and the BWT
  // block's primary index and match stages with their side data.
  uint32_t unpacked_size = 0;
  uint32_t bwt_index = 0;
  uint8_t codec = 0;
  uint8_t has_size = 0;
  uint8_t audio_reset = 0;
  uint8_t has_coded_matches = 0;
  uint8_t has_history_matches = 0;
  ByteView coded_match_data;
  ByteView history_match_data;
};

// Where a codec writes. A codec that decodes into the history writes at
// `at` (room R); its stages may use the scratch buffer (capacity K, the
// smaller of R and the work-buffer size). The audio codec writes `sink`.
struct CodecSpace {
  uint8_t* at = nullptr;
  uint32_t room = 0;
  const uint8_t* history_start = nullptr;  // the first history byte, after the zeroed guard
  uint8_t* scratch = nullptr;
  uint32_t capacity = 0;
  OutputSink* sink = nullptr;
};

// The model parameters of the current method record.
struct MethodParameters {
  uint32_t method = 0;
  uint32_t match_history_size = 0;
  uint32_t hash_bits = 0;
  uint32_t match_bits = 0;
};

// Limits a run may set on what an archive can make it do: the memory one
// model may ask for, and the bytes the blocks may state, which bound the
// run's work (a payload may legitimately state far more output than its own
// size). The program sets none; fuzzing sets them so that every input ends
// quickly and within the fuzzer's memory. Passing one is `over_limit`.
struct RunLimits {
  uint64_t model_bytes = UINT64_MAX;
  uint64_t stated_bytes = UINT64_MAX;     // summed over the run's blocks
  uint64_t cm_stated_bytes = UINT64_MAX;  // of context-mixing blocks, the slowest per byte
  uint64_t output_bytes = UINT64_MAX;     // collected in memory (MemoryOutput)
};

// What the run lends every codec call.
struct CodecRun {
  Kernels kernels;
  ProgressSink* progress = nullptr;
  MethodParameters method;
  RunLimits limits;
  uint64_t stated_so_far = 0;
  uint64_t cm_stated_so_far = 0;

  // A codec claims the bytes its block states before it produces them.
  Status claim_stated(uint64_t n, bool context_mixing) {
    stated_so_far += n;
    if (context_mixing) cm_stated_so_far += n;
    return stated_so_far > limits.stated_bytes || cm_stated_so_far > limits.cm_stated_bytes
               ? Status::over_limit
               : Status::ok;
  }
};

// A codec's state for one run: empty until the codec makes it, released by
// the deleter it came with.
class CodecState {
 public:
  CodecState() = default;
  CodecState(const CodecState&) = delete;
  CodecState& operator=(const CodecState&) = delete;
  ~CodecState() { reset(); }

  bool empty() const { return state_ == nullptr; }
  template <class T>
  T* get() const {
    return static_cast<T*>(state_);
  }
  // Takes the state over; it is released by its own deleter.
  template <class T, class Deleter>
  void adopt(std::unique_ptr<T, Deleter> state) {
    reset();
    release_ = [](void* p) { Deleter()(static_cast<T*>(p)); };
    state_ = state.release();
  }
  void reset() {
    if (state_) release_(state_);
    state_ = nullptr;
    release_ = nullptr;
  }

 private:
  using Release = void (*)(void*);
  void* state_ = nullptr;
  Release release_ = nullptr;
};

// A codec's decode function: decodes one block. On ok, `length` is what it
// wrote (at space.at, or to space.sink for a codec that writes the sink).
using CodecDecodeFunction = Status (*)(CodecState& state, const CodecBlock& block,
                                       const CodecSpace& space, CodecRun& run, uint32_t& length);

}  // namespace px
