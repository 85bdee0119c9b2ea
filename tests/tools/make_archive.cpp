// Test-only tool: writes an archive from a list of items, for trying the
// program by hand and for scripted checks. Never installed. `make_archive
// --help` prints the usage below (usage_text): the output path and the
// items.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <filesystem>

#include "codecs/cm/cm_model.h"
#include "codecs/lz/lz_model.h"
#include "common/byte_reader.h"
#include "modelling/counter_tables.h"
#include "modelling/stretch_squash.h"
#include "pipeline/record_stream.h"
#include "tests/support/archive_writer.h"
#include "tests/support/audio_encoder.h"
#include "tests/support/bwt_encoder.h"
#include "tests/support/cm_encoder.h"
#include "tests/support/filter_encoders.h"
#include "tests/support/lz_encoder.h"
#include "tests/support/text_encoder.h"

namespace {

using px::test::ArchiveWriter;
using px::test::BlockFields;
using px::test::Bytes;

// The usage text is a raw string literal, so its line breaks print exactly as written. usage()
// prints it after the reason, and `--help` prints it alone.
constexpr char usage_text[] = R"(usage: make_archive OUT ITEM...

OUT is the archive to write; a path that starts with '-' is refused
(write ./-name for such a file), so that an option is never taken for it.

Items, written in order after the signature records:
  method=B0[,B1,B2,B3...]   method record with these parameter bytes
  block=CODEC:FILE[:UNPACKED[:AUDIO_RESET]]
                            block record whose payload is FILE's bytes,
                            no filter flags; CODEC 0 (BWT) outside method 7
                            gets BWT fields with no stages
  cm=FILE[:CODEC[:STATED]]  CM block of FILE's bytes, encoded with the
                            model of the last method record (method 7);
                            CODEC 0 (default), 1 (refinement reset first)
                            or 3; one model runs through all such blocks
                            up to the next method record; STATED, when
                            given, is written as the unpacked size in
                            place of the true one (a damaged size field)
  lz=FILE[:BLOCK_SIZE]      LZ blocks of FILE's bytes (codec 1, a method
                            other than 7), BLOCK_SIZE bytes each (default
                            one block); one model runs through all lz
                            items and their matches reach back into the
                            bytes of earlier lz and cm items (the tool does
                            not know what other blocks decode to, so lz
                            items should not follow them)
  filters=LIST              post-decode filters for the cm and lz items
                            that follow (until the next filters item):
                            LIST is "none" or names joined by ',' from
                            word_runs, delta[:D] (one run over everything
                            past the first 255 bytes with distance D,
                            default 4) and x86; the tool packs each
                            block's bytes with the test-side packers and
                            the codec codes the packed bytes;
                            not together with text items
  text=FLAGS                the cm and lz items after it carry the text
                            transform chain with these text flags: the
                            tool applies the forward transforms of the
                            flags' stages (the word stage without
                            dictionary words, permuted for lz blocks) and
                            writes their side data; text=0 ends it;
                            not together with filters items
  audio=FILE[:FORMAT[:RESET]]
                            audio block (codec 2) of FILE's PCM bytes;
                            FORMAT is the frame format code fast_path +
                            2 x channel mode + 6 x sample format (default
                            14: 16-bit little-endian stereo), every
                            prediction stage and, in stereo, the cross-
                            channel filters on; RESET is the block's reset
                            flag (default 0). One encoder state runs
                            through the audio items; a reset flag or any
                            other block item between them resets it
  bwt=FILE[:MODE]           one BWT block of FILE's bytes (codec 0, a
                            method other than 7); MODE coded (default:
                            distance-coded segments with byte runs),
                            stored (stored segments), bare (the column
                            without the entropy stage) or matches (coded
                            segments, coded matches and history matches
                            into the bytes of earlier cm, lz and bwt items)
  record=TYPE:HEX           record of another type with these bytes
  raw=HEX                   bytes as they are
  --no-signature            (first item only) omit the signature records
Numbers are decimal or 0x-prefixed hex.
)";

// A wrong command line: why, then the usage; nothing is written.
[[noreturn]] void usage(const std::string& why) {
  // The reason goes first, on its own line after the tool name, and the whole usage follows. The
  // exit code 2 matches the one `--help` returns.
  std::fprintf(stderr, "make_archive: %s\n%s", why.c_str(), usage_text);
  std::exit(2);
}

// strtoul with base 0 reads a 0x prefix as hex. `end` must reach the terminator, so trailing
// characters such as "12k" are refused. An empty string is checked separately, because strtoul
// leaves `end` on the terminator and it would otherwise pass as 0.
uint32_t number(const std::string& s) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (s.empty() || *end) usage("not a number: " + s);
  return static_cast<uint32_t>(v);
}

// Always yields at least one part. "" gives one empty part, and "a::b" gives "a", "", "b". On the
// last piece `next` is npos, so `next - at` is huge and substr takes the rest of the string.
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

// Each pair of characters is read as one byte through number() with a 0x prefix, so "0a1F" gives
// 0x0a, 0x1f. An empty string gives no bytes, and a pair that is not hex stops the tool through
// number().
Bytes hex(const std::string& s) {
  if (s.size() % 2) usage("odd number of hex digits: " + s);
  Bytes b;
  for (size_t i = 0; i < s.size(); i += 2)
    b.push_back(static_cast<uint8_t>(number("0x" + s.substr(i, 2))));
  return b;
}

// Reads the whole file in binary mode. A path that cannot be opened ends the run with the usage
// text.
Bytes file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) usage("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The filters of a `filters=` item.
struct FilterChoice {
  bool word_runs = false;
  bool delta = false;
  // Kept when the item says just "delta". "delta:D" replaces it.
  uint32_t delta_distance = 4;
  bool x86 = false;
};

// Packs `plain` in the reverse of the decoding order (x86, delta, word runs)
// and sets the flags and side data; returns the bytes the codec must write.
Bytes pack_filters(const Bytes& plain, const FilterChoice& c, BlockFields& s) {
  // Each enabled stage replaces `stored` with its packed output, so later stages pack what earlier
  // ones produced.
  Bytes stored = plain;
  if (c.x86) {
    // Rebuild every operand whose target lies in the block: from a list
    // where the target is in one, else as a new target; stack adjustments
    // go to their area.
    px::test::X86Policy policy{[](uint32_t allowed) {
                                 // Picks from the bit mask of allowed choices: bit 2 gives 1, else
                                 // bit 4 gives 2, else 0. So a mask of 6 gives 1 and a mask of 4
                                 // gives 2.
                                 return (allowed & 2u) ? 1u : (allowed & 4u) ? 2u : 0u;
                               },
                               [](uint32_t n) { return n - 1; }};
    // An empty result means the block cannot be packed. The message names the case it reports.
    auto p = px::test::encode_x86(stored, policy, true);
    if (!p) usage("x86 filter: code ending in 0F cannot be packed");
    stored = p->block;
    s.has_x86_filter = 1;
    s.x86_data = p->side;
  }
  if (c.delta) {
    std::vector<px::test::DeltaRun> runs;
    // A run is added only when the block is at least 264 bytes and D is 1 to 255. The run starts
    // at 255 and covers the rest, so 1000 bytes with D=4 give {255, 745, 4}. With fewer bytes the
    // list stays empty, yet the flag and side data are still set below.
    if (stored.size() >= 264 && c.delta_distance >= 1 && c.delta_distance <= 255)
      runs.push_back({255, static_cast<uint32_t>(stored.size()) - 255, c.delta_distance});
    const px::test::DeltaPacked p = px::test::encode_delta(stored, runs);
    stored = p.block;
    s.has_delta = 1;
    s.delta_data = p.side;
  }
  // Word runs are packed last, so the decoder undoes them first.
  if (c.word_runs) {
    const px::test::WordRunPacked p = px::test::encode_word_runs(stored);
    stored = p.block;
    s.has_word_runs = 1;
    s.word_run_data = p.side;
  }
  return stored;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage("no output file");
  const std::string out_path = argv[1];
  // Checked before the '-' rule, since both spellings start with '-' and would otherwise be
  // refused as a path.
  if (out_path == "--help" || out_path == "-h") {
    // Asked for, but still no archive written: a script that passed it by
    // mistake must not go on as if it had one.
    std::fputs(usage_text, stderr);
    return 2;
  }
  if (out_path.starts_with('-')) usage("output path starts with '-': " + out_path);
  ArchiveWriter w;
  // Index of the first item in argv. It moves past `--no-signature` when that is given.
  int first = 2;
  if (argc > 2 && std::string(argv[2]) == "--no-signature") {
    first = 3;
  } else {
    // The writer appends in call order, so the signature records must go in before any item.
    w.signature();
  }
  // Set only by a method record whose first parameter byte is 7. Until then, cm items are refused
  // and lz and bwt items are allowed.
  bool method_is_context_mixing = false;
  px::MethodRecord method;
  px::CmModelPtr cm_model;  // built by the first CM block of a method record
  // The history as the program will hold it, for LZ matches: the bytes of
  // the cm and lz items so far, behind the 64 zeroed guard bytes.
  size_t history_capacity = 0;
  // A first pass sizes the history before anything is encoded. The buffer then never reallocates,
  // and the pointers kept by history_start and lz_parser stay valid.
  for (int i = first; i < argc; ++i) {
    const std::string item = argv[i];
    if (item.rfind("lz=", 0) != 0 && item.rfind("cm=", 0) != 0 && item.rfind("bwt=", 0) != 0)
      continue;
    std::error_code ec;
    // The file name is the first ':' field of the value. A missing file sets `ec` and adds
    // nothing. For example, a 1000-byte file reserves 4064 bytes.
    const auto n = std::filesystem::file_size(split(item.substr(item.find('=') + 1), ':')[0], ec);
    // Packed for the x86 filter a block may grow (a new call target takes
    // five bytes for the four of its operand); the text transforms may grow
    // it more (escapes), by at most this much.
    if (!ec) history_capacity += 4 * static_cast<size_t>(n) + 64;
  }
  // The vector zero-fills all of its bytes, including the 64 guard bytes in front of
  // history_start.
  Bytes history(64 + history_capacity);
  uint8_t* const history_start = history.data() + 64;
  size_t history_used = 0;
  // Created on the first lz item and then kept across all later lz items, even past method
  // records.
  std::unique_ptr<px::LzModel> lz_encoder_model;
  // The parser holds history_start, which is why the history is sized up front and never grows.
  px::test::LzGreedyParser lz_parser(history_start);
  FilterChoice filters;
  uint8_t text_flags = 0;
  // The file's bytes as the codec must produce them, and the text fields.
  const auto with_text = [&](const Bytes& plain, bool permute, BlockFields& s) {
    // With no text flags the bytes come back unchanged and `s` is left as it was.
    if (!text_flags) return plain;
    px::test::WordOptions words;
    words.permute = permute;
    px::test::ChainEncoding e = px::test::encode_text_chain(plain, text_flags, words);
    s.has_text_transform = 1;
    s.text_flags = text_flags;
    s.number_data = std::move(e.number_data);
    s.line_break_data = std::move(e.line_break_data);
    return e.data;
  };
  px::test::AudioEncoder audio_encoder;
  // The second pass handles the items in command-line order, which is the order their records are
  // written.
  for (int i = first; i < argc; ++i) {
    const std::string item = argv[i];
    const size_t eq = item.find('=');
    if (eq == std::string::npos) usage("item without '=': " + item);
    const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    // Every non-audio block resets the audio decoder.
    if (key == "cm" || key == "lz" || (key == "block" && item.rfind("block=2:", 0) != 0))
      audio_encoder.reset();
    if (key == "method") {
      Bytes params;
      for (const std::string& p : split(value, ','))
        params.push_back(static_cast<uint8_t>(number(p)));
      w.method_record(params);
      // An empty parameter list counts as not context mixing.
      method_is_context_mixing = !params.empty() && params[0] == 7;
      px::ByteReader reader{params.data(), params.data() + params.size()};
      px::read_method_record(reader, static_cast<uint32_t>(params.size()), method);
      // Dropping the model makes the next cm item build a fresh one from this record's fields. The
      // lz model is not touched.
      cm_model.reset();
    } else if (key == "block") {
      const std::vector<std::string> f = split(value, ':');
      // Two to four fields: codec, file, then the optional unpacked size and audio reset.
      if (f.size() < 2 || f.size() > 4) usage("block=CODEC:FILE[:UNPACKED[:AUDIO_RESET]]");
      BlockFields s;
      s.codec = static_cast<uint8_t>(number(f[0]));
      s.payload = file_bytes(f[1]);
      // The size field is present only when UNPACKED is given.
      s.has_size = f.size() >= 3 ? 1 : 0;
      if (f.size() >= 3) s.unpacked_size = number(f[2]);
      if (f.size() == 4) s.audio_reset = static_cast<uint8_t>(number(f[3]));
      // Passes whether the current method is context mixing, so the writer lays the block out for
      // that method.
      w.block(s, method_is_context_mixing);
    } else if (key == "cm") {
      const std::vector<std::string> f = split(value, ':');
      if (f.empty() || f.size() > 3) usage("cm=FILE[:CODEC[:STATED]]");
      if (!method_is_context_mixing) usage("cm block without a method-7 record before it");
      // Built once per method record from its hash, match and history sizes. Later cm items
      // continue with the same model state.
      if (!cm_model) {
        if (px::create_cm_model(method.hash_bits, method.match_bits, method.match_history_size,
                                cm_model) != px::Status::ok)
          usage("cannot build the CM model of this method record");
      }
      BlockFields s;
      s.codec = f.size() >= 2 ? static_cast<uint8_t>(number(f[1])) : 0;
      if (s.codec == 2) usage("codec 2 is audio, not CM");
      // Codec 1 resets the refinement stage before encoding, so the encoder starts where the
      // decoder does after the same reset.
      if (s.codec == 1) cm_model->reset_apm();
      // Text transforms or filters, never both, since the filters and text items refuse to
      // combine. CM blocks use the word stage unpermuted.
      const Bytes data = text_flags ? with_text(file_bytes(f[0]), false, s)
                                    : pack_filters(file_bytes(f[0]), filters, s);
      s.payload = px::test::encode_cm_block(*cm_model, data);
      // CM bytes enter the history only if they fit. When they do not, they are left out without
      // an error, unlike the lz and bwt items.
      if (history_used + data.size() <= history_capacity) {
        std::copy(data.begin(), data.end(), history_start + history_used);
        history_used += data.size();
      }
      s.has_size = 1;
      // A STATED size replaces the true one, while the payload still codes `data.size()` bytes.
      s.unpacked_size = f.size() == 3 ? number(f[2]) : static_cast<uint32_t>(data.size());
      w.block(s, true);
    } else if (key == "lz") {
      const std::vector<std::string> f = split(value, ':');
      if (f.empty() || f.size() > 2) usage("lz=FILE[:BLOCK_SIZE]");
      if (method_is_context_mixing) usage("lz block after a method-7 record");
      const Bytes file = file_bytes(f[0]);
      // Without BLOCK_SIZE the whole file is one block. For example, 10 bytes with size 4 give
      // blocks of 4, 4 and 2.
      const size_t block_size = f.size() == 2 ? number(f[1]) : file.size();
      // An empty file with size 0 is allowed: the loop below never runs and no block is written.
      if (block_size == 0 && !file.empty()) usage("lz block size 0");
      if (!lz_encoder_model) {
        lz_encoder_model = std::make_unique<px::LzModel>();
        lz_encoder_model->init();
      }
      for (size_t at = 0; at < file.size(); at += block_size) {
        BlockFields s;
        const size_t plain_n = std::min(block_size, file.size() - at);
        const Bytes part(file.begin() + static_cast<std::ptrdiff_t>(at),
                         file.begin() + static_cast<std::ptrdiff_t>(at + plain_n));
        const Bytes data = text_flags ? with_text(part, true, s) : pack_filters(part, filters, s);
        const size_t n = data.size();
        // Here running past the history is an error, because the block must sit in it for
        // matching.
        if (history_used + n > history_capacity) usage("file changed size: " + f[0]);
        // The block is placed in the history right after earlier bytes, so matches can reach back
        // across block boundaries.
        uint8_t* const block = history_start + history_used;
        std::copy(data.begin(), data.end(), block);
        auto payload = px::test::encode_lz_block(*lz_encoder_model, lz_parser, block,
                                                 static_cast<uint32_t>(n), history_start);
        if (!payload) usage("LZ encoding failed on " + f[0]);
        // Advanced only after encoding, so the next block's matches can reach into this one.
        history_used += n;
        s.codec = 1;
        s.payload = std::move(*payload);
        s.has_size = 1;
        // The size stated is that of the packed or transformed bytes the codec produces, not the
        // plain part.
        s.unpacked_size = static_cast<uint32_t>(n);
        w.block(s, false);
      }
    } else if (key == "filters") {
      // Each filters item replaces the whole earlier choice. "none" alone therefore clears it.
      filters = FilterChoice{};
      for (const std::string& name : split(value, ',')) {
        if (name == "none") continue;
        if (name == "word_runs") {
          filters.word_runs = true;
        } else if (name == "x86") {
          filters.x86 = true;
        } else if (name.rfind("delta", 0) == 0) {
          filters.delta = true;
          if (name.size() > 5) {
            if (name[5] != ':') usage("delta[:D]");
            filters.delta_distance = number(name.substr(6));
          }
        } else {
          usage("unknown filter: " + name);
        }
      }
      if (text_flags && (filters.word_runs || filters.delta || filters.x86))
        usage("filters and text items do not combine");
    } else if (key == "text") {
      // The same conflict test runs here and in the filters branch, so the order of the two items
      // does not matter. text=0 turns the chain off.
      text_flags = static_cast<uint8_t>(number(value));
      if (text_flags && (filters.word_runs || filters.delta || filters.x86))
        usage("filters and text items do not combine");
    } else if (key == "audio") {
      const std::vector<std::string> f = split(value, ':');
      if (f.empty() || f.size() > 3) usage("audio=FILE[:FORMAT[:RESET]]");
      const uint32_t format = f.size() >= 2 ? number(f[1]) : 14;
      // Format codes run from 0 to 29.
      if (format >= 30) usage("audio format code above 29");
      BlockFields s;
      s.codec = 2;
      s.audio_reset = f.size() == 3 ? static_cast<uint8_t>(number(f[2])) : 0;
      // A set reset flag clears the encoder state before encoding, just as a non-audio block does
      // above.
      if (s.audio_reset) audio_encoder.reset();
      const Bytes pcm = file_bytes(f[0]);
      s.payload = audio_encoder.encode_block(
          pcm, px::test::AudioFrameChoice::all_on(static_cast<uint8_t>(format)));
      s.unpacked_size = static_cast<uint32_t>(pcm.size());
      w.block(s, method_is_context_mixing);
    } else if (key == "bwt") {
      const std::vector<std::string> f = split(value, ':');
      if (f.empty() || f.size() > 2) usage("bwt=FILE[:MODE]");
      if (method_is_context_mixing) usage("bwt block after a method-7 record");
      const Bytes data = file_bytes(f[0]);
      // An empty file is refused, unlike an lz item.
      if (data.empty()) usage("empty bwt block: " + f[0]);
      if (history_used + data.size() > history_capacity) usage("file changed size: " + f[0]);
      const std::string mode = f.size() == 2 ? f[1] : "coded";
      px::test::BwtBlockOptions o;
      if (mode == "stored") {
        o.kind = px::test::SegmentKind::stored;
      } else if (mode == "bare") {
        o.entropy = false;
      } else if (mode == "matches") {
        o.coded_matches = o.history_matches = true;
      } else if (mode != "coded") {
        usage("bwt mode: coded, stored, bare or matches");
      }
      // The block is copied in before `history_so_far` is taken. The encoder then sees all earlier
      // bytes plus this block, told apart by the offset `history_used` and the length.
      std::copy(data.begin(), data.end(), history_start + history_used);
      const Bytes history_so_far(history_start, history_start + history_used + data.size());
      const auto e = px::test::encode_bwt_block(history_so_far, history_used, data.size(), o);
      history_used += data.size();
      // The writer is told the method is not context mixing, which the check above already
      // requires.
      w.block(px::test::bwt_block_fields(e, static_cast<uint32_t>(data.size())), false);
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
  // The file is opened only after every item has been read. A wrong item therefore exits before
  // anything is written to OUT.
  std::FILE* out = std::fopen(out_path.c_str(), "wb");
  // A failed open, a short write or a failed close all report through usage() with exit code 2.
  if (!out || std::fwrite(w.bytes().data(), 1, w.size(), out) != w.size() || std::fclose(out) != 0)
    usage("cannot write " + out_path);
  return 0;
}
