// Constant tables of the word stage, shared with the closing-tag stage and
// the tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace px {

namespace text_detail {

constexpr std::array<uint8_t, 256> make_char_class_bits() {
  std::array<uint8_t, 256> t{};
  for (size_t b = 'a'; b <= 'z'; ++b) t[b] = 0x21;
  for (size_t b = 'A'; b <= 'Z'; ++b) t[b] = 0x41;
  for (size_t b = '0'; b <= '9'; ++b) t[b] = 0x04;
  t[0x09] = t[0x0A] = t[0x0D] = t[0x20] = 0x08;
  t[0x21] = t[0x2C] = t[0x2E] = t[0x3F] = 0x10;
  for (size_t b = 0x22; b <= 0x2B; ++b) t[b] = 0x80;
  t[0x2D] = t[0x2F] = t[0x40] = t[0x5F] = 0x80;
  for (size_t b = 0x3A; b <= 0x3E; ++b) t[b] = 0x80;
  for (size_t b = 0x5B; b <= 0x5D; ++b) t[b] = 0x80;
  for (size_t b = 0x7B; b <= 0x7D; ++b) t[b] = 0x80;
  return t;
}

constexpr std::array<uint8_t, 256> make_run_copy_chars() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 1;
  const size_t separators[] = {0x09, 0x0A, 0x0D, 0x20, 0x21, 0x22, 0x26, 0x27, 0x28, 0x2D, 0x2E,
                               0x2F, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x5B, 0x5C, 0x5F, 0x7B, 0x7C};
  for (size_t b : separators) t[b] = 0;
  return t;
}

struct ShortWord {
  uint8_t code;
  const char* word;
};

constexpr ShortWord short_words[] = {
    {0x00, "not"}, {0x01, "and"}, {0x02, "but"}, {0x03, "are"}, {0x04, "was"}, {0x05, "for"},
    {0x06, "has"}, {0x07, "had"}, {0x08, "did"}, {0x0B, "can"}, {0x0C, "may"}, {0x0D, "she"},
    {0x0E, "you"}, {0x0F, "who"}, {0x10, "its"}, {0x11, "her"}, {0x12, "his"}, {0x13, "him"},
    {0x14, "all"}, {0x15, "any"}, {0x16, "one"}, {0x17, "two"}, {0x18, "out"}, {0x19, "now"},
    {0x1A, "why"}, {0x1B, "the"}, {0x1C, "ref"}, {0x1D, "amp"}, {0x1E, "www"}, {0x1F, "htm"},
    {0x21, "new"}, {0x24, "old"}, {0x25, "use"}, {0x29, "see"}, {0x3F, "own"}, {0x40, "set"},
    {0x41, "an"},  {0x42, "or"},  {0x43, "if"},  {0x44, "as"},  {0x45, "is"},  {0x46, "be"},
    {0x47, "of"},  {0x48, "in"},  {0x49, "on"},  {0x4A, "to"},  {0x4B, "at"},  {0x4C, "by"},
    {0x4D, "do"},  {0x4E, "he"},  {0x4F, "me"},  {0x50, "it"},  {0x51, "we"},  {0x52, "us"},
    {0x53, "so"},  {0x54, "no"},  {0x55, "my"},  {0x56, "up"},  {0x57, "lt"},  {0x58, "gt"},
    {0x59, "id"},  {0x5A, "td"},  {0x5E, "due"}, {0x60, "off"}, {0x76, "sup"}, {0x77, "saw"},
    {0x78, "tr"},  {0x7A, "br"},  {0x7E, "day"},
};

// Letters in the low bytes (first letter lowest), the length in the top byte.
constexpr std::array<uint32_t, 128> make_short_word_table() {
  std::array<uint32_t, 128> t{};
  for (const ShortWord& s : short_words) {
    uint32_t v = 0, n = 0;
    for (; s.word[n]; ++n) v |= static_cast<uint32_t>(static_cast<uint8_t>(s.word[n])) << (8 * n);
    t[s.code] = v | (n << 24);
  }
  return t;
}

constexpr std::array<uint8_t, 256> make_letter_permutation() {
  std::array<uint8_t, 256> t{};
  for (size_t b = 0; b < 256; ++b) t[b] = static_cast<uint8_t>(b);
  const uint8_t pairs[][2] = {{0x0A, 0x22}, {0x20, 0x27}, {0x21, 0x26}, {0x22, 0x0A},
                              {0x26, 0x20}, {0x27, 0x2C}, {0x2C, 0x2E}, {0x2D, 0x3A},
                              {0x2E, 0x2F}, {0x2F, 0x2D}, {0x3A, 0x21}};
  for (const auto& p : pairs) t[p[0]] = p[1];
  const char* letters = "skznmpvdxcjlrghftbwiyqeauo";  // images of a..z
  for (int i = 0; i < 26; ++i) t[static_cast<size_t>('a' + i)] = static_cast<uint8_t>(letters[i]);
  return t;
}

}  // namespace text_detail

// Per byte: 0x01 letter, 0x20 lower case, 0x40 upper case, 0x04 digit,
// 0x08 white space, 0x10 sentence punctuation, 0x80 other punctuation.
inline constexpr std::array<uint8_t, 256> char_class_bits = text_detail::make_char_class_bits();

// 0 for the 22 separators that end a copied run, 1 for every other byte.
inline constexpr std::array<uint8_t, 256> run_copy_chars = text_detail::make_run_copy_chars();

// Short words of 1 to 3 letters for the codes below 128 (0: none).
inline constexpr std::array<uint32_t, 128> short_word_table = text_detail::make_short_word_table();

// Applied to the word stage's input in blocks not decoded by the
// context-mixing codec.
inline constexpr std::array<uint8_t, 256> letter_permutation =
    text_detail::make_letter_permutation();

}  // namespace px
