// The context-mixing codec's entry: the model made from the current method
// record on first use, the block's own rules, and the block decoded into the
// history.
#include "codecs/cm/cm_codec.h"

#include <utility>

#include "codecs/cm/cm_model.h"

namespace px {

namespace {

// Under method 7 codec byte 1 (the LZ codec's byte under the other methods)
// is a context-mixing block whose model first starts its refinement stages,
// the APM and the final mixer, afresh; the rest of the model carries over.
constexpr uint8_t refinement_reset_codec = codec_lz;

Status make_model(CodecState& state, const CodecRun& run) {
  const MethodParameters& m = run.method;
  if (m.match_history_size < 2) return Status::corrupt;  // the format needs two bytes at least
  if (cm_model_bytes(m.hash_bits, m.match_bits, m.match_history_size) > run.limits.model_bytes)
    return Status::over_limit;
  CmModelPtr model;
  if (const Status s = create_cm_model(m.hash_bits, m.match_bits, m.match_history_size, model);
      s != Status::ok)
    return s;
  state.adopt(std::move(model));
  return Status::ok;
}

}  // namespace

Status decode_cm(CodecState& state, const CodecBlock& block, const CodecSpace& space, CodecRun& run,
                 uint32_t& length) {
  if (state.empty()) {
    if (const Status s = make_model(state, run); s != Status::ok) return s;
  }
  CmModel& model = *state.get<CmModel>();
  if (block.codec == refinement_reset_codec) model.reset_apm();
  if (block.has_size != 1) return Status::corrupt;
  if (block.unpacked_size > space.room) return Status::no_room;
  if (block.unpacked_size == 0) return Status::corrupt;  // an empty block fails
  if (const Status s = run.claim_stated(block.unpacked_size, true); s != Status::ok) return s;
  if (const Status s =
          model.decode_block(block.payload, space.at, block.unpacked_size, run.kernels);
      s != Status::ok)
    return s;
  length = block.unpacked_size;
  return Status::ok;
}

void cm_method_record(CodecState& state, const MethodParameters& method) {
  if (method.method == context_mixing_method) state.reset();
}

}  // namespace px
