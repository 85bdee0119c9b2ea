// Test-only tool: writes an archive from a list of items, for trying the
// program by hand and for scripted checks. Never installed.
//
//   make_archive OUT ITEM...
//
// Items, written in order after the signature records:
//   method=B0[,B1,B2,B3...]   method record with these parameter bytes
//   block=CODEC:FILE[:UNPACKED[:AUDIO_RESET]]
//                             block record whose payload is FILE's bytes,
//                             no filter flags; CODEC 0 (BWT) outside method 7
//                             gets BWT fields with no stages
//   cm=FILE[:CODEC[:STATED]]  CM block of FILE's bytes, encoded with the
//                             model of the last method record (method 7);
//                             CODEC 0 (default), 1 (refinement reset first)
//                             or 3; one model runs through all such blocks
//                             up to the next method record; STATED, when
//                             given, is written as the unpacked size in
//                             place of the true one (a damaged size field)
//   lz=FILE[:BLOCK_SIZE]      LZ blocks of FILE's bytes (codec 1, a method
//                             other than 7), BLOCK_SIZE bytes each (default
//                             one block); one model runs through all lz
//                             items and their matches reach back into the
//                             bytes of earlier lz and cm items (the tool does
//                             not know what other blocks decode to, so lz
//                             items should not follow them)
//   record=TYPE:HEX           record of another type with these bytes
//   raw=HEX                   bytes as they are
//   --no-signature            (first item only) omit the signature records
// Numbers are decimal or 0x-prefixed hex.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <iterator>
#include <string>
#include <vector>

#include <filesystem>

#include "codecs/cm/cm_model.h"
#include "codecs/lz/lz_model.h"
#include "modelling/counter_tables.h"
#include "modelling/stretch_squash.h"
#include "modelling/byte_reader.h"
#include "pipeline/record_stream.h"
#include "tests/support/archive_writer.h"
#include "tests/support/cm_encoder.h"
#include "tests/support/lz_encoder.h"

namespace {

using px::test::ArchiveWriter;
using px::test::BlockFields;
using px::test::Bytes;

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "make_archive: %s\nusage: make_archive OUT ITEM...\n", why.c_str());
  std::exit(2);
}

uint32_t number(const std::string& s) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (s.empty() || *end) usage("not a number: " + s);
  return static_cast<uint32_t>(v);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    const size_t next = s.find(sep, at);
    parts.push_back(s.substr(at, next - at));
    if (next == std::string::npos) return parts;
    at = next + 1;
  }
}

Bytes hex(const std::string& s) {
  if (s.size() % 2) usage("odd number of hex digits: " + s);
  Bytes b;
  for (size_t i = 0; i < s.size(); i += 2) b.push_back(static_cast<uint8_t>(number("0x" + s.substr(i, 2))));
  return b;
}

Bytes file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) usage("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage("no output file");
  ArchiveWriter w;
  int first = 2;
  if (argc > 2 && std::string(argv[2]) == "--no-signature") {
    first = 3;
  } else {
    w.signature();
  }
  bool method_is_7 = false;
  px::init_stretch_squash();
  px::init_counter_tables();
  px::init_cm_tables();
  px::MethodRecord method;
  px::CmModelPtr cm_model;  // built by the first CM block of a method record
  // The history as the program will hold it, for LZ matches: the bytes of
  // the cm and lz items so far, behind the 64 zeroed guard bytes.
  size_t history_capacity = 0;
  for (int i = first; i < argc; ++i) {
    const std::string item = argv[i];
    if (item.rfind("lz=", 0) != 0 && item.rfind("cm=", 0) != 0) continue;
    std::error_code ec;
    const auto n = std::filesystem::file_size(split(item.substr(3), ':')[0], ec);
    if (!ec) history_capacity += static_cast<size_t>(n);
  }
  Bytes history(64 + history_capacity);
  uint8_t* const history_start = history.data() + 64;
  size_t history_used = 0;
  std::unique_ptr<px::LzModel> lz_encoder_model;
  px::test::LzGreedyParser lz_parser(history_start);
  for (int i = first; i < argc; ++i) {
    const std::string item = argv[i];
    const size_t eq = item.find('=');
    if (eq == std::string::npos) usage("item without '=': " + item);
    const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "method") {
      Bytes params;
      for (const std::string& p : split(value, ',')) params.push_back(static_cast<uint8_t>(number(p)));
      w.method_record(params);
      method_is_7 = !params.empty() && params[0] == 7;
      px::ByteReader reader{params.data(), params.data() + params.size()};
      px::read_method_record(reader, static_cast<uint32_t>(params.size()), method);
      cm_model.reset();
    } else if (key == "block") {
      const std::vector<std::string> f = split(value, ':');
      if (f.size() < 2 || f.size() > 4) usage("block=CODEC:FILE[:UNPACKED[:AUDIO_RESET]]");
      BlockFields s;
      s.codec = static_cast<uint8_t>(number(f[0]));
      s.payload = file_bytes(f[1]);
      s.has_size = f.size() >= 3 ? 1 : 0;
      if (f.size() >= 3) s.unpacked_size = number(f[2]);
      if (f.size() == 4) s.audio_reset = static_cast<uint8_t>(number(f[3]));
      w.block(s, method_is_7);
    } else if (key == "cm") {
      const std::vector<std::string> f = split(value, ':');
      if (f.empty() || f.size() > 3) usage("cm=FILE[:CODEC[:STATED]]");
      if (!method_is_7) usage("cm block without a method-7 record before it");
      if (!cm_model) {
        cm_model = px::create_cm_model(method.hash_bits, method.match_bits, method.match_history_size);
        if (!cm_model) usage("cannot build the CM model of this method record");
      }
      BlockFields s;
      s.codec = f.size() >= 2 ? static_cast<uint8_t>(number(f[1])) : 0;
      if (s.codec == 2) usage("codec 2 is audio, not CM");
      if (s.codec == 1) cm_model->reset_apm();
      const Bytes data = file_bytes(f[0]);
      s.payload = px::test::encode_cm_block(*cm_model, data);
      if (history_used + data.size() <= history_capacity) {
        std::copy(data.begin(), data.end(), history_start + history_used);
        history_used += data.size();
      }
      s.has_size = 1;
      s.unpacked_size = f.size() == 3 ? number(f[2]) : static_cast<uint32_t>(data.size());
      w.block(s, true);
    } else if (key == "lz") {
      const std::vector<std::string> f = split(value, ':');
      if (f.empty() || f.size() > 2) usage("lz=FILE[:BLOCK_SIZE]");
      if (method_is_7) usage("lz block after a method-7 record");
      const Bytes data = file_bytes(f[0]);
      const size_t block_size = f.size() == 2 ? number(f[1]) : data.size();
      if (block_size == 0 && !data.empty()) usage("lz block size 0");
      if (history_used + data.size() > history_capacity) usage("file changed size: " + f[0]);
      if (!lz_encoder_model) {
        lz_encoder_model = std::make_unique<px::LzModel>();
        lz_encoder_model->init();
      }
      for (size_t at = 0; at < data.size(); at += block_size) {
        const size_t n = std::min(block_size, data.size() - at);
        uint8_t* const block = history_start + history_used;
        std::copy(data.begin() + static_cast<std::ptrdiff_t>(at),
                  data.begin() + static_cast<std::ptrdiff_t>(at + n), block);
        auto payload = px::test::encode_lz_block(*lz_encoder_model, lz_parser, block,
                                                 static_cast<uint32_t>(n), history_start);
        if (!payload) usage("LZ encoding failed on " + f[0]);
        history_used += n;
        BlockFields s;
        s.codec = 1;
        s.payload = std::move(*payload);
        s.has_size = 1;
        s.unpacked_size = static_cast<uint32_t>(n);
        w.block(s, false);
      }
    } else if (key == "record") {
      const std::vector<std::string> f = split(value, ':');
      if (f.size() != 2) usage("record=TYPE:HEX");
      w.record(number(f[0]), hex(f[1]));
    } else if (key == "raw") {
      w.raw(hex(value));
    } else {
      usage("unknown item: " + key);
    }
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (!out || std::fwrite(w.bytes().data(), 1, w.size(), out) != w.size() || std::fclose(out) != 0)
    usage(std::string("cannot write ") + argv[1]);
  return 0;
}
