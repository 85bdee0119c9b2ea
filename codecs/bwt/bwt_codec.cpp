#include "codecs/bwt/bwt_codec.h"

#include <cstring>

#include "codecs/bwt/bwt_stages.h"

namespace px {

Status decode_bwt_block(const CodecBlock& block, const CodecSpace& space, ProgressSink& progress,
                        Kernels kernels, uint32_t& length) {
  if (block.payload_size > space.room) return Status::no_room;
  // The stages work in place in the history, so the payload is copied
  // there; the part of it past the end of the archive reads as 0.
  const uint32_t present = static_cast<uint32_t>(block.payload.size());
  if (present) std::memcpy(space.at, block.payload.data(), present);
  std::memset(space.at + present, 0, block.payload_size - present);
  uint32_t b = block.payload_size;
  if (block.has_size) {
    const Status s =
        decode_bwt_entropy(space.at, block.payload_size, space.room, progress, b, kernels);
    if (s != Status::ok) return s;
  }
  // Every later stage yields nothing for an empty block, so a block that is
  // empty here fails without running them.
  if (b == 0) return Status::corrupt;
  if (b > space.room) return Status::no_room;
  if (const Status s = inverse_bwt(space.at, b, block.bwt_index, space.room, kernels);
      s != Status::ok)
    return s;

  // Each match stage expands from the history position into the scratch
  // buffer; its result goes back to the history position, where the
  // history-match stage needs its input (its repeats may copy from it) and
  // where the block ends.
  WorkPair pair{space.at, space.scratch, b, space.capacity};
  const auto back_to_history = [&] {
    std::memcpy(space.at, pair.current, pair.length);
    pair.other = pair.current;
    pair.current = space.at;
  };
  if (block.has_coded_matches) {
    const Status s = pair.run([&](ByteView in, StageOutput& out) {
      return expand_coded_matches(block.coded_match_data, in, out);
    });
    if (s != Status::ok) return s;
    back_to_history();
  }
  if (block.has_history_matches) {
    const Status s = pair.run([&](ByteView in, StageOutput& out) {
      return expand_history_matches(block.history_match_data, in, out, space.history_start);
    });
    if (s != Status::ok) return s;
    back_to_history();
  }
  b = pair.length;
  length = b;
  return Status::ok;
}

Status decode_bwt(CodecState&, const CodecBlock& block, const CodecSpace& space, CodecRun& run,
                  uint32_t& length) {
  // The stages run over the payload copied to the history and then over
  // the entropy stage's output.
  const uint64_t stated = (block.payload_size <= space.room ? uint64_t{block.payload_size} : 0) +
                          (block.unpacked_size <= space.room ? uint64_t{block.unpacked_size} : 0);
  if (const Status s = run.claim_stated(stated, false); s != Status::ok) return s;
  return decode_bwt_block(block, space, *run.progress, run.kernels, length);
}

}  // namespace px
