#include "codecs/bwt/inverse_bwt.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "codecs/bwt/bwt_stages.h"

namespace px {

namespace {

// First 4-aligned address at or after `p`, as an offset from `p`.
size_t align4_gap(const uint8_t* p) {
  return static_cast<size_t>((4 - (reinterpret_cast<uintptr_t>(p) & 3u)) & 3u);
}

// Exclusive prefix sums of the byte counts of buf[0..len).
void symbol_starts(const uint8_t* buf, uint32_t len, uint32_t (&start)[256]) {
  uint32_t count[256] = {};
  for (uint32_t j = 0; j < len; ++j) ++count[buf[j]];
  uint32_t sum = 0;
  for (uint32_t c = 0; c < 256; ++c) {
    start[c] = sum;
    sum += count[c];
  }
}

Status check_space(uint32_t len, uint32_t index, uint32_t room) {
  if (index >= len) return Status::corrupt;
  if (uint64_t{len} + 3 + 4 * uint64_t{len} > room) return Status::no_room;
  return Status::ok;
}

}  // namespace

Status inverse_bwt_reference(uint8_t* buf, uint32_t len, uint32_t index, uint32_t room) {
  if (const Status s = check_space(len, index, room); s != Status::ok) return s;
  uint32_t start[256];
  symbol_starts(buf, len, start);
  uint32_t* const t = reinterpret_cast<uint32_t*>(buf + len + align4_gap(buf + len));
  if (len <= bwt_packed_limit) {
    for (uint32_t j = 0; j < len; ++j) {
      const uint8_t c = buf[j];
      t[start[c]++] = (j << 8) | c;
    }
    uint32_t i = index;
    for (uint32_t k = 0; k < len; ++k) {
      const uint32_t v = t[i];
      buf[k] = static_cast<uint8_t>(v);
      i = v >> 8;
    }
    return Status::ok;
  }
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[len]);
  if (!copy) return Status::out_of_memory;
  std::memcpy(copy.get(), buf, len);
  for (uint32_t j = 0; j < len; ++j) t[start[buf[j]]++] = j;
  uint32_t i = index;
  for (uint32_t k = 0; k < len; ++k) {
    i = t[i];
    buf[k] = copy[i];
  }
  return Status::ok;
}

Status inverse_bwt(uint8_t* buf, uint32_t len, uint32_t index, uint32_t room) {
  return inverse_bwt_reference(buf, len, index, room);
}

}  // namespace px
