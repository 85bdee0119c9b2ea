#include "filters/word_runs.h"

#include <cstring>

#include "modelling/run_coder.h"

namespace px {

namespace {

uint32_t load_le32(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap32(w);
#endif
  return w;
}

// What is left after the whole words: the tail must fit in the bytes of room
// left (the room counted in bytes here, not in words).
Status finish(const uint8_t* in, uint32_t len, uint8_t* dst, uint32_t cap, uint64_t words_written,
              uint32_t& length) {
  const uint32_t tail = len % 4;
  const uint64_t bytes = 4 * words_written;  // <= cap, checked on the way
  if (cap - bytes < tail) return Status::no_room;
  if (tail) std::memcpy(dst + bytes, in + (len - tail), tail);
  length = static_cast<uint32_t>(bytes + tail);
  return Status::ok;
}

// ------------------------------------------------- the plain reference form
//
// Word by word, exactly as the format describes the runs. In both forms
// counts and room are unsigned and 64-bit where they add up: n may be up to
// 2^31 - 1 words.
Status expand_plain(RunCoder& coder, const uint8_t* in, uint32_t len, uint8_t* dst, uint32_t cap,
                    uint32_t& length) {
  const uint32_t words = len / 4;
  const uint32_t cap_words = cap / 4;
  if (cap_words < words) return Status::no_room;
  WordRunCounter run;
  uint32_t i = 0;
  uint64_t written = 0;
  while (i < words) {
    const uint32_t w = load_le32(in + 4 * static_cast<size_t>(i));
    ++i;
    std::memcpy(dst + 4 * written, in + 4 * static_cast<size_t>(i - 1), 4);
    ++written;
    if (!run.seventh(w)) continue;
    uint32_t e = 0;
    while (i < words && load_le32(in + 4 * static_cast<size_t>(i)) == w) {
      ++e;
      ++i;
    }
    if (e > 30) return Status::corrupt;
    const uint64_t n = coder.decode_mantissa(e);
    if (cap_words - written < n + (words - i)) return Status::no_room;
    for (uint64_t k = 0; k < n; ++k)
      std::memcpy(dst + 4 * (written + k), in + 4 * static_cast<size_t>(i - 1 - e), 4);
    written += n;
    run.equal = 0;
  }
  return finish(in, len, dst, cap, written, length);
}

// ------------------------------------------------------------ the bulk form
//
// Most words differ from the word before them, and then the count of equal
// words stays 0; those stretches are found by comparing neighbours alone and
// copied in one go (in chunks, so the copy still finds them in the cache).
// Only from a word that equals its neighbour on is the count kept word by
// word. Runs are filled 16 bytes at a time.

// The longest stretch scanned before it is copied, so that the copy still
// finds the stretch in the cache.
constexpr uint32_t scan_chunk_words = 262144;

// n copies of the 4 bytes at `word` (already in output byte order) at out,
// 16 bytes at a time.
void fill_words(uint8_t* out, const uint8_t* word, uint64_t n) {
  uint8_t quad[16];
  for (int i = 0; i < 16; i += 4) std::memcpy(quad + i, word, 4);
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) std::memcpy(out + 4 * i, quad, 16);
  for (; i < n; ++i) std::memcpy(out + 4 * i, word, 4);
}

Status expand_bulk(RunCoder& coder, const uint8_t* in, uint32_t len, uint8_t* dst, uint32_t cap,
                   uint32_t& length) {
  const uint32_t words = len / 4;
  const uint32_t cap_words = cap / 4;
  if (cap_words < words) return Status::no_room;
  auto word = [in](uint32_t k) { return load_le32(in + 4 * static_cast<size_t>(k)); };

  uint32_t prev = 0;     // the word before the current one; 0 before the first
  uint32_t equal = 0;    // consecutive words equal to the one before them
  uint32_t i = 0;        // next input word
  uint32_t copied = 0;   // input words [copied, i) are still to be copied
  uint64_t written = 0;  // output words, counting those still to be copied
  auto flush = [&]() {
    if (i == copied) return;
    std::memcpy(dst + 4 * (written - (i - copied)), in + 4 * static_cast<size_t>(copied),
                4 * static_cast<size_t>(i - copied));
    copied = i;
  };
  while (i < words) {
    if (equal == 0 && word(i) != prev) {
      // Skip to the first word that equals its neighbour (or the chunk's
      // end); the count stays 0 all along.
      const uint32_t stop = words - i > scan_chunk_words ? i + scan_chunk_words : words;
      uint32_t k = i + 1;
      while (k < stop && word(k) != word(k - 1)) ++k;
      prev = word(k - 1);
      written += k - i;
      i = k;
      if (i - copied >= scan_chunk_words) flush();
      continue;
    }
    const uint32_t w = word(i);
    ++i;
    ++written;
    if (w != prev) {
      prev = w;
      equal = 0;
      continue;
    }
    if (++equal != 6) continue;

    // Seven equal words: the marker copies right after them give the bucket
    // of n, the copies still missing.
    flush();
    uint32_t e = 0;
    while (i < words && e <= 30 && word(i) == prev) {
      ++e;
      ++i;
    }
    copied = i;  // the markers are consumed, not copied
    if (e > 30) return Status::corrupt;
    const uint64_t n = coder.decode_mantissa(e);
    const uint64_t free = cap_words - written;
    const uint64_t rest = words - i;
    if (free < n + rest) return Status::no_room;
    fill_words(dst + 4 * written, dst + 4 * (written - 1), n);
    written += n;
    equal = 0;
  }
  flush();
  return finish(in, len, dst, cap, written, length);
}

}  // namespace

Status run_word_runs(ByteView side, ByteView in, StageOutput& out, Kernels kernels) {
  if (in.empty()) return Status::corrupt;
  if (in.size() > UINT32_MAX) return Status::no_room;
  RunCoder coder;
  coder.init(side);
  const auto expand = kernels.reference() ? expand_plain : expand_bulk;
  return expand(coder, in.data(), static_cast<uint32_t>(in.size()), out.data, out.capacity,
                out.length);
}

}  // namespace px
