// The line-break stage of the chain (the model is in line_breaks.h).
#include "filters/text/line_breaks.h"

#include "filters/text/text_stages.h"
#include "modelling/binary_decoder.h"

namespace px {

Status restore_line_breaks(ByteView line_break_data, ByteView in, StageOutput& out) {
  const uint32_t len = static_cast<uint32_t>(in.size());
  if (len == 0) return Status::corrupt;
  // The output is as long as the input; the chain's capacity always holds
  // it, and the check only keeps a caller's smaller buffer safe.
  if (len > out.capacity) return Status::no_room;
  const LineBreakHeader h = read_line_break_header(line_break_data);
  const size_t skip = h.size < line_break_data.size() ? h.size : line_break_data.size();
  BinaryDecoder coder;
  coder.init(line_break_data.data() + skip, line_break_data.data() + line_break_data.size());
  line_break_pass(h, coder, in.data(), len, out.data, [](uint32_t) { return 0u; });
  out.length = len;
  return Status::ok;
}

}  // namespace px
