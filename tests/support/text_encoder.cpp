/*
 * Builds the input of each text stage from plain text, so tests can check that a stage restores
 * the original. The encoders rewrite a TextBytes. The two with side data, numbers and line breaks,
 * run the stage's own number model or line break pass with a BinaryEncoder and a callback that
 * supplies what the original held, and keep only the coded bytes. encode_text_chain applies the
 * flagged transforms in one fixed order, each on the previous output. Closing tags are checked by
 * running the real restore stage, and the dictionary words are derived from the tables and cached
 * per table set.
 */
#include "tests/support/text_encoder.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "filters/text/closing_tags.h"
#include "filters/text/dictionary_words.h"
#include "filters/text/line_breaks.h"
#include "filters/text/number_model.h"
#include "filters/text/text_stages.h"
#include "tests/support/binary_encoder.h"

namespace px::test {

namespace {

bool is_digit(uint8_t b) { return b >= '0' && b <= '9'; }
bool is_alnum(uint8_t b) { return is_digit(b) || (char_class_bits[b] & 1); }
bool is_hex_letter(uint8_t b) { return (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F'); }
uint32_t hex_value(uint8_t b) {
  return is_digit(b) ? b - '0' : static_cast<uint32_t>((b | 0x20) - 'a' + 10);
}

// Hands the collected values to the number model one at a time, in the order they were found in
// the text.
struct ListTargets {
  const std::vector<uint32_t>* values;
  size_t at = 0;
  uint32_t next() { return (*values)[at++]; }
};

}  // namespace

// Replaces each number's bytes in p with class bytes of the same length and collects its value,
// and the number model then codes the values against those classes. Scanning starts at byte 2, so
// the first two bytes are never rewritten.
NumberEncoding encode_numbers(const TextBytes& text) {
  TextBytes p = text;
  std::vector<uint32_t> values;
  const size_t n = text.size();
  if (n < 2) return {text, {}};  // the stage rejects such a block anyway
  size_t i = 2;
  while (i < n) {
    if (!is_alnum(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && is_alnum(text[j])) ++j;
    // A token counts as hex only when it has at most 8 bytes, all hex digits, with at least one
    // digit and one letter: "3fA0" gives 0x3FA0 and the classes "1121", where '2' marks an
    // upper-case letter.
    bool hex = j - i <= 8, has_digit = false, has_letter = false;
    for (size_t k = i; k < j && hex; ++k) {
      has_digit |= is_digit(text[k]);
      has_letter |= is_hex_letter(text[k]);
      hex = is_digit(text[k]) || is_hex_letter(text[k]);
    }
    if (hex && has_digit && has_letter) {
      uint32_t v = 0;
      for (size_t k = i; k < j; ++k) {
        v = v * 16 + hex_value(text[k]);
        p[k] = (text[k] >= 'A' && text[k] <= 'F') ? '2' : '1';
      }
      values.push_back(v);
    } else {
      // Otherwise each digit run inside the token is cut into numbers of at most 9 digits, which
      // always fit 32 bits: "x1234567890" gives 123456789 as "300000000", then 0 as "3".
      for (size_t k = i; k < j;) {
        if (!is_digit(text[k])) {
          ++k;
          continue;
        }
        size_t e = k;
        while (e < j && is_digit(text[e]) && e - k < 9) ++e;
        uint32_t v = 0;
        for (size_t m = k; m < e; ++m) {
          v = v * 10 + (text[m] - '0');
          p[m] = m == k ? '3' : '0';
        }
        values.push_back(v);
        k = e;
      }
    }
    i = j;
  }
  auto model = std::make_unique<NumberModel>();
  model->reset();
  BinaryEncoder coder;
  ListTargets targets{&values};
  TextBytes out(n);
  // restore walks the classes with the coder encoding and pulls each value from targets; out only
  // receives its writes.
  model->restore(coder, p.data(), static_cast<uint32_t>(n), out.data(), targets);
  return {p, coder.finish()};
}

// A line feed at a break candidate becomes a space, and the line break pass codes, for each
// position it asks about, whether the original byte there was a line feed.
LineBreakEncoding encode_line_breaks(const TextBytes& text, const TextBytes& header) {
  const LineBreakHeader h = read_line_break_header(header);
  TextBytes in = text;
  const uint32_t len = static_cast<uint32_t>(text.size());
  const auto& t = line_break_detail::tables;
  uint32_t line_start = 0;
  for (uint32_t i = 0; i + 1 < len; ++i) {
    const uint8_t ch = text[i];
    const uint8_t prev = i ? text[i - 1] : 0;
    // A candidate is a space or line feed that ends a line of at least min_line_length bytes, has
    // two or more bytes after it, follows a byte in break_after_chars and precedes one in
    // break_before_chars; line_start follows the original lines.
    const bool candidate = (ch == ' ' || ch == 0x0A) && i - line_start + 1 >= h.min_line_length &&
                           len - 1 - i >= 2 && t.break_before_chars[text[i + 1]] &&
                           t.break_after_chars[prev];
    if (candidate && ch == 0x0A) in[i] = ' ';
    if (ch == 0x0A) line_start = i + 1;
  }
  BinaryEncoder coder;
  TextBytes out(len);
  if (len)
    line_break_pass(h, coder, in.data(), len, out.data(),
                    [&](uint32_t i) { return text[i] == 0x0A ? 1u : 0u; });
  // The side data opens with the header cut or zero-padded to h.size bytes, followed by the coded
  // bits.
  TextBytes side(header.begin(), header.begin() + std::min<size_t>(h.size, header.size()));
  while (side.size() < h.size) side.push_back(0);
  const TextBytes& coded = coder.finish();
  side.insert(side.end(), coded.begin(), coded.end());
  return {in, side};
}

namespace {

// Every closing tag written out in full: '</' stored as '<//'. The stage
// then copies the name as it stands and writes nothing of its own, so this
// form reads back whatever the stack holds.
TextBytes closing_tags_in_full(const TextBytes& text) {
  TextBytes out;
  for (size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') out.push_back('/');
  }
  return out;
}

bool closing_tags_read_back(const TextBytes& stored, const TextBytes& text) {
  // The 64 spare bytes let a result longer than the text show up as a length mismatch.
  TextBytes buffer(text.size() + 64);
  StageOutput out{buffer.data(), static_cast<uint32_t>(buffer.size()), 0};
  if (restore_closing_tags(ByteView(stored.data(), stored.size()), out) != Status::ok) return false;
  return out.length == text.size() && std::equal(text.begin(), text.end(), buffer.begin());
}

// Closing tags that close the innermost element shortened to '</'.
TextBytes closing_tags_shortened(const TextBytes& text) {
  // Keeps its own TagStack in step with the stage: each opening tag is pushed from the byte after
  // '<', and each explicit closing tag goes through close_to.
  TagStack stack;
  TextBytes out;
  const uint32_t n = static_cast<uint32_t>(text.size());
  uint32_t i = 0;
  while (i < n) {
    const uint8_t b = text[i++];
    out.push_back(b);
    if (b != '<' || i == n) continue;
    const uint8_t c2 = text[i];
    if (c2 != '/') {
      out.push_back(c2);
      ++i;
      stack.open(text.data() + i - 1, n - (i - 1));
      continue;
    }
    // The name at the current depth is the one an implicit close ends: "</b>" with b on top
    // becomes "</", skipping the name and the '>'.
    const uint32_t h = stack.name_lengths[stack.depth];
    const bool implicit =
        n - (i + 1) >= h + 1 &&
        std::equal(stack.names[stack.depth], stack.names[stack.depth] + h, text.begin() + i + 1) &&
        text[i + 1 + h] == '>' &&
        // "</" followed by '/' would read as an explicit tag
        (i + 2 + h == n || text[i + 2 + h] != '/');
    out.push_back('/');
    ++i;
    if (implicit) {
      i += h + 1;
      if (stack.depth > 0) --stack.depth;
    } else {
      // A closing tag that can't be shortened is written as '<//', and the loop then copies its
      // name byte by byte.
      out.push_back('/');
      stack.close_to(text.data() + i, n - i);
    }
  }
  return out;
}

}  // namespace

// The stage decides whether an opening tag closes itself from the next 33
// bytes it reads, and shortening a closing tag inside that window moves or
// drops the '>' the decision sees; the stack it builds can then differ from
// the one the shortening assumed. So the shortened form is kept only when
// the stage reads it back, and otherwise every closing tag is written in
// full.
TextBytes encode_closing_tags(const TextBytes& text) {
  TextBytes out = closing_tags_shortened(text);
  if (!closing_tags_read_back(out, text)) out = closing_tags_in_full(text);
  return out;
}

TextBytes encode_prefix_copies(const TextBytes& text, uint8_t escape) {
  TextBytes out{escape};
  const size_t n = text.size();
  size_t mark = 0, i = 0;
  while (i < n) {
    const uint8_t c = text[i++];
    out.push_back(c);
    if (c != escape || i == n) continue;
    // After each escape comes a copy code: the bytes after it are matched against those after the
    // previous escape (from 0 at first), up to 31, and a match of k bytes is written as 224 + k
    // and skipped. For "ab#ab" with '#' the output is "#ab#" then 226.
    size_t k = 0;
    while (k < 31 && i + k < n && text[mark + k] == text[i + k]) ++k;
    mark = i;
    if (k > 0) {
      out.push_back(static_cast<uint8_t>(224 + k));
      i += k;
    } else if (text[i] >= 224) {
      // A lone 224 marks a zero-length copy, so that a literal byte of 224 or more here is not
      // read as a count.
      out.push_back(224);
    }
  }
  return out;
}

TextBytes encode_line_endings(const TextBytes& text) {
  constexpr uint8_t cr = 0x0D, lf = 0x0A;
  TextBytes out;
  const size_t n = text.size();
  // Mode 0 copies line ends as they are; a CR LF pair enters mode 1, and a CR followed by a byte
  // of 14 or more enters mode 2. The last byte is always copied unchanged.
  int mode = 0;
  uint8_t prev = 0;
  for (size_t j = 0; j < n; ++j) {
    const uint8_t c = text[j];
    if (j + 1 == n) {
      out.push_back(c);
      break;
    }
    if (c != cr && c != lf) {
      out.push_back(c);
      prev = c;
      continue;
    }
    if (mode == 0) {
      out.push_back(c);
      if (c == lf) {
        if (prev == cr) mode = 1;
        prev = lf;
      } else {
        prev = cr;
        if (text[j + 1] >= 14) mode = 2;
      }
    } else if (mode == 1) {
      // In mode 1 each CR LF that doesn't end the text becomes one LF; any other line end byte
      // goes out after a CR and drops back to mode 0, so "a\r\nb\r\nc" becomes "a\r\nb\nc".
      if (c == cr && text[j + 1] == lf && j + 2 < n) {
        out.push_back(lf);  // LF stands for CR LF
        ++j;
      } else {
        out.push_back(cr);  // escapes the next byte and leaves the mode
        out.push_back(c);
        mode = 0;
      }
      prev = 0;
    } else {
      // Mode 2 swaps CR and LF, and an LF ends the mode.
      out.push_back(c == cr ? lf : cr);
      if (c == lf) mode = 0;
      prev = 0;
    }
  }
  return out;
}

namespace {

// The dictionary words of a table set, longest first, with their codes.
struct WordList {
  // By first byte, longest first: word -> code bytes.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> words[256];
};

// Letter codes are read from bits 25-29 downwards, five bits at a time, until a zero code. This
// yields the last letter first, so the result is reversed: pack("th") reads h, then t. At least
// one letter is always taken.
uint32_t unpack(const DictionaryTables& d, uint32_t w, std::string& letters) {
  std::string rev;
  do {
    rev.push_back(static_cast<char>(d.alphabet[(w >> 25) & 31u]));
    w <<= 5;
  } while ((w >> 25) & 31u);
  letters.assign(rev.rbegin(), rev.rend());
  return static_cast<uint32_t>(letters.size());
}

// One-byte entry k gets code 128 + k, and two-byte entry k the bytes 255 - k / 128 and 255 - k %
// 128, both in 128..255. Each word is its letters plus the two tail bytes, low byte first.
WordList list_words(const DictionaryTables& d) {
  WordList l;
  std::map<std::string, std::vector<uint8_t>> seen;
  const auto add = [&](std::string w, std::vector<uint8_t> code) {
    // A word met twice keeps its first code, so a one-byte code wins over a two-byte one.
    if (!seen.count(w)) seen[w] = std::move(code);
  };
  for (uint32_t k = 0; k < 128; ++k) {
    std::string w;
    unpack(d, d.letters1[k], w);
    w.push_back(static_cast<char>(d.tail1[k] & 0xFF));
    w.push_back(static_cast<char>(d.tail1[k] >> 8));
    add(w, {static_cast<uint8_t>(128 + k)});
  }
  for (uint32_t k = 0; k < 16384; ++k) {
    std::string w, pre;
    if (unpack(d, d.letters2[k], w) == 6 && d.prefix2[k]) {
      unpack(d, d.prefix2[k], pre);
      w = pre + w;
    }
    w.push_back(static_cast<char>(d.tail2[k] & 0xFF));
    w.push_back(static_cast<char>(d.tail2[k] >> 8));
    add(w, {static_cast<uint8_t>(255 - k / 128), static_cast<uint8_t>(255 - k % 128)});
  }
  // Grouping by first byte and then a stable sort by length puts longer words first, with equal
  // lengths in map order.
  for (auto& [w, c] : seen) l.words[static_cast<uint8_t>(w[0])].emplace_back(w, c);
  for (auto& list : l.words)
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return l;
}

// Built once per set of tables.
const WordList& words_of(const DictionaryTables& d) {
  static const DictionaryTables* cached_for = nullptr;
  static std::unique_ptr<WordList> cached;
  if (cached_for != &d || !cached) {
    cached = std::make_unique<WordList>(list_words(d));
    cached_for = &d;
  }
  return *cached;
}

bool is_letter(uint8_t b) { return char_class_bits[b] & 1; }
bool is_upper(uint8_t b) { return char_class_bits[b] & 0x40; }
bool is_lower(uint8_t b) { return char_class_bits[b] & 0x20; }

// A short word of these lower-case letters, or -1.
int short_code(const uint8_t* p, size_t n) {
  // Entries hold the length in the top byte and the letters from the lowest byte up; the first
  // matching code wins.
  if (n == 0 || n > 3) return -1;
  for (int code = 0; code < 128; ++code) {
    const uint32_t w = short_word_table[code];
    if (w == 0 || (w >> 24) != n) continue;
    bool same = true;
    for (size_t k = 0; k < n; ++k) same &= static_cast<uint8_t>(w >> (8 * k)) == p[k];
    if (same) return code;
  }
  return -1;
}

// A dotted-decimal address at p (each number 0..255 without leading zeros)
// with at least one byte after it; returns its length, 0 if none.
size_t address_at(const uint8_t* p, size_t left, uint32_t& v) {
  size_t k = 0;
  v = 0;
  for (int part = 0; part < 4; ++part) {
    if (part) {
      if (k >= left || p[k] != '.') return 0;
      ++k;
    }
    size_t digits = 0;
    uint32_t x = 0;
    while (k < left && is_digit(p[k]) && digits < 4) {
      x = x * 10 + (p[k] - '0');
      ++k;
      ++digits;
    }
    if (digits == 0 || digits > 3 || x > 255 || (digits > 1 && p[k - digits] == '0')) return 0;
    v = (v << 8) | x;
  }
  if (k < left && is_digit(p[k])) return 0;
  return k < left ? k : 0;
}

}  // namespace

TextBytes encode_words(const TextBytes& text, const WordOptions& options) {
  TextBytes s = text;
  s.push_back(' ');
  const size_t n = s.size();
  TextBytes out;
  static const WordList no_words;
  const WordList& dict = options.dictionary ? words_of(*options.dictionary) : no_words;
  uint32_t history[20];
  for (uint32_t k = 0; k < 20; ++k) history[k] = k;
  size_t i = 0;
  // After the token's first byte c: the run the decoder copies.
  const auto copy_run = [&](uint8_t c, uint8_t flip) {
    // When c is a run-copy byte, the following bytes are copied up to and including the first
    // non-run-copy byte, with letters among them XORed with flip.
    if (!run_copy_chars[c]) return;
    while (i < n) {
      const uint8_t b = s[i++];
      const bool sep = !run_copy_chars[b];
      out.push_back((!sep && is_letter(b)) ? static_cast<uint8_t>(b ^ flip) : b);
      if (sep) break;
    }
  };
  while (i < n) {
    const uint8_t a = s[i];
    uint32_t v;
    if (options.addresses) {
      if (const size_t k = address_at(s.data() + i, n - i, v)) {
        const uint32_t* at = std::find(history, history + 20, v);
        out.push_back(127);
        if (at != history + 20) {
          const uint32_t idx = static_cast<uint32_t>(at - history);
          out.push_back(static_cast<uint8_t>('b' + idx));
          std::rotate(history, history + idx, history + idx + 1);
        } else {
          out.push_back('a');
          out.push_back(static_cast<uint8_t>((v >> 24) - 1));
          out.push_back(static_cast<uint8_t>(v >> 16));
          out.push_back(static_cast<uint8_t>(v >> 8));
          out.push_back(static_cast<uint8_t>(v));
          std::copy_backward(history, history + 19, history + 20);
          history[0] = v;
        }
        i += k;
        const uint8_t c = s[i++];
        out.push_back(c);
        copy_run(c, 0);
        continue;
      }
    }
    bool done = false;
    for (const auto& [w, code] : dict.words[a]) {
      // A one-byte code must not be followed by a byte that would make it a
      // two-byte code.
      if (code.size() == 1 && w.size() < n - i && s[i + w.size()] >= 128) continue;
      // The strict size test leaves at least one byte after the word, and that byte is then copied
      // with its run.
      if (w.size() < n - i && std::equal(w.begin(), w.end(), s.begin() + i, [](char x, uint8_t y) {
            return static_cast<uint8_t>(x) == y;
          })) {
        out.insert(out.end(), code.begin(), code.end());
        i += w.size();
        const uint8_t c = s[i++];
        out.push_back(c);
        copy_run(c, 0);
        done = true;
        break;
      }
    }
    if (done) continue;
    size_t wl = 0;
    while (i + wl < n && is_letter(s[i + wl])) ++wl;
    uint8_t lower[3];
    for (size_t k = 0; k < wl && k < 3; ++k) lower[k] = s[i + k] | 0x20;
    bool rest_lower = true;
    for (size_t k = 1; k < wl; ++k) rest_lower &= is_lower(s[i + k]);
    // A lower-case word of up to three letters becomes its short code alone; with capitals on, a
    // capitalised one becomes 127, 32 and the code of its lower-case form.
    const int plain = is_lower(a) && rest_lower ? short_code(s.data() + i, wl) : -1;
    const int capital = options.capitals && is_upper(a) && rest_lower ? short_code(lower, wl) : -1;
    if (plain >= 0 || capital >= 0) {
      if (capital >= 0) {
        out.push_back(127);
        out.push_back(32);
      }
      out.push_back(static_cast<uint8_t>(plain >= 0 ? plain : capital));
      i += wl;
      const uint8_t c = s[i++];
      out.push_back(c);
      copy_run(c, 0);
      continue;
    }
    const bool next_letter = i + 1 < n && is_letter(s[i + 1]);
    // A capital letter with no letter after it, whose lower case has a short word entry, skips the
    // one-capital form and is written literally below.
    const bool clash = [&] {
      const uint8_t l = a | 0x20;
      return short_word_table[l & 0x7F] != 0 && !next_letter;
    }();
    if (options.capitals && is_upper(a) && next_letter && is_upper(s[i + 1])) {
      // All capitals: every letter up to the next separator flips.
      out.insert(out.end(), {127, 32, 127, 32, static_cast<uint8_t>(a | 0x20)});
      ++i;
      copy_run(a, 0x20);
      continue;
    }
    if (options.capitals && is_upper(a) && !clash) {
      // One capital: 127, 32 and the first letter in lower case, with the rest copied unchanged.
      out.insert(out.end(), {127, 32, static_cast<uint8_t>(a | 0x20)});
      ++i;
      copy_run(a, 0);
      continue;
    }
    // A byte with a short word needs the escape unless a letter follows it
    // as it is; after a separator the next token may start with an escape.
    const bool needs_escape =
        a == 127 || a >= 128 || (short_word_table[a] != 0 && (!next_letter || !run_copy_chars[a]));
    // Every byte from 127 up takes the escape, since 127 starts markers and bytes of 128 and up
    // start dictionary codes in this output.
    if (needs_escape) out.push_back(127);
    out.push_back(a);
    ++i;
    copy_run(a, 0);
  }
  if (options.permute) {
    uint8_t inverse[256];
    // Each output byte x is replaced by the b that letter_permutation maps to x.
    for (int b = 0; b < 256; ++b) inverse[letter_permutation[b]] = static_cast<uint8_t>(b);
    for (uint8_t& b : out) b = inverse[b];
  }
  return out;
}

ChainEncoding encode_text_chain(const TextBytes& text, uint8_t flags, const WordOptions& words,
                                const TextBytes& line_break_header, uint8_t copy_escape) {
  ChainEncoding e;
  TextBytes t = text;
  // The transforms run in this order whatever the bit values: line endings, prefix copies (0x20),
  // line breaks, closing tags, words, numbers.
  if (flags & 0x01) t = encode_line_endings(t);
  if (flags & 0x20) t = encode_prefix_copies(t, copy_escape);
  if (flags & 0x02) {
    LineBreakEncoding lb = encode_line_breaks(t, line_break_header);
    t = std::move(lb.text);
    e.line_break_data = std::move(lb.side);
  }
  if (flags & 0x04) t = encode_closing_tags(t);
  if (flags & 0x08) t = encode_words(t, words);
  if (flags & 0x10) {
    NumberEncoding n = encode_numbers(t);
    t = std::move(n.text);
    e.number_data = std::move(n.side);
  }
  e.data = std::move(t);
  return e;
}

const DictionaryTables& test_dictionary() {
  static const std::unique_ptr<DictionaryTables> tables = [] {
    auto d = std::make_unique<DictionaryTables>();
    *d = {};
    // Letter code 0 ends a word; codes 1..26 are a..z, the rest spare.
    for (int k = 0; k < 32; ++k)
      d->alphabet[k] = static_cast<uint8_t>(k >= 1 && k <= 26 ? 'a' + k - 1 : '#');
    const auto pack = [](const char* letters) {
      // First letter lowest field, the last letter in bits 25-29.
      const size_t n = std::char_traits<char>::length(letters);
      uint32_t w = 0;
      for (size_t k = 0; k < n; ++k)
        w |= static_cast<uint32_t>(letters[k] - 'a' + 1) << (25 - 5 * (n - 1 - k));
      return w;
    };
    const auto tail = [](char a, char b) {
      return static_cast<uint16_t>(static_cast<uint8_t>(a) | (static_cast<uint8_t>(b) << 8));
    };
    // Every entry holds a word; most are filler of unlikely letters.
    for (int k = 0; k < 128; ++k) {
      d->letters1[k] = pack("qzj");
      // The filler is "qzjq" plus a letter, so at most 26 distinct words; list_words keeps the
      // first code of each.
      d->tail1[k] = tail('q', static_cast<char>('a' + k % 26));
    }
    for (int k = 0; k < 16384; ++k) {
      d->letters2[k] = pack("zqj");
      d->tail2[k] = tail(static_cast<char>('a' + k % 26), static_cast<char>('a' + (k / 26) % 26));
    }
    const struct {
      int code;
      const char* letters;
      char t0, t1;
    } ones[] = {{0, "th", 'e', ' '},
                {1, "archi", 'v', 'e'},
                {2, "bloc", 'k', 's'},
                {3, "decod", 'e', 'r'},
                {127, "w", 'o', 'r'}};
    for (const auto& o : ones) {
      d->letters1[o.code] = pack(o.letters);
      d->tail1[o.code] = tail(o.t0, o.t1);
    }
    const struct {
      int index;
      const char* prefix;
      const char* letters;
      char t0, t1;
    } twos[] = {{0, "", "hist", 'o', 'r'},
                {1, "", "compre", 's', 's'},        // six letters, no prefix: 8 bytes
                {2, "transf", "ormati", 'o', 'n'},  // the longest form: 14 bytes
                {130, "un", "packer", 's', ' '},
                {16383, "", "stre", 'a', 'm'}};
    for (const auto& t : twos) {
      d->letters2[t.index] = pack(t.letters);
      // An empty prefix is stored as 0, which list_words takes as no prefix; entry 130 reads
      // "unpackers " with code 254, 253.
      d->prefix2[t.index] = *t.prefix ? pack(t.prefix) : 0;
      d->tail2[t.index] = tail(t.t0, t.t1);
    }
    return d;
  }();
  return *tables;
}

}  // namespace px::test
