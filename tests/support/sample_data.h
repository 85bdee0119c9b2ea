// Generated stand-ins for real data, for the tests that check compression
// ratios: the same bytes on every machine and in every build, so that a
// ratio measured once holds everywhere and a threshold can be tight enough to
// catch a model that learns less than it did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_rng.h"

namespace px::test {

namespace sample_detail {

// Rank 0..n-1, small ranks far more often (roughly Zipf-like).
inline uint32_t skewed(Rng& rng, uint32_t n) {
  const uint64_t a = rng() % n, b = rng() % n;
  return static_cast<uint32_t>(a * b / n);
}

// A fixed vocabulary of pronounceable words, the same for every seed.
inline const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    static const char* const syllables[] = {"ka",  "lo", "ri", "ten", "mar", "su", "ve", "an",
                                            "dor", "pi", "el", "sto", "na",  "qu", "is", "ber"};
    std::vector<std::string> w;
    Rng rng(42);
    for (int i = 0; i < 600; ++i) {
      std::string s;
      for (uint32_t k = 1 + rng() % 3 + (i > 40 ? 1u : 0u); k > 0; --k) s += syllables[rng() % 16];
      w.push_back(s);
    }
    return w;
  }();
  return words;
}

}  // namespace sample_detail

// English-like prose: words of a fixed vocabulary with skewed frequencies,
// sentences with capitals and punctuation, lines and paragraphs.
inline std::vector<uint8_t> generated_text(size_t n, uint64_t seed = 1) {
  using namespace sample_detail;
  const auto& words = vocabulary();
  Rng rng(seed);
  std::string out;
  out.reserve(n + 64);
  size_t line = 0;
  while (out.size() < n) {
    const uint32_t sentence = 4 + rng() % 14;
    for (uint32_t i = 0; i < sentence; ++i) {
      std::string w = words[skewed(rng, static_cast<uint32_t>(words.size()))];
      if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
      if (line + w.size() > 72) {
        out += '\n';
        line = 0;
      } else if (i > 0 || line > 0) {
        out += ' ';
        ++line;
      }
      out += w;
      line += w.size();
      if (i + 1 < sentence && rng() % 9 == 0) out += ',';
    }
    out += rng() % 7 == 0 ? "?" : ".";
    if (rng() % 6 == 0) {
      out += "\n\n";
      line = 0;
    }
  }
  out.resize(n);
  return std::vector<uint8_t>(out.begin(), out.end());
}

// C-like source: functions of indented statements over identifiers from the
// vocabulary, numbers, calls and comments.
inline std::vector<uint8_t> generated_source(size_t n, uint64_t seed = 2) {
  using namespace sample_detail;
  const auto& words = vocabulary();
  static const char* const types[] = {"int", "uint32_t", "size_t", "const char*", "bool", "double"};
  static const char* const ops[] = {" + ", " - ", " * ", " << ", " & ", " == ", " < "};
  Rng rng(seed);
  auto ident = [&] {
    std::string s = words[skewed(rng, 120)];
    if (rng() % 3 == 0) s += "_" + words[skewed(rng, 120)];
    return s;
  };
  std::string out;
  while (out.size() < n) {
    out += "// " + ident() + " " + ident() + " " + ident() + "\n";
    out += std::string("static ") + types[rng() % 6] + " " + ident() + "(" + types[rng() % 6] +
           " " + ident() + ") {\n";
    for (uint32_t k = 2 + rng() % 10; k > 0; --k) {
      const std::string indent(2 + 2 * (rng() % 3), ' ');
      switch (rng() % 4) {
        case 0:
          out += indent + types[rng() % 6] + " " + ident() + " = " + ident() + ops[rng() % 7] +
                 std::to_string(rng() % 256) + ";\n";
          break;
        case 1:
          out +=
              indent + "if (" + ident() + ops[rng() % 7] + ident() + ") return " + ident() + ";\n";
          break;
        case 2:
          out += indent + ident() + "(" + ident() + ", " + std::to_string(rng() % 10) + ");\n";
          break;
        default:
          out += indent + "for (int i = 0; i < " + ident() + "; ++i) " + ident() + "[i] = 0;\n";
      }
    }
    out += "}\n\n";
  }
  out.resize(n);
  return std::vector<uint8_t>(out.begin(), out.end());
}

// Machine-code-like binary: a code section of instructions of varying length
// (opcodes from a skewed set, register bytes, small immediates, calls with
// relative 32-bit targets into a few dozen functions), then a table of
// little-endian integers and a string table.
inline std::vector<uint8_t> generated_binary(size_t n, uint64_t seed = 3) {
  using namespace sample_detail;
  static const uint8_t opcodes[] = {0x8B, 0x89, 0x48, 0x83, 0xE8, 0x85, 0x74, 0x75, 0x0F, 0xC3,
                                    0x31, 0x50, 0x58, 0x8D, 0xFF, 0x39, 0x01, 0x29, 0xEB, 0x90};
  Rng rng(seed);
  std::vector<uint8_t> out;
  out.reserve(n + 16);
  const size_t code_end = n * 3 / 4, table_end = n * 7 / 8;
  std::vector<uint32_t> functions;
  for (int i = 0; i < 40; ++i) functions.push_back(rng() % static_cast<uint32_t>(code_end + 1));
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  while (out.size() < code_end) {
    const uint8_t op = opcodes[skewed(rng, sizeof opcodes)];
    out.push_back(op);
    if (op == 0xE8) {
      const uint32_t target = functions[skewed(rng, 40)];
      put32(target - static_cast<uint32_t>(out.size() + 4));
    } else if (op == 0xC3 || op == 0x90 || op == 0x50 || op == 0x58) {
    } else {
      out.push_back(static_cast<uint8_t>(0xC0 | (skewed(rng, 8) << 3) | skewed(rng, 8)));
      if (rng() % 3 == 0) out.push_back(static_cast<uint8_t>(skewed(rng, 64) * 4));
    }
  }
  while (out.size() < table_end) put32(0x08040000u + 16u * skewed(rng, 4096));
  const auto& words = vocabulary();
  while (out.size() < n) {
    const std::string& w = words[rng() % words.size()];
    out.insert(out.end(), w.begin(), w.end());
    out.push_back(0);
  }
  out.resize(n);
  return out;
}

}  // namespace px::test
