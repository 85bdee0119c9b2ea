// Dictionary word expansion.
//
// The input is text in which words may stand as codes. A token starts at the
// beginning and after every separator the stage writes; at a token start:
//   127 32          the token proper (the next byte) is capitalised: its first
//                   letter; 127 32 127 32 capitalises every letter of it and
//                   of the letters copied after it
//   127 'a' b0..b3  a new dotted-decimal address (b0 is one less than its
//                   first number), put in front of a history of 20
//   127 'b'..'u'    the address at that place of the history, moved to front
//   127 x           the byte x itself (any other x)
//   128..255        a one-byte dictionary code, or with a second byte of 128
//                   or more a two-byte code
//   below 128       a short word when `short_word_table` has one for it and
//                   the next byte is not a letter; else the byte itself
// The byte after a word, address or escape is written as it is. If it is no
// separator, the bytes after it are copied up to and including the next
// separator, so codes can be the stems of longer words. The input ends with a
// space that is not part of the text.
#include "filters/text/dictionary_words.h"

#include <cstring>

#include "filters/text/dictionary_tables.h"
#include "filters/text/text_stages.h"

namespace px {

namespace {

constexpr uint8_t escape_byte = 127;
constexpr uint32_t address_history_size = 20;

// Letters of a packed letters value, last one first; returns how many.
uint32_t unpack_letters(const uint8_t* alphabet, uint32_t w, uint8_t* reversed) {
  uint32_t n = 0;
  do {
    reversed[n++] = alphabet[(w >> 25) & 31u];
    w <<= 5;
  } while (((w >> 25) & 31u) != 0);
  return n;
}

// Writes the dictionary word of a code into `word`; returns its length
// (3 to 14).
uint32_t dictionary_word(const DictionaryTables& d, bool two_byte, uint32_t index, uint8_t* word) {
  uint8_t letters[6], prefix[6];
  uint32_t n = 0;
  uint16_t tail;
  uint32_t count;
  if (two_byte) {
    count = unpack_letters(d.alphabet, d.letters2[index], letters);
    if (count == 6 && d.prefix2[index] != 0) {
      const uint32_t pc = unpack_letters(d.alphabet, d.prefix2[index], prefix);
      for (uint32_t k = pc; k-- > 0;) word[n++] = prefix[k];
    }
    tail = d.tail2[index];
  } else {
    count = unpack_letters(d.alphabet, d.letters1[index], letters);
    tail = d.tail1[index];
  }
  for (uint32_t k = count; k-- > 0;) word[n++] = letters[k];
  word[n++] = static_cast<uint8_t>(tail);
  word[n++] = static_cast<uint8_t>(tail >> 8);
  return n;
}

// Decimal without leading zeros; returns the digit count.
uint32_t put_decimal(uint32_t v, uint8_t* at) {
  uint8_t digits[3];
  uint32_t n = 0;
  do {
    digits[n++] = static_cast<uint8_t>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (uint32_t k = 0; k < n; ++k) at[k] = digits[n - 1 - k];
  return n;
}

template <bool Permute>
struct WordExpander {
  const DictionaryTables* dictionary;  // nullptr: word codes fail
  const uint8_t* src;
  uint32_t len;
  uint8_t* dst;
  uint32_t cap;
  uint32_t i = 0;  // input cursor
  uint32_t n = 0;  // output length
  uint32_t address_history[address_history_size] = {};

  // The input byte at k, through the permutation when the block asks for it.
  uint8_t at(uint32_t k) const { return Permute ? letter_permutation[src[k]] : src[k]; }

  Status put(uint8_t b) {
    if (n == cap) return Status::no_room;
    dst[n++] = b;
    return Status::ok;
  }
  Status put_all(const uint8_t* p, uint32_t k, uint8_t flip_first, uint8_t flip_rest) {
    if (k > cap - n) return Status::no_room;
    for (uint32_t j = 0; j < k; ++j) dst[n + j] = p[j] ^ (j == 0 ? flip_first : flip_rest);
    n += k;
    return Status::ok;
  }

  // Expands the whole input, or stops early where an escape ends the text
  // (keeping what was written: ok as well). `corrupt` for a token that needs
  // bytes past the end, `no_room` for a full output, `unsupported` for a
  // word code with no dictionary to look it up in.
  Status run() {
    for (uint32_t k = 0; k < address_history_size; ++k) address_history[k] = k;
    while (i < len) {
      uint32_t mode = 0;
      uint8_t a = at(i);
      uint8_t c;  // the byte that decides whether a copied run follows
      if (a == escape_byte) {
        if (i + 1 >= len) return Status::corrupt;
        const uint8_t x = at(i + 1);
        if (x == 32) {
          mode = 1;
          i += 2;
          if (i >= len) return Status::corrupt;
          if (at(i) == escape_byte) {
            if (i + 1 >= len) return Status::corrupt;
            const uint8_t x2 = at(i + 1);
            i += 2;
            if (x2 != 32) return Status::ok;  // an early end
            mode = 2;
            if (i >= len) return Status::corrupt;
          }
          a = at(i);
          // The token proper: a code or a literal, never a further escape.
        } else if (x >= 'a' && x <= 'u') {
          uint32_t v;
          if (x == 'a') {
            if (len - (i + 2) < 4) {
              i += 2;
              return Status::ok;  // an early end
            }
            v = ((static_cast<uint32_t>(at(i + 2)) << 24) |
                 (static_cast<uint32_t>(at(i + 3)) << 16) |
                 (static_cast<uint32_t>(at(i + 4)) << 8) | at(i + 5)) +
                0x01000000u;
            std::memmove(address_history + 1, address_history,
                         (address_history_size - 1) * sizeof(uint32_t));
            address_history[0] = v;
            i += 6;
          } else {
            const uint32_t k = static_cast<uint32_t>(x - 'b');
            v = address_history[k];
            std::memmove(address_history + 1, address_history, k * sizeof(uint32_t));
            address_history[0] = v;
            i += 2;
          }
          if (i >= len) return Status::ok;  // an early end
          uint8_t text[16];
          uint32_t t = 0;
          for (uint32_t shift = 24;; shift -= 8) {
            t += put_decimal((v >> shift) & 255u, text + t);
            if (shift == 0) break;
            text[t++] = '.';
          }
          c = at(i++);
          text[t++] = c;
          if (const Status s = put_all(text, t, 0, 0); s != Status::ok) return s;
          if (const Status s = copy_run(c, 0); s != Status::ok) return s;
          continue;
        } else {
          c = x;
          i += 2;
          if (const Status s = put(c); s != Status::ok) return s;
          if (const Status s = copy_run(c, 0); s != Status::ok) return s;
          continue;
        }
      }
      const uint8_t flip_first = mode ? 0x20 : 0;
      const uint8_t flip_rest = mode == 2 ? 0x20 : 0;
      if (a >= 128) {
        if (i + 1 >= len) return Status::corrupt;
        const uint8_t b2 = at(i + 1);
        const bool two_byte = b2 >= 128;
        const uint32_t used = two_byte ? 3u : 2u;
        if (len - i < used) return Status::corrupt;
        if (!dictionary) return Status::unsupported;
        const uint32_t index = two_byte ? (255u - a) * 128u + (255u - b2) : a - 128u;
        uint8_t word[14];
        const uint32_t k = dictionary_word(*dictionary, two_byte, index, word);
        c = at(i + used - 1);
        i += used;
        if (const Status s = put_all(word, k, flip_first, flip_rest); s != Status::ok) return s;
        if (const Status s = put(c); s != Status::ok) return s;
      } else if (short_word_table[a] != 0 && i + 1 < len && !(char_class_bits[at(i + 1)] & 1)) {
        // Reading: a short-word code needs a next byte to test; without one
        // (which cannot happen, since the input ends with a space and the
        // space has no short word) it is taken as a literal, below.
        const uint32_t w = short_word_table[a];
        const uint8_t letters[3] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8),
                                    static_cast<uint8_t>(w >> 16)};
        c = at(i + 1);
        i += 2;
        if (const Status s = put_all(letters, w >> 24, flip_first, flip_rest); s != Status::ok)
          return s;
        if (const Status s = put(c); s != Status::ok) return s;
      } else {
        ++i;
        c = (mode != 0 && (char_class_bits[a] & 1)) ? static_cast<uint8_t>(a ^ 0x20) : a;
        if (const Status s = put(c); s != Status::ok) return s;
      }
      if (const Status s = copy_run(c, flip_rest); s != Status::ok) return s;
    }
    return Status::ok;
  }

  // After the byte c: unless it was a separator, copy up to and including
  // the next separator (the input's final space is one, so this ends within
  // the input), flipping letters in the all-capitals mode.
  Status copy_run(uint8_t c, uint8_t flip) {
    if (!run_copy_chars[c]) return Status::ok;
    while (i < len) {
      const uint8_t b = at(i++);
      const bool last = !run_copy_chars[b];
      const uint8_t o = (!last && (char_class_bits[b] & 1)) ? static_cast<uint8_t>(b ^ flip) : b;
      if (const Status s = put(o); s != Status::ok) return s;
      if (last) break;
    }
    return Status::ok;
  }
};

template <bool Permute>
Status expand(const DictionaryTables* dictionary, ByteView in, StageOutput& out) {
  const uint32_t len = static_cast<uint32_t>(in.size());
  WordExpander<Permute> e{dictionary, in.data(), len, out.data, out.capacity};
  // The stage runs only on an input that ends with a space (after the
  // permutation): the space that ends the last token.
  if (len < 2 || e.at(len - 1) != ' ') return Status::corrupt;
  if (const Status s = e.run(); s != Status::ok) return s;
  // The final space is not part of the text. Reading: it is written like
  // every other byte, so it too must fit within the capacity.
  if (e.n == 0 || out.data[e.n - 1] != ' ') return Status::corrupt;
  out.length = e.n - 1;
  return Status::ok;
}

}  // namespace

Status expand_words(const DictionaryTables* dictionary, bool permute_letters, ByteView in,
                    StageOutput& out) {
  return permute_letters ? expand<true>(dictionary, in, out) : expand<false>(dictionary, in, out);
}

}  // namespace px
