// The LZ codec's entry: the block's own rules, the model made by the first
// block of the run, and the block decoded into the history.
#include "codecs/lz/lz_codec.h"

#include <utility>

#include "codecs/lz/lz_model.h"

namespace px {

Status decode_lz(CodecState& state, const CodecBlock& block, const CodecSpace& space, CodecRun& run,
                 uint32_t& length) {
  if (block.unpacked_size > space.room) return Status::no_room;
  if (block.unpacked_size == 0) return Status::corrupt;  // also a header without the size flag
  if (const Status s = run.claim_stated(block.unpacked_size, false); s != Status::ok) return s;
  if (state.empty()) {
    LzModelPtr model = create_lz_model();
    if (!model) return Status::out_of_memory;
    state.adopt(std::move(model));
  }
  const Status s = decode_lz_block(*state.get<LzModel>(), block.payload, space.at,
                                   block.unpacked_size, space.history_start, run.kernels);
  if (s != Status::ok) return s;
  length = block.unpacked_size;
  return Status::ok;
}

}  // namespace px
