// The x86 branch-target filter and its models: the side-data trailer, the
// worked call, encoder-free streams (empty: every decision 1; all 0xFF:
// every decision 0), the models through the test encoder, round trips of
// generated and real x86-64 code under a random policy that takes every
// path, and side data that would reach outside its areas or the capacity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "filters/x86_filter.h"
#include "filters/x86_models.h"
#include "modelling/binary_decoder.h"
#include "tests/support/binary_encoder.h"
#include "tests/support/filter_encoders.h"
#include "tests/support/stage_run.h"
#include "tests/support/test_rng.h"

namespace px {
namespace {

using test::Bytes;
using test::cat;

// Decodes with fresh lists; the bytes on ok, else empty. Checks that
// nothing is written past the capacity.
test::StageRun run_unfilter(const Bytes& side, const Bytes& in, uint32_t cap) {
  BranchTargetCache cache;
  init_branch_target_cache(cache);
  return test::run_stage(
      cap, [&](StageOutput& out) { return unfilter_x86_branches(cache, side, in, out); });
}
Bytes unfilter(const Bytes& side, const Bytes& in, uint32_t cap) {
  return run_unfilter(side, in, cap).out;
}

TEST(X86Filter, BackwardVarints) {
  struct Case {
    Bytes side;
    uint32_t t, x;
    size_t decisions;  // bytes left in front
  };
  const Case cases[] = {
      {{0x81, 0x05}, 641, 0, 0},
      {{0x81, 0x82}, 2, 1, 0},
      {{}, 0, 0, 0},
      {{0x05}, 640, 0, 0},  // ran out: as though 0x80 had followed
      {{0x11, 0x22, 0x80, 0x83}, 3, 0, 2},
      {{0x81, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F}, 0xFFFFFF81u, 0, 0},  // high bits fall away
  };
  for (const Case& c : cases) {
    uint32_t cursor = static_cast<uint32_t>(c.side.size());
    EXPECT_EQ(read_backward_varint(c.side.data(), cursor), c.t);
    EXPECT_EQ(read_backward_varint(c.side.data(), cursor), c.x);
    EXPECT_EQ(cursor, c.decisions);
  }
}

// An empty decision stream decodes every decision as 1: a call is of kind 2
// and takes the stored target.
TEST(X86Filter, WorkedNewCallTarget) {
  const Bytes code = {0x90, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xE8, 0xC3};
  const Bytes target = {0x00, 0x00, 0x10, 0x00};  // 4096, big-endian
  const Bytes side = {0x80, 0x81};                // X = 0, T = 1
  const Bytes out = unfilter(side, cat({code, Bytes{8}, target}), 100);
  // 4096 - 11 = 4085, then the stack adjustment 83 C4 08.
  EXPECT_EQ(out, cat({Bytes(code.begin(), code.end() - 1),
                      Bytes{0xF5, 0x0F, 0x00, 0x00, 0x83, 0xC4, 0x08, 0xC3}}));
  // A zero adjustment byte inserts nothing.
  EXPECT_EQ(unfilter(side, cat({code, Bytes{0}, target}), 100),
            cat({Bytes(code.begin(), code.end() - 1), Bytes{0xF5, 0x0F, 0x00, 0x00, 0xC3}}));
}

TEST(X86Filter, EncoderFreeStreams) {
  const Bytes zeros(64, 0xFF);  // every decision 0: kind 0 throughout
  const Bytes trailer = {0x80, 0x80};
  const Bytes code = {0x55, 0xE8, 1, 2, 3, 4, 0xE9, 5,    6,    7,    8,
                      0x0F, 0x84, 9, 9, 9, 9, 0x0F, 0x8A, 0x0F, 0x05, 0xC3};
  struct Case {
    const char* what;
    Bytes side, in;
    uint32_t cap;
    Bytes out;
    Status status = Status::ok;
  };
  const Case cases[] = {
      {"kind 0 everywhere leaves the code", cat({zeros, trailer}), code, 100, code},
      {"no opcodes: unchanged, the areas dropped", Bytes{0x82, 0x85},
       cat({Bytes{0x90, 0x91}, Bytes(7, 0xAA), Bytes(20, 0xBB)}), 100, Bytes{0x90, 0x91}},
      {"T = 5, X = 2 on 28 bytes leaves 1 byte", Bytes{0x82, 0x85}, Bytes(28, 0x90), 100,
       Bytes{0x90}},
      {"T = 5, X = 2 on 27 bytes is corrupt",
       Bytes{0x82, 0x85},
       Bytes(27, 0x90),
       100,
       {},
       Status::corrupt},
      {"0F 8A and 0F 8B read no decision",
       {},
       Bytes{0x0F, 0x8A, 0x0F, 0x8B},
       100,
       Bytes{0x0F, 0x8A, 0x0F, 0x8B}},
      {"0F as the last input byte is ordinary", {}, Bytes{0x90, 0x0F}, 100, Bytes{0x90, 0x0F}},
      {"0F at the end of the code takes its t from the adjustment area",
       cat({zeros, Bytes{0x80, 0x81}}), cat({Bytes{0x90, 0x0F, 0x85}, Bytes(4, 0)}), 100,
       Bytes{0x90, 0x0F, 0x85}},
      {"capacity 0 has no room", {}, Bytes{0x90}, 0, {}, Status::no_room},
      {"code ending exactly at the capacity", {}, Bytes(10, 0x90), 10, Bytes(10, 0x90)},
      {"code left over at the capacity has no room", {}, Bytes(10, 0x90), 9, {}, Status::no_room},
      {"empty input is corrupt", {}, {}, 100, {}, Status::corrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::StageRun r = run_unfilter(c.side, c.in, c.cap);
    EXPECT_STREQ(status_name(r.status), status_name(c.status));
    EXPECT_EQ(r.out, c.out);
  }
}

// Side data that would take the filter outside its areas or its capacity.
TEST(X86Filter, OutOfBoundsSideDataFails) {
  const Bytes call = {0x90, 0xE8, 0xC3};
  const Bytes one_target = cat({Bytes{0}, Bytes{0, 0, 0x10, 0}});  // adjustment 0, one target
  struct Case {
    const char* what;
    Bytes side, in;
    uint32_t cap;
    Status status;
  };
  const Case cases[] = {
      {"a new call target with no target stored", {}, call, 100, Status::corrupt},
      {"a second new call target past the area", Bytes{0x80, 0x81},
       cat({Bytes{0xE8, 0xE8}, one_target}), 100, Status::corrupt},
      {"a jump offset of bucket 31", {}, Bytes{0xE9, 0xC3}, 100, Status::corrupt},
      {"a call operand past the capacity", Bytes{0x80, 0x81}, cat({call, one_target}), 5,
       Status::no_room},
      {"an adjustment past the capacity", Bytes{0x80, 0x81},
       cat({call, Bytes{8}, Bytes{0, 0, 0x10, 0}}), 8, Status::no_room},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_STREQ(status_name(run_unfilter(c.side, c.in, c.cap).status), status_name(c.status));
  }
  // The call with room for exactly its operand, and for operand and
  // adjustment, succeeds.
  EXPECT_EQ(unfilter(Bytes{0x80, 0x81}, cat({Bytes{0x90, 0xE8}, one_target}), 6).size(), 6u);
  EXPECT_EQ(unfilter(Bytes{0x80, 0x81}, cat({Bytes{0x90, 0xE8}, Bytes{8}, Bytes{0, 0, 0x10, 0}}), 9)
                .size(),
            9u);
}

// A kind-1 call whose adjustment byte the side data does not count: the
// encoder's X is 1, rewritten to 0 (the block then has no adjustment area).
TEST(X86Filter, CallWithoutAdjustmentByteFails) {
  test::X86Policy policy{[](uint32_t allowed) { return (allowed & 2u) ? 1u : 0u; },
                         [](uint32_t) { return 0u; }};
  // The target 1 is in the initial call list: operand 1 - 1 = 0.
  const Bytes code = {0xE8, 0, 0, 0, 0, 0xC3};
  auto p = test::encode_x86(code, policy);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->stats.kind[0][1], 1u);
  EXPECT_EQ(unfilter(p->side, p->block, 100), code);
  Bytes side = p->side;
  ASSERT_EQ(side[side.size() - 2], 0x81);  // X = 1
  side[side.size() - 2] = 0x80;
  Bytes block = p->block;
  block.pop_back();  // the adjustment byte
  EXPECT_EQ(run_unfilter(side, block, 100).status, Status::corrupt);
}

// The target lists after a scripted run, against lists worked out by hand:
// three new call targets A, B, C, then A again by index 2; a jump to the
// initial entry 5 by index, then a new jump target.
TEST(X86Filter, MoveToFrontLists) {
  const uint32_t a = 0x1000, b = 0x2000, c = 0x3000, x = 0x777;
  Bytes code;
  auto op = [&](uint8_t opcode, uint32_t target) {
    code.push_back(opcode);
    const uint32_t rel = target - static_cast<uint32_t>(code.size());
    for (int k = 0; k < 4; ++k) code.push_back(static_cast<uint8_t>(rel >> (8 * k)));
  };
  op(0xE8, a);
  op(0xE8, b);
  op(0xE8, c);
  op(0xE8, a);
  op(0xE9, 5);
  const uint32_t last_operand = static_cast<uint32_t>(code.size() + 1);
  op(0xE9, x + last_operand);
  code.push_back(0xC3);
  const uint32_t script[] = {2, 2, 2, 1, 1, 2};
  size_t step = 0;
  test::X86Policy policy{[&](uint32_t allowed) {
                           const uint32_t k = script[step++];
                           EXPECT_TRUE(allowed & (1u << k)) << step;
                           return k;
                         },
                         [](uint32_t) { return 0u; }};
  auto p = test::encode_x86(code, policy);
  ASSERT_TRUE(p);
  ASSERT_EQ(step, 6u);
  Bytes out(code.size());
  BranchTargetCache cache;
  init_branch_target_cache(cache);
  StageOutput so{out.data(), static_cast<uint32_t>(out.size()), 0};
  ASSERT_EQ(unfilter_x86_branches(cache, p->side, p->block, so), Status::ok);
  EXPECT_EQ(so.length, code.size());
  EXPECT_EQ(out, code);
  EXPECT_EQ(cache.call_targets[0], a);
  EXPECT_EQ(cache.call_targets[1], c);
  EXPECT_EQ(cache.call_targets[2], b);
  const uint32_t jumps[] = {x + last_operand, 5, 0, 1, 2, 3, 4, 6};
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(cache.jump_targets[i], jumps[i]) << i;
  EXPECT_EQ(cache.jump_targets[255], 254u);
}

TEST(X86Filter, KindModelHistoryAndRows) {
  auto m = std::make_unique<BranchKindModel>();
  m->init();
  test::BinaryEncoder enc;
  m->code_next(enc, 7, 2);
  m->code_next(enc, 7, 1);
  EXPECT_EQ(m->history, 9u);  // 10 01
  // The next symbol uses rows 36 and 37 only.
  auto before = std::make_unique<BranchKindModel>(*m);
  m->code_next(enc, 7, 2);
  for (uint32_t r = 0; r < 64; ++r)
    EXPECT_EQ(std::memcmp(m->apm[r], before->apm[r], sizeof m->apm[r]) != 0, r == 36 || r == 37)
        << r;
  // A first decision of 0 touches probs[c][0] and one point of row 4 h.
  m->init();
  auto fresh = std::make_unique<BranchKindModel>(*m);
  m->code_next(enc, 200, 0);
  uint32_t changed = 0;
  for (uint32_t r = 0; r < 64; ++r)
    for (uint32_t j = 0; j < 8; ++j) changed += m->apm[r][j] != fresh->apm[r][j];
  EXPECT_EQ(changed, 1u);
  for (uint32_t c = 0; c < 256; ++c)
    for (uint32_t i = 0; i < 4; ++i)
      EXPECT_EQ(m->probs[c][i] != 0x8000, c == 200 && i == 0) << c << " " << i;
  // The decoder follows the encoder.
  const Bytes stream = enc.finish();
  BinaryDecoder dec;
  dec.init(stream.data(), stream.data() + stream.size());
  m->init();
  for (uint32_t s : {2u, 1u, 2u}) EXPECT_EQ(m->decode_next(dec, 7), s);
  m->init();
  EXPECT_EQ(m->decode_next(dec, 200), 0u);
}

TEST(X86Filter, JumpIndexAndOffsetCodes) {
  uint16_t index_models[jump_index_model_count];
  uint16_t offset_models[jump_offset_model_count];
  // Index 0: one unary decision (entry 0) and entry 9; 255: entries 0..6
  // and seven tree bits.
  for (uint32_t v : {0u, 255u}) {
    init_jump_index_models(index_models);
    test::BinaryEncoder enc;
    code_jump_index(enc, index_models, v);
    std::vector<uint32_t> touched;
    for (uint32_t i = 0; i < jump_index_model_count; ++i)
      if (index_models[i] != 0x8000) touched.push_back(i);
    EXPECT_EQ(touched.size(), v == 0 ? 2u : 14u);
    if (v == 0) {
      EXPECT_EQ(touched, (std::vector<uint32_t>{0, 9}));
    }
  }
  // Every index and a spread of offsets round-trip, mixed in one stream.
  test::Rng rng(6103);
  std::vector<uint32_t> offsets = {0, 1, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 2, 0xFFFFFFFEu};
  for (int i = 0; i < 300; ++i) offsets.push_back(rng() >> (rng() % 32));
  init_jump_index_models(index_models);
  init_jump_offset_models(offset_models);
  test::BinaryEncoder enc;
  for (uint32_t i = 0; i < offsets.size(); ++i) {
    code_jump_index(enc, index_models, i % 256);
    uint32_t r = 0;
    ASSERT_EQ(code_jump_offset(enc, offset_models, i % 18, offsets[i], r), Status::ok);
  }
  const Bytes stream = enc.finish();
  BinaryDecoder dec;
  dec.init(stream.data(), stream.data() + stream.size());
  init_jump_index_models(index_models);
  init_jump_offset_models(offset_models);
  for (uint32_t i = 0; i < offsets.size(); ++i) {
    EXPECT_EQ(decode_jump_index(index_models, dec), i % 256);
    uint32_t r = 0;
    ASSERT_EQ(decode_jump_offset(offset_models, dec, i % 18, r), Status::ok);
    EXPECT_EQ(r, offsets[i]);
  }
  // An empty stream: sign 1 and 31 unary 1s, a bucket the table lacks.
  BinaryDecoder empty;
  empty.init(nullptr, nullptr);
  init_jump_offset_models(offset_models);
  uint32_t r = 0;
  EXPECT_EQ(decode_jump_offset(offset_models, empty, 0, r), Status::corrupt);
}

// The .text section of an x86-64 ELF file, or nothing.
Bytes elf_text(const char* path) {
  std::ifstream f(path, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(f)), {});
  // Reads past the end give 0; offsets stay 64-bit (also in a 32-bit build).
  auto byte = [&](uint64_t at) -> uint64_t {
    return at < file.size() ? file[static_cast<size_t>(at)] : 0u;
  };
  auto u16 = [&](uint64_t at) { return byte(at) | byte(at + 1) << 8; };
  auto u32 = [&](uint64_t at) { return u16(at) | u16(at + 2) << 16; };
  auto u64 = [&](uint64_t at) { return u32(at) | u32(at + 4) << 32; };
  if (file.size() < 64 ||
      std::memcmp(file.data(),
                  "\x7F"
                  "ELF\x02\x01",
                  6) != 0 ||
      u16(18) != 62)
    return {};
  const uint64_t shoff = u64(0x28), shentsize = u16(0x3A), shnum = u16(0x3C), shstrndx = u16(0x3E);
  if (shentsize < 64 || shstrndx >= shnum || shoff > file.size() ||
      shnum * shentsize > file.size() - shoff)
    return {};
  const uint64_t strtab = u64(shoff + shstrndx * shentsize + 0x18);
  for (uint64_t i = 0; i < shnum; ++i) {
    const uint64_t sh = shoff + i * shentsize;
    const uint64_t name = strtab + u32(sh);
    const uint64_t off = u64(sh + 0x18), size = u64(sh + 0x20);
    if (name + 6 <= file.size() &&
        std::memcmp(file.data() + static_cast<size_t>(name), ".text", 6) == 0 &&
        off <= file.size() && size <= file.size() - off)
      return Bytes(file.begin() + static_cast<std::ptrdiff_t>(off),
                   file.begin() + static_cast<std::ptrdiff_t>(off + size));
  }
  return {};
}

// Code-like bytes: calls to a few functions (some followed by a stack
// adjustment), jumps and conditional jumps to nearby and repeated targets,
// and filler that also holds stray E8, E9 and 0F bytes.
Bytes generated_code(size_t n, uint64_t seed) {
  test::Rng rng(seed);
  Bytes b;
  const uint32_t funcs[] = {0x400, 0x1234, 0x8000, 0x20, 0x9999};
  auto put32 = [&](uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
  };
  while (b.size() < n) {
    const uint32_t r = rng() % 16;
    const uint32_t here = static_cast<uint32_t>(b.size());
    if (r < 3) {
      b.push_back(0xE8);
      put32(funcs[rng() % 5] - (here + 1));
      if (rng() % 3 == 0)
        b.insert(b.end(), {0x83, 0xC4, static_cast<uint8_t>(8 * (1 + rng() % 4))});
    } else if (r < 5) {
      b.push_back(0xE9);
      put32(rng() % 2 ? 0x100u * (rng() % 4) - (here + 1) : rng() % 200 - 100);
    } else if (r < 7) {
      b.push_back(0x0F);
      b.push_back(static_cast<uint8_t>(0x80 + rng() % 16));
      put32(rng() % 2 ? 0x100u * (rng() % 4) - (here + 2) : rng() % 64);
    } else {
      const uint8_t filler[] = {0x48, 0x89, 0xE5, 0x8B, 0x45, 0xE8,
                                0xE9, 0x0F, 0x83, 0xC4, 0x00, 0xC3};
      b.push_back(filler[rng() % 12]);
    }
  }
  b.resize(n);
  b.push_back(0xC3);
  return b;
}

// A random policy takes every allowed kind and every matching index; the
// decoder must give back the code exactly, also at a capacity equal to its
// length, and fail one byte short.
void round_trip(const Bytes& code, uint64_t seed, test::X86Stats* total) {
  test::Rng rng(seed);
  test::X86Policy policy{[&](uint32_t allowed) {
                           for (;;) {
                             const uint32_t k = rng() % 3;
                             if (allowed & (1u << k)) return k;
                           }
                         },
                         [&](uint32_t n) { return rng() % n; }};
  auto p = test::encode_x86(code, policy);
  ASSERT_TRUE(p);
  const uint32_t n = static_cast<uint32_t>(code.size());
  EXPECT_EQ(unfilter(p->side, p->block, n), code);
  EXPECT_EQ(run_unfilter(p->side, p->block, n - 1).status, Status::no_room);
  for (int f = 0; f < 3; ++f)
    for (int k = 0; k < 3; ++k) total->kind[f][k] += p->stats.kind[f][k];
  total->adjustments += p->stats.adjustments;
  for (int i = 0; i < 3; ++i) total->call_index[i] += p->stats.call_index[i];
  total->jump_index_max = std::max(total->jump_index_max, p->stats.jump_index_max);
}

TEST(X86Filter, RoundTripsGeneratedCode) {
  test::X86Stats total;
  for (uint64_t seed = 1; seed <= 12; ++seed) round_trip(generated_code(30000, seed), seed, &total);
  for (int f = 0; f < 3; ++f)
    for (int k = 0; k < 3; ++k) EXPECT_GT(total.kind[f][k], 0u) << f << " " << k;
  EXPECT_GT(total.adjustments, 0u);
  for (int i = 0; i < 3; ++i) EXPECT_GT(total.call_index[i], 0u) << i;
  EXPECT_GT(total.jump_index_max, 2u);
}

TEST(X86Filter, RoundTripsMachineCode) {
  Bytes code;
  for (const char* path : {"/bin/ls", "/usr/bin/ls", "/bin/sh"}) {
    code = elf_text(path);
    if (!code.empty()) break;
  }
  if (code.empty()) GTEST_SKIP() << "no x86-64 ELF with a .text section on this machine";
  if (code.size() > (sizeof(void*) == 4 ? 200000u : 2000000u))
    code.resize(sizeof(void*) == 4 ? 200000u : 2000000u);
  if (code.back() == 0x0F) code.push_back(0xC3);
  test::X86Stats total;
  round_trip(code, 99, &total);
  EXPECT_GT(total.kind[0][2], 100u);
}

}  // namespace
}  // namespace px
