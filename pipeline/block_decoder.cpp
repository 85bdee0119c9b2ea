#include "pipeline/block_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codecs/bwt/bwt_codec.h"
#include "codecs/bwt/run_coder.h"
#include "codecs/lz/lz_model.h"
#include "filters/delta_filter.h"
#include "filters/text/text_filter_chain.h"
#include "filters/word_runs.h"
#include "filters/x86_filter.h"
#include "pipeline/block_header.h"
#include "pipeline/progress.h"

namespace px {

std::unique_ptr<AudioDecoder> audio_decoder;
std::unique_ptr<CmModel> current_cm_model;

namespace {

constexpr uint32_t context_mixing_method = 7;

bool decode_audio(const BlockHeader& h, WorkBuffers& buffers) {
  print_progress("Decoding audio block %d (%d)\n", static_cast<int>(h.unpacked_size),
                 static_cast<int>(h.audio_reset));
  if (h.audio_reset) audio_decoder->reset();
  // The output grows first and the decoder fills the new bytes. The size is
  // checked before it grows, so nothing can wrap (also with a 32-bit size_t).
  std::vector<uint8_t>& out = buffers.output;
  const size_t limit = std::min(buffers.output_limit, out.max_size());
  if (out.size() > limit || h.unpacked_size > limit - out.size()) return false;
  const size_t at = out.size();
  out.resize(at + h.unpacked_size);
  return decode_audio_block(*audio_decoder, h.payload, h.payload_available, out.data() + at,
                            h.unpacked_size);
}

// Runs the codec; on success `b` is the length of the block at history_pos.
bool run_codec(const BlockHeader& h, WorkBuffers& buffers, const MethodRecord& method,
               uint32_t room, uint32_t capacity, uint32_t& b) {
  uint8_t* const at = buffers.history_pos;

  if (method.method == context_mixing_method) {
    print_progress("Decoding CM block %d->%d\n", static_cast<int>(h.payload_size),
                   static_cast<int>(h.unpacked_size));
    if (!current_cm_model) {
      current_cm_model =
          create_cm_model(method.hash_bits, method.match_bits, method.match_history_size);
      if (!current_cm_model) return false;
    }
    if (h.codec == codec_lz) current_cm_model->reset_apm();
    if (h.has_size != 1 || h.unpacked_size > room) return false;
    if (h.unpacked_size == 0) return false;  // fails at the end either way
    current_cm_model->decode_block(h.payload, h.payload_available, at, h.unpacked_size);
    b = h.unpacked_size;
    return true;
  }

  if (h.codec == codec_lz) {
    // Without the size flag the unpacked size is 0 and the block fails.
    print_progress("Decoding LZ block %d->%d\n", static_cast<int>(h.payload_size),
                   static_cast<int>(h.unpacked_size));
    if (h.unpacked_size > room || h.unpacked_size == 0) return false;
    if (!decode_lz_block(h.payload, h.payload_available, at, h.unpacked_size,
                         buffers.history_start))
      return false;
    b = h.unpacked_size;
    return true;
  }

  if (h.codec != codec_bwt) return false;  // no progress line

  print_progress("Decoding BWT block %d->%d\n", static_cast<int>(h.payload_size),
                 static_cast<int>(h.unpacked_size));
  if (h.payload_size > room) return false;
  // The stages work in place in the history, so the payload is copied there;
  // the part of it past the end of the archive reads as 0.
  if (h.payload_available) std::memcpy(at, h.payload, h.payload_available);
  std::memset(at + h.payload_available, 0, h.payload_size - h.payload_available);
  b = h.payload_size;
  if (h.has_size) b = decode_bwt_entropy(at, h.payload_size, room);
  // Every later stage yields 0 for an empty block, so a block that is empty
  // here fails without running them.
  if (b == 0 || b > room) return false;
  if (!inverse_bwt(at, b, h.bwt_index, room)) return false;
  if (h.has_coded_matches) {
    b = expand_coded_matches(reader_over(h.coded_match_data), at, b, buffers.work_a, capacity);
    if (b == 0 || b > capacity) return false;
    std::memcpy(at, buffers.work_a, b);
  }
  if (h.has_history_matches) {
    b = expand_history_matches(reader_over(h.history_match_data), at, b, buffers.work_a, capacity,
                               buffers.history_start);
    if (b == 0 || b > capacity) return false;
    std::memcpy(at, buffers.work_a, b);
  }
  return true;
}

// The post-decode filters, each only when its flag is set, in this order.
// On success `cur` holds the block's `b` bytes.
bool run_filters(const BlockHeader& h, const MethodRecord& method, uint32_t capacity,
                 uint8_t*& cur, uint8_t*& other, uint32_t& b) {
  if (h.has_word_runs) {
    RunCoder coder;
    coder.init(h.word_run_data.data(), h.word_run_data.data() + h.word_run_data.size());
    uint32_t v = capacity;
    expand_word_runs(coder, cur, b, other, v);
    b = v;
    std::swap(cur, other);
    if (b == 0 || b > capacity) return false;
  }
  if (h.has_delta && b >= delta_min_length) {
    if (!delta_filter_built) return false;
    DeltaFilter filter;
    filter.control.init(h.delta_data.data(), h.delta_data.size());
    filter.run_base = 0;
    filter.expand(cur, b, other);
    std::swap(cur, other);
  }
  if (h.has_text_transform) {
    TextFilterChain chain;
    if (!chain.init(h.number_data, h.line_break_data, method.method != context_mixing_method))
      return false;
    b = chain.run(cur, b, other, capacity, h.text_flags);
    if (b == 0 || b > capacity) return false;
  }
  if (h.has_x86_filter) {
    BranchTargetCache cache;
    init_branch_target_cache(cache);
    b = unfilter_x86_branches(cache, reader_over(h.x86_data), cur, b, other, capacity);
    std::swap(cur, other);
    if (b == 0 || b > capacity) return false;
  }
  return true;
}

bool decode_block_unguarded(ByteReader& reader, WorkBuffers& buffers, const MethodRecord& method) {
  if (!audio_decoder) return false;  // start_up() has not run
  BlockHeader h;
  read_block_header(h, reader, method.method == context_mixing_method);

  if (h.codec == codec_audio) return decode_audio(h, buffers);

  // Room and capacity are taken once, before the codec; every stage of the
  // block sees the same values.
  const size_t room_bytes = static_cast<size_t>(buffers.history_end - buffers.history_pos);
  const uint32_t room = static_cast<uint32_t>(std::min<size_t>(room_bytes, UINT32_MAX));
  const uint32_t capacity =
      static_cast<uint32_t>(std::min<size_t>(std::min<size_t>(room, buffers.work_size), UINT32_MAX));

  audio_decoder->reset();  // every non-audio block, before the codec byte is examined

  uint32_t b = 0;
  if (!run_codec(h, buffers, method, room, capacity, b)) return false;

  // Commit: the history keeps the block as its codec produced it.
  if (b > buffers.work_size) return false;
  std::memcpy(buffers.work_a, buffers.history_pos, b);
  buffers.history_pos += b;

  uint8_t* cur = buffers.work_a;
  uint8_t* other = buffers.work_b;
  if (!run_filters(h, method, capacity, cur, other, b)) return false;

  std::vector<uint8_t>& out = buffers.output;
  const size_t limit = std::min(buffers.output_limit, out.max_size());
  if (out.size() > limit || b > limit - out.size()) return false;
  out.insert(out.end(), cur, cur + b);
  return b != 0;
}

}  // namespace

bool decode_block(ByteReader& reader, WorkBuffers& buffers, const MethodRecord& method) {
  // Running out of memory (side-data copies, the output, a model) fails the
  // block like any other failure instead of ending the process.
  try {
    return decode_block_unguarded(reader, buffers, method);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace px
