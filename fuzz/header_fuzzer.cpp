// Record stream and block headers on their own: record tags in every escape
// form, the signature check, method records and block headers with their
// side data. Runs far faster than the whole path, so the grammar's corners
// (length codes that wrap, side data that runs past the end, payloads that
// run past the end) are reached quickly.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/byte_reader.h"
#include "fuzz/fuzz_input.h"
#include "pipeline/block_header.h"
#include "pipeline/record_stream.h"

namespace {

using px::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* const end = data + size;
  px::ByteReader reader{data, end};
  // The signature check decides nothing here: the records after it are
  // parsed either way, so that inputs without a valid start reach the rest
  // of the grammar too.
  (void)px::check_signature(reader);
  check(reader.cur >= data && reader.cur <= end, "cursor within the archive");

  px::MethodRecord method;
  while (reader.bytes_left() != 0) {
    const size_t left_before = reader.bytes_left();
    const px::RecordTag tag = px::read_record_tag(reader);
    check(tag.type <= 30, "record type 0..30");
    check(reader.bytes_left() < left_before, "a tag consumes at least one byte");
    if (tag.type == px::block_record) {
      px::BlockHeader h;
      const uint8_t* const start = reader.cur;
      px::read_block_header(h, reader, method.method == 7);
      check(reader.cur >= start && reader.cur <= end, "cursor within the archive");
      const uint8_t* const payload = h.block.payload.data();
      check(payload == nullptr || (payload >= data && payload + h.block.payload.size() <= end),
            "payload inside the archive");
      const size_t room = payload ? static_cast<size_t>(end - payload) : 0;
      check(payload == nullptr ||
                h.block.payload.size() == std::min<size_t>(h.block.payload_size, room),
            "available payload = min(stated size, bytes left)");
      if (h.block.codec == px::codec_audio || h.block.codec == px::codec_plain_cm) {
        check(h.block.has_size == 1, "codecs 2 and 3 always carry a size");
        check(h.skip_count == 0 && h.has_word_runs == 0 && h.has_delta == 0 &&
                  h.has_text_transform == 0 && h.has_x86_filter == 0,
              "codecs 2 and 3 carry no filter fields");
      }
      if (h.block.codec != 0 || method.method == 7)
        check(h.block.bwt_index == 0 && h.block.has_coded_matches == 0 &&
                  h.block.has_history_matches == 0,
              "only BWT blocks carry BWT fields");
      for (const px::ByteView* v :
           {&h.number_data, &h.line_break_data, &h.word_run_data, &h.block.coded_match_data,
            &h.block.history_match_data, &h.delta_data, &h.x86_data})
        check(v->empty() || (v->data() >= data && v->data() + v->size() <= end),
              "side data is a view into the archive");
    } else if (tag.type == px::method_record_type) {
      px::read_method_record(reader, tag.length, method);
      if (tag.length > 4) reader.skip(tag.length - 4);
      if (tag.length >= 4) {
        check(method.hash_bits >= 20 && method.hash_bits <= 35, "hash_bits 20..35");
        check(method.match_bits >= 18 && method.match_bits <= 33, "match_bits 18..33");
      }
    } else {
      reader.skip(tag.length);
    }
    check(reader.cur >= data && reader.cur <= end, "cursor within the archive");
  }
  return 0;
}
