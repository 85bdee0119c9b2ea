// Writes the seed inputs that need real compressed payloads in layouts the
// archive tool does not write: the codec targets' inputs, and an archive
// whose LZ block carries every post-decode filter flag.
// The payloads come from the test-side encoders, which run the codecs' own
// model code, so every seed decodes; the fuzzer mutates from there.
//
//   make_seeds DIR   -> DIR/cm/*, DIR/lz/*, DIR/bwt/*, DIR/archive/*, DIR/filters/*,
//                       DIR/text/*, DIR/audio/*
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "codecs/cm/cm_model.h"
#include "codecs/lz/lz_model.h"
#include "fuzz/cm_params.h"
#include "modelling/counter_tables.h"
#include "modelling/stretch_squash.h"
#include "tests/support/archive_writer.h"
#include "tests/support/bwt_encoder.h"
#include "tests/support/cm_encoder.h"
#include "tests/support/filter_encoders.h"
#include "tests/support/lz_encoder.h"
#include "tests/support/text_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

void write_file(const std::string& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

Bytes text_sample() {
  const std::string s =
      "The unpacker reads the whole archive, walks its records and decodes each block.\n"
      "Blocks refer back to earlier blocks, so the history keeps them all; the\n"
      "history is never recycled. 0123456789 0x1F 3.14159 <tag>value</tag>\r\n"
      "The unpacker reads the whole archive, walks its records and decodes each block.\n";
  return Bytes(s.begin(), s.end());
}

Bytes pattern_sample(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i % 7) * 31 + (i / 97));
  return b;
}

Bytes code_sample() {
  // Call instructions with relative targets, as an executable holds them.
  Bytes b;
  for (uint32_t i = 0; i < 96; ++i) {
    b.push_back(0x55);
    b.push_back(0xE8);
    const uint32_t rel = 0x1000u - i * 5u;
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(rel >> (8 * k)));
    b.push_back(0xC3);
  }
  return b;
}

void put_u16(Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// CM target input: params, then blocks of (size, payload length, payload).
Bytes cm_seed(uint8_t hash_sel, uint8_t match_sel, uint8_t history_sel, uint8_t mode,
              const std::vector<Bytes>& blocks) {
  auto model = px::test::make_cm_model(px::fuzz::cm_hash_bits[hash_sel & 7],
                                       px::fuzz::cm_match_bits[match_sel & 7],
                                       px::fuzz::cm_history_sizes[history_sel & 7]);
  Bytes out = {hash_sel, match_sel, history_sel, mode};
  for (size_t i = 0; i < blocks.size(); ++i) {
    if ((mode >> (2 + i)) & 1u) model->reset_apm();
    const Bytes payload = px::test::encode_cm_block(*model, blocks[i]);
    put_u16(out, blocks[i].size());
    put_u16(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

// Encodes consecutive LZ blocks after `prefix` with a fresh model; the
// payloads, in order.
std::vector<Bytes> lz_payloads(const Bytes& prefix, const std::vector<Bytes>& blocks) {
  size_t total = prefix.size();
  for (const Bytes& b : blocks) total += b.size();
  Bytes history(64 + total, 0);
  std::copy(prefix.begin(), prefix.end(), history.begin() + 64);
  auto model = std::make_unique<px::LzModel>();
  model->init();
  px::test::LzGreedyParser parser(history.data() + 64);
  std::vector<Bytes> payloads;
  size_t at = 64 + prefix.size();
  for (const Bytes& b : blocks) {
    std::copy(b.begin(), b.end(), history.begin() + static_cast<ptrdiff_t>(at));
    auto p = px::test::encode_lz_block(*model, parser, history.data() + at,
                                       static_cast<uint32_t>(b.size()), history.data() + 64);
    if (!p) {
      std::fprintf(stderr, "make_seeds: the LZ encoder declined a block\n");
      std::exit(1);
    }
    payloads.push_back(*p);
    at += b.size();
  }
  return payloads;
}

Bytes lz_raw_seed(uint8_t blocks_field, const Bytes& prefix, const std::vector<Bytes>& blocks) {
  Bytes out = {static_cast<uint8_t>(blocks_field << 1)};
  put_u16(out, prefix.size());
  out.insert(out.end(), prefix.begin(), prefix.end());
  const std::vector<Bytes> payloads = lz_payloads(prefix, blocks);
  for (size_t i = 0; i < blocks.size(); ++i) {
    put_u16(out, blocks[i].size());
    put_u16(out, payloads[i].size());
    out.insert(out.end(), payloads[i].begin(), payloads[i].end());
  }
  return out;
}

Bytes lz_round_trip_seed(uint8_t blocks_field, const Bytes& prefix,
                         const std::vector<Bytes>& blocks) {
  Bytes out = {static_cast<uint8_t>(1u | (uint32_t{blocks_field} << 1))};
  put_u16(out, prefix.size());
  out.insert(out.end(), prefix.begin(), prefix.end());
  for (const Bytes& b : blocks) {
    put_u16(out, b.size());
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// BWT target input, round-trip mode: flags, prefix, plain bytes.
Bytes bwt_round_trip_seed(uint8_t flags, const Bytes& prefix, const Bytes& plain) {
  Bytes out = {static_cast<uint8_t>(flags | 1u)};
  put_u16(out, prefix.size());
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), plain.begin(), plain.end());
  return out;
}

// BWT target input, raw mode: an encoded block in the target's layout.
Bytes bwt_raw_seed(uint8_t flags, const Bytes& prefix, const Bytes& plain) {
  Bytes history = prefix;
  history.insert(history.end(), plain.begin(), plain.end());
  px::test::BwtBlockOptions o;
  o.entropy = (flags & 0x02u) != 0;
  o.coded_matches = (flags & 0x04u) != 0;
  o.history_matches = (flags & 0x08u) != 0;
  o.mixed = true;
  const auto e = px::test::encode_bwt_block(history, prefix.size(), plain.size(), o);
  Bytes out = {static_cast<uint8_t>(flags & 0x0Eu)};
  put_u16(out, prefix.size());
  out.insert(out.end(), prefix.begin(), prefix.end());
  put_u16(out, e.index);
  put_u16(out, 64);
  put_u16(out, 64);
  put_u16(out, e.payload.size());
  out.insert(out.end(), e.payload.begin(), e.payload.end());
  out.push_back(static_cast<uint8_t>(e.coded_match_data.size()));
  out.insert(out.end(), e.coded_match_data.begin(), e.coded_match_data.end());
  out.push_back(static_cast<uint8_t>(e.history_match_data.size()));
  out.insert(out.end(), e.history_match_data.begin(), e.history_match_data.end());
  return out;
}

px::test::BlockFields block_fields(uint8_t codec, const Bytes& payload, uint32_t unpacked) {
  px::test::BlockFields s;
  s.codec = codec;
  s.payload = payload;
  s.has_size = 1;
  s.unpacked_size = unpacked;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  for (const char* target : {"archive", "cm", "lz", "bwt", "filters", "text", "audio"})
    std::filesystem::create_directories(dir + "/" + target);

  const Bytes text = text_sample();
  const Bytes pattern = pattern_sample(1500);
  const Bytes code = code_sample();

  // Context-mixing target.
  write_file(dir + "/cm/text", cm_seed(0, 0, 6, 0x00, {text}));
  write_file(dir + "/cm/two_blocks_reset", cm_seed(1, 2, 7, 0x09, {text, pattern}));
  write_file(dir + "/cm/wrapping_history", cm_seed(0, 1, 4, 0x42, {pattern, text, code}));
  write_file(dir + "/cm/tiny_history", cm_seed(0, 3, 2, 0x43, {code, text, pattern, text}));
  write_file(dir + "/cm/tiny_tables", cm_seed(7, 7, 5, 0x41, {text, pattern}));

  // LZ target.
  const Bytes prefix(text.begin(), text.begin() + 100);
  write_file(dir + "/lz/raw_text", lz_raw_seed(0, {}, {text}));
  write_file(dir + "/lz/raw_prefix_blocks", lz_raw_seed(2, prefix, {text, pattern, text}));
  write_file(dir + "/lz/raw_code", lz_raw_seed(1, {}, {code, code}));
  write_file(dir + "/lz/round_trip", lz_round_trip_seed(3, prefix, {text, pattern, code, text}));

  // Audio target (fuzz/audio_fuzzer.cpp). Round-trip seeds are PCM with the
  // per-frame choices in front; raw seeds are small hand-made blocks.
  {
    auto round_trip = [&](uint8_t format, uint8_t prefix, uint16_t switches, uint32_t width,
                          uint32_t channels, uint32_t frames) {
      Bytes b = {1,
                 format,
                 prefix,
                 0,
                 static_cast<uint8_t>(switches),
                 static_cast<uint8_t>(switches >> 8)};
      for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c) {
          const int32_t v = static_cast<int32_t>(((i * (7 + c)) % 200) * 300) - 30000;
          for (uint32_t k = 0; k < width; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
        }
      return b;
    };
    write_file(dir + "/audio/stereo16_all_on", round_trip(2 + 6 * 2, 0, 0xFFFF, 2, 2, 3000));
    write_file(dir + "/audio/mono24_stages", round_trip(6 * 4, 1, 0xFE00, 3, 1, 2000));
    write_file(dir + "/audio/difference8", round_trip(1 + 4, 6, 0x7E01, 1, 2, 5000));
    write_file(dir + "/audio/mono16_be_off", round_trip(6 * 1, 2, 0x0000, 2, 1, 1500));
    // Raw: a mono 8-bit frame of 4 samples from an empty code stream (all
    // codes 0) with every switch off, twice; then a stereo frame with the
    // cross switch on and no samples.
    const Bytes raw = {2 * 1, 4,    0,    0, 5,    0, 0, 0,  0x00, 0x00, 0x00, 0,
                       0,     0x00, 0x03, 0, 0x02, 3, 0, 14, 0xA1, 0xA2, 0xA3};
    write_file(dir + "/audio/raw_frames", raw);
  }

  // BWT target (the raw seeds keep their side data under 256 bytes).
  Bytes text_twice = text;
  text_twice.insert(text_twice.end(), text.begin(), text.end());
  write_file(dir + "/bwt/raw_column", bwt_raw_seed(0x00, {}, text));
  write_file(dir + "/bwt/raw_segments", bwt_raw_seed(0x02, {}, text));
  write_file(dir + "/bwt/raw_matches", bwt_raw_seed(0x0E, prefix, text_twice));
  write_file(dir + "/bwt/raw_pattern", bwt_raw_seed(0x06, {}, pattern));
  write_file(dir + "/bwt/round_trip_coded", bwt_round_trip_seed(0x0A, {}, text));
  write_file(dir + "/bwt/round_trip_stored", bwt_round_trip_seed(0x0E, {}, pattern));
  write_file(dir + "/bwt/round_trip_mixed", bwt_round_trip_seed(0x7A, prefix, text_twice));
  write_file(dir + "/bwt/round_trip_code", bwt_round_trip_seed(0x12, {}, code));

  // An archive of encoded BWT blocks: distance-coded segments, then one
  // with both match stages reaching back into the first.
  {
    Bytes history = text;
    history.insert(history.end(), text_twice.begin(), text_twice.end());
    const auto first = px::test::encode_bwt_block(history, 0, text.size(), {});
    px::test::BwtBlockOptions o;
    o.coded_matches = o.history_matches = true;
    const auto second = px::test::encode_bwt_block(history, text.size(), text_twice.size(), o);
    px::test::ArchiveWriter w;
    w.signature().method(0);
    w.block(px::test::bwt_block_fields(first, static_cast<uint32_t>(text.size())), false);
    w.block(px::test::bwt_block_fields(second, static_cast<uint32_t>(text_twice.size())), false);
    write_file(dir + "/archive/bwt_blocks", w.bytes());
  }

  // Archives: make_archive writes those with plain CM and LZ blocks; this
  // one has every post-decode filter flag, which the tool does not write.
  {
    // An LZ block with every post-decode filter flag and some side data, so
    // the filters are reached as soon as they exist.
    const std::vector<Bytes> p = lz_payloads({}, {code});
    px::test::BlockFields s = block_fields(1, p[0], static_cast<uint32_t>(code.size()));
    s.has_word_runs = 1;
    s.word_run_data = {0x12, 0x34, 0x56, 0x78};
    s.has_delta = 1;
    s.delta_data = {0x80, 0x00, 0x00, 0x01};
    s.has_text_transform = 1;
    s.text_flags = 0x12;
    s.line_break_data = {0x01, 0x02, 0x03};
    s.number_data = {0x04, 0x05};
    s.has_x86_filter = 1;
    s.x86_data = {0x00, 0x10, 0x00, 0x00};
    px::test::ArchiveWriter w;
    w.signature().method(0);
    w.block(s, false);
    write_file(dir + "/archive/lz_filters", w.bytes());
  }

  // Filters target: byte 0 the filter and mode, the side data's length and
  // bytes, the capacity (16 = the block's length), then the block. The
  // packed seeds come from the test-side packers, so they decode.
  {
    auto filter_seed = [](uint8_t mode, const Bytes& side, uint32_t cap16, const Bytes& block) {
      Bytes out = {mode};
      put_u16(out, side.size());
      out.insert(out.end(), side.begin(), side.end());
      put_u16(out, cap16);
      out.push_back(0);
      out.insert(out.end(), block.begin(), block.end());
      return out;
    };
    Bytes runs = pattern;
    runs.insert(runs.end(), 400, 0);
    runs.insert(runs.end(), code.begin(), code.end());
    const px::test::WordRunPacked w = px::test::encode_word_runs(runs);
    write_file(dir + "/filters/word_runs", filter_seed(0, w.side, 64, w.block));
    const px::test::DeltaPacked d = px::test::encode_delta(pattern, {{255, 300, 7}, {600, 40, 1}});
    write_file(dir + "/filters/delta", filter_seed(1, d.side, 16, d.block));
    px::test::X86Policy policy{[](uint32_t allowed) { return (allowed & 4u) ? 2u : 0u; },
                               [](uint32_t) { return 0u; }};
    auto x = px::test::encode_x86(code, policy);
    if (x) write_file(dir + "/filters/x86", filter_seed(2, x->side, 16, x->block));
    write_file(dir + "/filters/round_trip_x86", filter_seed(6, text, 16, code));
    write_file(dir + "/filters/round_trip_delta", filter_seed(5, text, 16, pattern));
    write_file(dir + "/filters/round_trip_word_runs", filter_seed(4, {}, 16, runs));
  }

  // Text chain target (text_fuzzer.cpp): raw seeds with valid side streams
  // from the forward transforms, and round-trip seeds.
  for (const uint8_t flags : {uint8_t{0x3F}, uint8_t{0x12}, uint8_t{0x0C}, uint8_t{0x21}}) {
    for (const uint8_t mode : {uint8_t{0}, uint8_t{1}, uint8_t{3}}) {
      px::test::WordOptions words;
      words.permute = mode & 1;
      words.dictionary = (mode & 2) ? &px::test::test_dictionary() : nullptr;
      const px::test::ChainEncoding e = px::test::encode_text_chain(text, flags, words);
      Bytes raw = {flags, mode, 64, 0};
      put_u16(raw, e.number_data.size());
      raw.insert(raw.end(), e.number_data.begin(), e.number_data.end());
      put_u16(raw, e.line_break_data.size());
      raw.insert(raw.end(), e.line_break_data.begin(), e.line_break_data.end());
      raw.insert(raw.end(), e.data.begin(), e.data.end());
      const std::string name = std::to_string(flags) + "_" + std::to_string(mode);
      write_file(dir + "/text/raw_" + name, raw);
      Bytes trip = {flags, static_cast<uint8_t>(mode | 4), 0, 0};
      trip.insert(trip.end(), text.begin(), text.end());
      write_file(dir + "/text/round_trip_" + name, trip);
    }
  }
  // An archive whose LZ block runs the whole text chain with valid side
  // data (permuted: not a CM block; no dictionary words).
  {
    px::test::WordOptions words;
    words.permute = true;
    const px::test::ChainEncoding e = px::test::encode_text_chain(text, 0x3F, words);
    const std::vector<Bytes> p = lz_payloads({}, {e.data});
    px::test::BlockFields s = block_fields(1, p[0], static_cast<uint32_t>(e.data.size()));
    s.has_text_transform = 1;
    s.text_flags = 0x3F;
    s.number_data = e.number_data;
    s.line_break_data = e.line_break_data;
    px::test::ArchiveWriter w;
    w.signature().method(0);
    w.block(s, false);
    write_file(dir + "/archive/lz_text_chain", w.bytes());
  }
  return 0;
}
