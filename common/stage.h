// The stage contract: how every codec and post-decode stage reports its
// result, and the one shape the stages after a codec share.
//
// Results. Every codec, stage and helper that can fail returns a `Status`;
// a length or count it produces goes through an out-parameter or its
// `StageOutput`, never as a 0 that means failure. The archive format itself
// knows only "decoded" and "failed" (the program prints "error!" for any
// failure); the finer kinds exist so that tests and fuzzers can tell a stage
// that rejected its input from one that ran out of room or memory or past a
// limit of the run, and so that a test that expects "corrupt" does not
// silently pass when a stage fails for another reason. A `Status` may not be
// dropped unread (`[[nodiscard]]`): a caller that ignores one on purpose
// writes `static_cast<void>(...)` with a comment saying why.
//
// Inputs. Payloads and side data are views into the archive buffer, never
// copies. A header's side-data view is always inside the archive (a stated
// length larger than the bytes left gives an empty view); a payload may be
// stated longer than what the archive still holds, and then its bytes past
// the view read as 0 to every consumer.
//
// The post-codec stage shape. A stage reads its side data and its input and
// writes into an output buffer it is handed:
//
//   Status stage(<its per-block settings>, ByteView side, ByteView in,
//                StageOutput& out);
//
// It writes only out.data[0 .. out.capacity) and sets out.length to the bytes
// it produced; it never writes the input. On any status other than ok,
// out.length is meaningless and the block fails. The driver owns the two work
// buffers and swaps their roles after each stage (`WorkPair`); no stage
// swaps buffers itself.
//
// Memory. Stages allocate nothing per block beyond what their format asks
// for; an allocation that fails is `out_of_memory`, never an exception that
// escapes the stage.
#pragma once

#include <cstdint>
#include <span>

namespace px {

// Declared [[nodiscard]] on its own line: clang-format misreads the
// attribute inside the definition.
enum class [[nodiscard]] Status : uint8_t;

enum class Status : uint8_t {
  ok,
  truncated,      // a stream ended where the format needs more
  corrupt,        // input that no encoder writes (a bad index, a bad code)
  no_room,        // the output would pass the capacity the stage was given
  out_of_memory,  // a model or buffer could not be allocated
  unsupported,    // the codec byte names no codec under the current method
  write_failed,   // the output could not be written (a full disk, a file size limit)
  over_limit,     // past a limit the run's options set (model memory, stated
                  // output, collected output); the program sets none
};

inline constexpr const char* status_name(Status s) {
  switch (s) {
    case Status::ok: return "ok";
    case Status::truncated: return "truncated";
    case Status::corrupt: return "corrupt";
    case Status::no_room: return "no room";
    case Status::out_of_memory: return "out of memory";
    case Status::unsupported: return "unsupported";
    case Status::write_failed: return "write failed";
    case Status::over_limit: return "over a limit of the run";
  }
  return "?";
}

// Read-only bytes borrowed from the archive or a work buffer.
using ByteView = std::span<const uint8_t>;

// Where a stage writes: `capacity` bytes at `data`; the stage sets `length`.
struct StageOutput {
  uint8_t* data = nullptr;
  uint32_t capacity = 0;
  uint32_t length = 0;
};

// The two work buffers of a block after its codec: `current` holds the
// block's `length` bytes, the next stage writes into `other` with `capacity`
// bytes of room, and the two swap roles after every stage that ran.
struct WorkPair {
  uint8_t* current = nullptr;
  uint8_t* other = nullptr;
  uint32_t length = 0;
  uint32_t capacity = 0;

  ByteView input() const { return {current, length}; }
  StageOutput output() const { return {other, capacity, 0}; }

  // Takes a finished stage's output: the roles swap and the length becomes
  // the stage's. Only called for a stage that returned ok.
  void commit(const StageOutput& out) {
    uint8_t* const t = current;
    current = other;
    other = t;
    length = out.length;
  }

  // Runs one stage of the shared shape from current into other; on ok the
  // roles swap. A stage that produced no bytes fails the block.
  template <typename Stage>
  Status run(Stage&& stage) {
    StageOutput out = output();
    const Status s = stage(input(), out);
    if (s != Status::ok) return s;
    if (out.length > capacity) return Status::no_room;
    commit(out);
    return length == 0 ? Status::corrupt : Status::ok;
  }
};

}  // namespace px
