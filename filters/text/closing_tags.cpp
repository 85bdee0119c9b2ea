// Closing-tag restoration.
//
// In markup the archiver leaves out the name of a closing tag that closes
// the innermost open element: it stores just "</". This stage keeps the
// stack of open element names (pushed at each opening tag) and writes the
// innermost name and '>' after every such "</". A closing tag that does not
// close the innermost element is stored as "<//" and its name; the stage then
// writes "</" and the name and pops the stack down to that element, learning
// on the way that the short names it skipped belong to void elements.
//
// Void elements are never pushed: the built-in br, img, int and var, names of
// up to 3 bytes learned as above (4 round-robin slots, one block only), and
// tags that close themselves ("<name .../>", tested within a window of 33
// bytes from the name, for names of 3 bytes or more only).
#include "filters/text/closing_tags.h"

#include "filters/text/text_stages.h"

namespace px {

Status restore_closing_tags(ByteView in, StageOutput& out) {
  const uint32_t len = static_cast<uint32_t>(in.size());
  if (len == 0) return Status::corrupt;
  const uint8_t* const src = in.data();
  uint8_t* const dst = out.data;
  const uint32_t cap = out.capacity;
  TagStack stack;
  uint32_t i = 0, n = 0;
  while (i < len) {
    if (n == cap) return Status::no_room;
    const uint8_t b = src[i++];
    dst[n++] = b;
    if (b != '<') continue;
    if (i == len) break;
    if (n == cap) return Status::no_room;
    const uint8_t c2 = src[i++];
    dst[n++] = c2;
    if (c2 == '/') {
      if (i < len && src[i] == '/') {
        ++i;
        stack.close_to(src + i, len - i);
        continue;
      }
      const uint32_t h = stack.name_lengths[stack.depth];
      if (cap - n < h + 1) return Status::no_room;
      std::memcpy(dst + n, stack.names[stack.depth], h);
      n += h;
      dst[n++] = '>';
      if (stack.depth > 0) --stack.depth;
      continue;
    }
    stack.open(src + i - 1, len - (i - 1));
  }
  out.length = n;
  return Status::ok;
}

}  // namespace px
