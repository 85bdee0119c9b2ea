// The stack of open element names of the closing-tag stage, shared with the
// tests' encoder so that both sides learn the same void names.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "filters/text/dictionary_words.h"

namespace px {

namespace tag_detail {

// 0-9, A-Z, a-z and every byte from 128 up.
inline constexpr bool is_tag_name_char(uint8_t b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b >= 128;
}

inline constexpr uint32_t max_name_length = 16;
inline constexpr uint32_t max_depth = 128;

// Names of 1 to 4 bytes as keys: A-Z folded to a-z, big-endian packed, so
// that keys of different lengths never collide.
inline uint32_t name_key(const uint8_t* name, uint32_t n) {
  uint32_t key = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t b = name[i];
    key = (key << 8) | ((char_class_bits[b] & 0x40) ? static_cast<uint8_t>(b | 0x20) : b);
  }
  return key;
}

inline constexpr uint32_t built_in_void_keys[4] = {0x6272, 0x696D67, 0x696E74, 0x766172};

inline uint32_t name_length(const uint8_t* at, uint32_t limit) {
  uint32_t n = 0;
  while (n < limit && is_tag_name_char(at[n])) ++n;
  return n;
}

}  // namespace tag_detail

struct TagStack {
  uint32_t short_names[4] = {0, 0, 0, 0};
  uint8_t next_short_name = 0;
  uint32_t depth = 0;
  uint8_t names[tag_detail::max_depth + 1][tag_detail::max_name_length] = {};
  uint8_t name_lengths[tag_detail::max_depth + 1] = {};

  bool is_short_name(uint32_t key) const {
    return key == short_names[0] || key == short_names[1] || key == short_names[2] ||
           key == short_names[3];
  }

  bool is_void(const uint8_t* name, uint32_t n) const {
    const uint32_t key = tag_detail::name_key(name, n);
    if (is_short_name(key)) return true;
    for (uint32_t k : tag_detail::built_in_void_keys)
      if (key == k) return true;
    return false;
  }

  // An opening tag whose name starts at `name`, with `avail` input bytes
  // from there to the end.
  void open(const uint8_t* name, uint32_t avail) {
    if (!tag_detail::is_tag_name_char(name[0])) return;
    const uint32_t n = tag_detail::name_length(name, std::min(avail, tag_detail::max_name_length));
    if (n >= 3) {
      const uint32_t window = avail < 33 ? avail : 33;
      uint32_t j = n;
      if (window > n) {
        j = window;
        for (uint32_t k = n; k < window; ++k)
          if (name[k] == '>') {
            j = k;
            break;
          }
      }
      if (name[j - 1] == '/') return;
    }
    if (n <= 3 && is_void(name, n)) return;
    if (depth < tag_detail::max_depth) ++depth;  // a full stack overwrites its top slot
    name_lengths[depth] = static_cast<uint8_t>(n);
    std::memcpy(names[depth], name, n);
  }

  // An explicit closing tag whose name starts at `name`, `avail` bytes
  // before the end of the input.
  void close_to(const uint8_t* name, uint32_t avail) {
    if (avail == 0 || !tag_detail::is_tag_name_char(name[0])) return;
    const uint32_t n = tag_detail::name_length(name, std::min(avail, tag_detail::max_name_length));
    if (n <= 3 && is_void(name, n)) return;
    while (depth > 0) {
      if (name_lengths[depth] == n && std::memcmp(names[depth], name, n) == 0) return;
      if (name_lengths[depth] <= 4) {
        const uint32_t key = tag_detail::name_key(names[depth], name_lengths[depth]);
        if (!is_short_name(key)) {
          short_names[next_short_name & 3] = key;
          ++next_short_name;
        }
      }
      --depth;
    }
  }
};

}  // namespace px
