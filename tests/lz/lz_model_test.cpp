// The LZ model's stated values and scripted decisions: the things a round
// trip through the same model code cannot see (initial values, which context
// a decision uses, bit layouts, move-to-front order, chunk limits), checked
// against hand-derived results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "codecs/lz/lz_kernel.h"
#include "codecs/lz/lz_model.h"
#include "codecs/lz/lz_steps.h"
#include "modelling/counter_tables.h"
#include "modelling/stretch_squash.h"
#include "tests/support/kernels.h"
#include "tests/support/lz_encoder.h"
#include "tests/support/lz_test_shim.h"

namespace px {
namespace {

using test::decode_lz;
using test::fresh_model;
using test::release_lz_model;

using test::lz_literal;
using test::lz_new_match;
using test::lz_rep_match;
using Bytes = std::vector<uint8_t>;

// The two forms of the block loop, as a run chooses them.
const Kernels reference_kernels{Kernel::reference};
const Kernels fastest_kernels = test::fastest_kernels();

// A history buffer with its 64 zeroed guard bytes in front.
struct History {
  std::vector<uint8_t> buf;
  explicit History(size_t capacity) : buf(64 + capacity, 0) {}
  uint8_t* start() { return buf.data() + 64; }
  void put(size_t at, const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) start()[at + i] = static_cast<uint8_t>(s[i]);
  }
};

// A stand-in decoder that returns scripted bits (then 1 for ever, as an
// exhausted payload does) whatever the probability.
struct ScriptedBits {
  static constexpr bool is_decoder = true;
  std::vector<uint8_t> bits;
  size_t next = 0;
  uint32_t code_bit(uint32_t, uint32_t) { return next < bits.size() ? bits[next++] : 1u; }
  bool ran_dry() const { return false; }  // the script stands in for any amount of payload
};

// "0110 1" -> {0, 1, 1, 0, 1}; spaces only group the bits for the reader.
std::vector<uint8_t> bits(const std::string& text) {
  std::vector<uint8_t> out;
  for (char ch : text)
    if (ch == '0' || ch == '1') out.push_back(static_cast<uint8_t>(ch - '0'));
  return out;
}

template <Kernel K = Kernel::sse2>
Status decode_scripted(LzModel& m, const std::vector<uint8_t>& bits, uint8_t* out, uint32_t size,
                       const uint8_t* hs) {
  ScriptedBits coder{bits};
  LzNoParser parser;
  return m.code_block<K>(coder, parser, out, size, hs);
}

std::optional<Bytes> encode_script(LzModel& m, std::vector<LzSymbol> script, uint8_t* out,
                                   uint32_t size, const uint8_t* hs,
                                   Kernels kernels = fastest_kernels) {
  test::LzScriptParser parser(std::move(script));
  return test::encode_lz_block_with(m, parser, out, size, hs, kernels);
}

// The literal coder's hand-derived cases, run on both forms of the block
// loop: the plain reference literal coder and the fast one each have to
// give these values (the fast one computes its contexts and steps its own
// way: by table, by nibble row, in vectors).
class LzLiteral : public ::testing::TestWithParam<Kernels> {
 protected:
  std::optional<Bytes> encode(LzModel& m, std::vector<LzSymbol> script, uint8_t* out, uint32_t size,
                              const uint8_t* hs) {
    return encode_script(m, std::move(script), out, size, hs, GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(Forms, LzLiteral, ::testing::Values(reference_kernels, fastest_kernels),
                         [](const auto& param_info) {
                           return std::string(param_info.index == 0 ? "reference" : "fastest");
                         });

template <class T, size_t N>
std::set<size_t> changed(const T (&now)[N], const T (&before)[N]) {
  std::set<size_t> out;
  for (size_t i = 0; i < N; ++i)
    if (now[i] != before[i]) out.insert(i);
  return out;
}

// ---------------------------------------------------------------------------

TEST(LzTables, StatedValues) {
  const uint8_t slots[16] = {0, 1, 2, 3, 4, 5, 6, 6, 7, 7, 7, 7, 7, 8, 8, 8};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(slot_context_table[i], slots[i]) << i;

  const std::pair<int, int> classes[] = {{255, 17}, {0, 16},    {15, 9},   {31, 11}, {16, 8},
                                         {32, 10},  {7, 7},     {8, 0},    {170, 2}, {127, 15},
                                         {128, 14}, {0x3F, 13}, {0xF0, 8}, {0x0E, 6}};
  for (auto [index, value] : classes) EXPECT_EQ(history_class_table[index], value) << index;
}

TEST(LzModel, InitialValues) {
  auto m = fresh_model();
  const auto q16 = [](uint32_t i) { return static_cast<uint16_t>(16 * squash_table[i]); };

  for (uint32_t row : {0u, 1535u}) {
    EXPECT_EQ(m->literal_apm[row][0], 0);
    for (uint32_t j = 1; j <= 10; ++j) EXPECT_EQ(m->literal_apm[row][j], q16(371 + (j - 1) * 372));
    EXPECT_EQ(m->literal_apm[row][11], 65535);
  }
  for (uint32_t row : {0u, 31u}) {
    EXPECT_EQ(m->slot_apm[row][0], 0);
    for (uint32_t j = 1; j <= 15; ++j) EXPECT_EQ(m->slot_apm[row][j], q16(255 + (j - 1) * 256));
    EXPECT_EQ(m->slot_apm[row][16], 65535);
  }
  // squash(2047) = 2047, so the middle point of the first map is 32752.
  const uint16_t apm1[5] = {0, q16(1023), 32752, q16(3071), 65535};
  for (uint32_t j = 0; j < 5; ++j) EXPECT_EQ(m->is_literal_apm1[287][j], apm1[j]);
  for (uint32_t row : {0u, 63u}) {
    EXPECT_EQ(m->is_literal_apm2[row][0], 0);
    for (uint32_t j = 1; j <= 8; ++j)
      EXPECT_EQ(m->is_literal_apm2[row][j], q16(454 + (j - 1) * 455));
    EXPECT_EQ(m->is_literal_apm2[row][9], 65535);
  }

  EXPECT_EQ(m->mixer_weights[11][7], 0);
  EXPECT_EQ(m->literal_probs_c1[255][255], 128);
  EXPECT_EQ(m->literal_probs_c2[0][0], 128);
  EXPECT_EQ(m->continuation_probs[767], 128);
  EXPECT_EQ(m->nibble_counters[65535], 0x88);
  EXPECT_EQ(m->nibble_counter_probs[15], 32768);
  EXPECT_EQ(m->rep_byte_probs[1023], 128);
  EXPECT_EQ(m->hash_byte_probs[4095], 128);
  EXPECT_EQ(m->order2_states[65535][255], 0);
  EXPECT_EQ(m->state_probs[255], 0x80000000u);
  EXPECT_EQ(m->length_unary_probs[31], 32768);
  EXPECT_EQ(m->length_tree_probs[15][31], 32768);
  EXPECT_EQ(m->slot_probs[8][31], 32768);
  EXPECT_EQ(m->distance_mid_probs[31][25], 32768);
  EXPECT_EQ(m->distance_tree_probs[31][3], 32768);
  EXPECT_EQ(m->distance_low_probs[15], 32768);
  EXPECT_EQ(m->match_kind_probs[2047], 32768);
  EXPECT_EQ(m->is_literal_probs[255][7], 128);
  EXPECT_EQ(m->position_hash[65535], 0u);
}

// An empty payload reads as zero bytes: the code register stays 0 = low, so
// every decision is a 1: every symbol is a literal and every bit a 1. All
// of it is read past the payload's end, so beyond a byte or so the payload
// has run dry: the block fails at the end of its chunk instead of decoding
// on (a long block after its first chunk).
TEST(LzDecode, EmptyPayloadGivesAllFF) {
  release_lz_model();
  const struct {
    uint32_t size;
    Status status;
  } cases[] = {
      {0, Status::ok}, {1, Status::ok}, {7, Status::truncated}, {32769, Status::truncated}};
  for (const auto& c : cases) {
    History h(c.size + 16);
    h.put(0, "xyz");
    uint8_t* out = h.start() + 3;
    ASSERT_EQ(decode_lz(nullptr, 0, out, c.size, h.start()), c.status) << c.size;
    const uint32_t written = c.size < lz_chunk_size ? c.size : lz_chunk_size;
    for (uint32_t i = 0; i < written; ++i) ASSERT_EQ(out[i], 0xFF) << c.size << " " << i;
    EXPECT_EQ(out[written], 0) << "wrote past the block or its first chunk";
  }
  release_lz_model();
}

// A payload of 0xFF bytes keeps the code register at high: every decision is
// a 0: match, kind 4 (recent distance 3, which is 1 at the start of a block),
// length class 0 with tree bit 0 (length 2). Each symbol repeats the two
// bytes before it, which needs two earlier bytes and an even block size.
TEST(LzDecode, AllFFPayloadRepeatsLastTwoBytes) {
  const Bytes payload(16 * 1024, 0xFF);
  release_lz_model();
  {
    History h(2048);
    h.put(0, "abcXY");
    uint8_t* out = h.start() + 5;
    ASSERT_EQ(decode_lz(payload.data(), 16 * 1024, out, 1000, h.start()), Status::ok);
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(out[i], i % 2 ? 'Y' : 'X') << i;
  }
  {
    History h(2048);
    h.put(0, "abcXY");
    EXPECT_EQ(decode_lz(payload.data(), 16 * 1024, h.start() + 5, 999, h.start()), Status::corrupt)
        << "the last match overruns the block";
  }
  {
    History h(2048);
    EXPECT_EQ(decode_lz(payload.data(), 16 * 1024, h.start(), 10, h.start()), Status::corrupt)
        << "a match from before the history start";
    EXPECT_EQ(decode_lz(payload.data(), 16 * 1024, h.start() + 1, 10, h.start()), Status::corrupt);
  }
  release_lz_model();
}

// The first symbol of a block: history class 17, last bytes 0 (whatever
// precedes), and the first match-kind decision without the fourth equality
// flag. History "abXcXdef": R = q - 2 ('e'); only c4 = 'X' equals the byte at
// R - 4, so the flags are 8 and the kind context 128 * 8 + 8 * 15 = 1144.
TEST(LzScripted, FirstSymbolContexts) {
  struct Case {
    uint32_t kind;
    std::set<size_t> kind_entries;  // the j = 0 decision uses 1144 & 1023 = 120
    size_t unary_entry;
  };
  const Case cases[] = {
      {1, {120, 1145}, 16},
      {2, {120, 1145, 1146}, 0},
      {4, {120, 1145, 1146, 1147}, 0},
  };
  for (const Case& c : cases) {
    auto m = fresh_model();
    auto before = fresh_model();
    History h(64);
    h.put(0, "abXcXdef");
    ASSERT_TRUE(encode_script(*m, {lz_rep_match(c.kind, 2)}, h.start() + 8, 2, h.start()));
    EXPECT_EQ(std::string(h.start() + 8, h.start() + 10), "ef");  // every recent distance is 1

    EXPECT_EQ(changed(m->match_kind_probs, before->match_kind_probs), c.kind_entries) << c.kind;
    EXPECT_LT(m->match_kind_probs[120], 32768);
    EXPECT_EQ(changed(m->length_unary_probs, before->length_unary_probs),
              std::set<size_t>{c.unary_entry});
    // Literal-or-match: rep byte 'e', flags & 7 = 0; first map row 16 * 17 + 8;
    // second map row 16 * (8 & 3) + (last bytes 0 & 15) = 0, not 'f' & 15.
    EXPECT_LT(m->is_literal_probs['e'][0], 128);
    EXPECT_NE(changed(m->is_literal_apm1[280], before->is_literal_apm1[280]), std::set<size_t>{});
    EXPECT_NE(changed(m->is_literal_apm2[0], before->is_literal_apm2[0]), std::set<size_t>{});
    EXPECT_EQ(changed(m->is_literal_apm2[6], before->is_literal_apm2[6]), std::set<size_t>{});
  }
}

// Move to front: kind k takes recent distance k - 1 to the front; a new
// distance pushes the last one out. The expected bytes are copied with the
// distances written out by hand.
TEST(LzScripted, RecentDistancesMoveToFront) {
  std::vector<LzSymbol> script = {
      lz_new_match(20, 2), lz_new_match(27, 2), lz_new_match(33, 2), lz_new_match(41, 2),
      // recent: 41 33 27 20
      lz_rep_match(3, 2),   // 27 -> 27 41 33 20
      lz_rep_match(4, 2),   // 20 -> 20 27 41 33
      lz_rep_match(1, 2),   // 20, unchanged
      lz_new_match(50, 2),  // -> 50 20 27 41, 33 drops out
      lz_rep_match(4, 2),   // 41 -> 41 50 20 27
      lz_rep_match(2, 2),   // 50 -> 50 41 20 27
  };
  const uint32_t values[] = {20, 27, 33, 41, 27, 20, 20, 50, 41, 50};

  History h(256);
  for (uint32_t i = 0; i < 64; ++i) h.start()[i] = static_cast<uint8_t>(0x40 + i);
  Bytes expected(h.start(), h.start() + 64);
  for (uint32_t v : values)
    for (int k = 0; k < 2; ++k) expected.push_back(expected[expected.size() - v - 1]);

  auto m = fresh_model();
  auto payload = encode_script(*m, script, h.start() + 64, 20, h.start());
  ASSERT_TRUE(payload);
  EXPECT_EQ(Bytes(h.start(), h.start() + 84), expected);

  // And the decoder agrees.
  History d(256);
  std::copy(h.start(), h.start() + 64, d.start());
  auto dm = fresh_model();
  ASSERT_EQ(decode_lz_block(*dm, *payload, d.start() + 64, 20, d.start(), fastest_kernels),
            Status::ok);
  EXPECT_EQ(Bytes(d.start(), d.start() + 84), expected);
}

// Distance bit layout, decoded from scripted bits: a match (0), kind 0 (1),
// length 4 (class 1: 1 0, tree bit 0), then the five slot bits (slot = 31 -
// bucket), the top bits, the low bits least significant first and the middle
// bits. Checked by where the four copied bytes come from, in the fast form
// (which has a distance coder of its own), and against the reference form:
// the same bytes and the same model after each case.
TEST(LzScripted, DistanceLayout) {
  struct Case {
    const char* bits;  // slot | top | low (least significant first) | middle
    uint32_t value;
  };
  const Case cases[] = {
      {"11111 0", 0},
      {"11111 1", 1},
      {"11110 1", 3},                  // bucket 1
      {"11101 10", 6},                 // bucket 2
      {"11100 10 1", 13},              // bucket 3: 1 10 1
      {"11001 01 1101", 91},           // bucket 6: 1 01 1011
      {"11000 10 0110 1", 214},        // bucket 7: 1 10 [1] 0110
      {"10011 01 1001 101100", 5833},  // bucket 12: 1 01 [101100] 1001
  };
  History h(8192 + 16);
  uint32_t x = 12345;
  for (uint32_t i = 0; i < 8192; ++i) {
    x = x * 1103515245u + 12345u;
    h.start()[i] = static_cast<uint8_t>(x >> 23);
  }
  uint8_t* out = h.start() + 8192;
  for (const Case& c : cases) {
    auto m = fresh_model(), plain = fresh_model();
    const std::vector<uint8_t> script = bits(std::string("0 1 10 0 ") + c.bits);
    ASSERT_EQ(decode_scripted<Kernel::reference>(*plain, script, out, 4, h.start()), Status::ok)
        << c.value;
    const Bytes want(out, out + 4);
    ASSERT_EQ(decode_scripted(*m, script, out, 4, h.start()), Status::ok) << c.value;
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(out[k], *(out + k - c.value - 1)) << c.value;
    EXPECT_TRUE(Bytes(out, out + 4) == want) << c.value;
    EXPECT_EQ(std::memcmp(m.get(), plain.get(), sizeof(LzModel)), 0) << c.value;
  }

  // Bucket 31 gives 2^31 .. 2^32 - 1; 2^32 - 1 must not wrap to a copy from q.
  for (const char* top :
       {"00000 00 0000 0000000000000000000000000", "00000 11 1111 1111111111111111111111111"}) {
    auto m = fresh_model();
    EXPECT_EQ(decode_scripted(*m, bits(std::string("0 1 10 0 ") + top), out, 4, h.start()),
              Status::corrupt);
  }
}

// Length layout: unary class, then the tree bits and raw bits below the
// leading 1. A match at distance value 0 repeats 'A'; the block holds one
// more byte, decoded from the scripted 1s that follow (a literal 0xFF). The
// reference form decodes each script to the same bytes and model.
TEST(LzScripted, LengthLayoutAndLimits) {
  struct Case {
    const char* bits;  // unary class | tree | raw
    uint32_t length;
  };
  const Case cases[] = {
      {"0 0", 2},
      {"0 1", 3},
      {"10 0", 4},
      {"10 1", 5},
      {"110 11", 9},
      {"11110 0010", 20},
      {"111110 0110 1", 47},
      {"111111111111110 1111 1111111110", 32768},  // code 32766, class 14
  };
  const std::string distance_zero = " 11111 0";
  for (const Case& c : cases) {
    History h(c.length + 16), hp(c.length + 16);
    h.put(0, "A");
    hp.put(0, "A");
    auto m = fresh_model(), plain = fresh_model();
    uint8_t* out = h.start() + 1;
    const std::vector<uint8_t> script = bits("0 1 " + std::string(c.bits) + distance_zero);
    ASSERT_EQ(decode_scripted(*m, script, out, c.length + 1, h.start()), Status::ok) << c.length;
    for (uint32_t k = 0; k < c.length; ++k) ASSERT_EQ(out[k], 'A') << c.length << " " << k;
    EXPECT_EQ(out[c.length], 0xFF) << c.length;
    // The reference form of the block loop gives the same bytes and model.
    ASSERT_EQ(decode_scripted<Kernel::reference>(*plain, script, hp.start() + 1, c.length + 1,
                                                 hp.start()),
              Status::ok)
        << c.length;
    EXPECT_TRUE(h.buf == hp.buf) << c.length;
    EXPECT_EQ(std::memcmp(m.get(), plain.get(), sizeof(LzModel)), 0) << c.length;
  }

  History h(40000);
  h.put(0, "A");
  {
    // Length 32769 (class 14, every bit 1) does not fit a chunk.
    auto m = fresh_model();
    EXPECT_EQ(decode_scripted(*m, bits("0 1 111111111111110 1111 1111111111" + distance_zero),
                              h.start() + 1, 32770, h.start()),
              Status::corrupt);
  }
  {
    // An exhausted payload: after the match decision only 1s, so kind 0 and
    // a unary class that never ends; the decoder stops at class 15.
    auto m = fresh_model();
    EXPECT_EQ(decode_scripted(*m, bits("0"), h.start() + 1, 39000, h.start()), Status::corrupt);
  }
}

// Chunks of 32768 bytes: a match may end on a chunk's end but not cross it;
// the countdown's low two bits join the rep-byte context of each literal.
// In all-zero data (guard included) every literal 0 has rep byte 0 and flags
// 15, so its first rep-byte context is 960 + 16 * (countdown & 3) + 1.
TEST(LzScripted, ChunkCountdown) {
  const auto rep_groups = [](const LzModel& m) {
    std::set<uint32_t> groups;
    for (uint32_t r = 0; r < 4; ++r)
      if (m.rep_byte_probs[960 + 16 * r + 1] != 128) groups.insert(r);
    return groups;
  };
  {
    History h(64);
    auto m = fresh_model();
    ASSERT_TRUE(encode_script(*m, {lz_literal(0)}, h.start(), 1, h.start()));
    EXPECT_EQ(rep_groups(*m), std::set<uint32_t>{1});  // the countdown before the symbol
  }
  {
    History h(64);
    auto m = fresh_model();
    ASSERT_TRUE(
        encode_script(*m, {lz_literal(0), lz_literal(0), lz_literal(0)}, h.start(), 3, h.start()));
    EXPECT_EQ(rep_groups(*m), (std::set<uint32_t>{3, 2, 1}));
  }
  {
    // 32769 bytes: two chunks. Literal (countdown 32768), a match filling
    // the chunk, then the second chunk's one literal (countdown 1).
    History h(40000);
    auto m = fresh_model();
    auto payload = encode_script(*m, {lz_literal(0), lz_new_match(0, 32767), lz_literal(0)},
                                 h.start(), 32769, h.start());
    ASSERT_TRUE(payload);
    EXPECT_EQ(rep_groups(*m), (std::set<uint32_t>{0, 1}));
    History d(40000);
    d.start()[32769] = 0x55;
    auto dm = fresh_model();
    ASSERT_EQ(decode_lz_block(*dm, *payload, d.start(), 32769, d.start(), fastest_kernels),
              Status::ok);
    EXPECT_EQ(d.start()[32768], 0);
    EXPECT_EQ(d.start()[32769], 0x55);
  }
  {
    // One byte further and the match crosses into the second chunk.
    History h(40000);
    auto m = fresh_model();
    EXPECT_FALSE(
        encode_script(*m, {lz_literal(0), lz_new_match(0, 32768)}, h.start(), 32769, h.start()));
    auto m2 = fresh_model();
    EXPECT_FALSE(encode_script(*m2, {lz_literal(0), lz_new_match(0, 4)}, h.start(), 4, h.start()))
        << "a match longer than the rest of the block";
  }
}

// The first literal of a block uses b1 = 0 for its rows, its nibble context
// and its hash-byte context, whatever byte precedes it.
TEST_P(LzLiteral, FirstLiteralUsesLastByteZero) {
  History h(64);
  h.put(0, "Hello");
  auto m = fresh_model();
  auto before = fresh_model();
  ASSERT_TRUE(encode(*m, {lz_literal('z')}, h.start() + 5, 1, h.start()));
  EXPECT_NE(changed(m->literal_probs_c1[0], before->literal_probs_c1[0]), std::set<size_t>{});
  EXPECT_EQ(changed(m->literal_probs_c1['o'], before->literal_probs_c1['o']), std::set<size_t>{});
  EXPECT_NE(changed(m->literal_probs_c2['l'], before->literal_probs_c2['l']), std::set<size_t>{});
  EXPECT_NE(changed(m->order2_states[256 * 'l'], before->order2_states[256 * 'l']),
            std::set<size_t>{});
  for (size_t i : changed(m->hash_byte_probs, before->hash_byte_probs)) EXPECT_LT(i, 128u);
  // Nibble context 256 * (64 * ('l' >> 5) + 8 * ('l' >> 5) + 0): counters
  // 55296.., two to a byte.
  for (size_t i : changed(m->nibble_counters, before->nibble_counters)) {
    EXPECT_GE(i, 55296u / 2);
    EXPECT_LT(i, (55296u + 255) / 2 + 1);
  }
  for (size_t i : changed(m->continuation_probs, before->continuation_probs)) EXPECT_LT(i, 256u);
}

// The continuation context after a match whose next byte would be 0x41: it
// starts at 514 and follows 512 + 2 c0 + e while the bits agree (the eighth
// bit under 513); a first bit of 1 leaves for 256 + 3 at once.
TEST_P(LzLiteral, ContinuationContextsAfterMatch) {
  struct Case {
    uint32_t literal;
    std::set<size_t> contexts;
  };
  const Case cases[] = {
      {0x40, {514, 517, 522, 532, 552, 592, 672, 513}},
      {0x80, {514, 259, 262, 268, 280, 304, 352, 448}},
  };
  for (const Case& c : cases) {
    History h(64);
    h.put(0, "QRAB\x41ST");
    auto m = fresh_model();
    auto before = fresh_model();
    // Copy "AB" from position 2 (distance value 4); the byte after it is 0x41.
    ASSERT_TRUE(
        encode(*m, {lz_new_match(4, 2), lz_literal(c.literal)}, h.start() + 7, 3, h.start()));
    EXPECT_EQ(changed(m->continuation_probs, before->continuation_probs), c.contexts) << c.literal;
  }
}

// The hash prediction of the last literal: the byte after the latest earlier
// occurrence of the three-byte context, trusted by how far back the bytes
// agree. Its quality q puts the literal's hash-byte contexts at 32 q + ...
// (the literal opens a block, so b1 is 0).
TEST_P(LzLiteral, HashPredictionQuality) {
  struct Case {
    std::string before;  // coded as literals in a first block
    uint32_t quality;
  };
  const Case cases[] = {
      {"abcdeX012abcde", 3},
      {"abcdeX012Zbcde", 2},
      {"abcdeX012ZYcde", 1},
      {"abcdeX012aZcde", 1},  // agreement at q - 5 alone counts for nothing
      // 'g' 'P' 'b' has the hash of 'c' 'd' 'e' but other bytes.
      {"abcdeX012abgPb", 0},
      // 'X' was coded at position 0 under the zero context: entry 0 is "none".
      {std::string("X12\0\0\0", 6), 0},
  };
  for (const Case& c : cases) {
    History h(64);
    h.put(0, c.before);
    const uint32_t n = static_cast<uint32_t>(c.before.size());
    std::vector<LzSymbol> literals;
    for (char ch : c.before) literals.push_back(lz_literal(static_cast<uint8_t>(ch)));
    auto m = fresh_model();
    ASSERT_TRUE(encode(*m, literals, h.start(), n, h.start()));
    auto snapshot = std::make_unique<LzModel>(*m);
    ASSERT_TRUE(encode(*m, {lz_literal('X')}, h.start() + n, 1, h.start()));
    const auto touched = changed(m->hash_byte_probs, snapshot->hash_byte_probs);
    ASSERT_FALSE(touched.empty());
    for (size_t i : touched) EXPECT_EQ(i / 32, c.quality) << c.before;
  }
}

// A mixer sum of 2^27 or more gives t = 4095 (map column 10, fraction 4085,
// nearer point 11); below -2^27 gives t = 0 (point 0). All inputs at their
// maximum, all weights at one end; the first bit of the block's first
// literal uses map row 2 * 1 + 0.
TEST_P(LzLiteral, MixerSumLimits) {
  struct Case {
    int16_t weight;
    uint32_t literal;
    size_t point;
    uint16_t after;
  };
  const Case cases[] = {
      {32767, 0x00, 11, 65535 - 1024},  // a 0 where 65535 predicted a 1
      {-32768, 0xFF, 0, 1024},          // a 1 where 0 predicted a 0
  };
  for (const Case& c : cases) {
    auto m = fresh_model();
    for (auto& row : m->mixer_weights)
      for (int16_t& w : row) w = c.weight;
    std::memset(m->literal_probs_c1, 255, sizeof m->literal_probs_c1);
    std::memset(m->literal_probs_c2, 255, sizeof m->literal_probs_c2);
    std::memset(m->continuation_probs, 255, sizeof m->continuation_probs);
    std::memset(m->rep_byte_probs, 255, sizeof m->rep_byte_probs);
    std::memset(m->hash_byte_probs, 255, sizeof m->hash_byte_probs);
    for (uint32_t& s : m->state_probs) s = 0xFFFFFF00u;
    for (uint16_t& p : m->nibble_counter_probs) p = 65535;
    auto before = std::make_unique<LzModel>(*m);
    History h(16);
    ASSERT_TRUE(encode(*m, {lz_literal(c.literal)}, h.start(), 1, h.start()));
    EXPECT_EQ(m->literal_apm[2][c.point], c.after);
    EXPECT_EQ(changed(m->literal_apm[2], before->literal_apm[2]), std::set<size_t>{c.point});
  }
}

// Four-bit counters, two to a byte, and the 127 limit of the state counts.
// The first literal 0 in all-zero data runs its eight bits through nodes 0,
// 1, 3, 7, 15, 16, 18, 22 of nibble context 0; every counter starts at 1 and
// a 0 takes it to 0 (a second literal 0, same context, leaves it there).
// Each bit also updates the counter of state 0 (a fresh row).
TEST_P(LzLiteral, CounterLimits) {
  auto m = fresh_model();
  std::memset(m->nibble_counters, 0x11, sizeof m->nibble_counters);
  m->state_probs[0] = 0x80000000u | 126;
  History h(16);
  ASSERT_TRUE(encode(*m, {lz_literal(0)}, h.start(), 1, h.start()));
  const std::pair<size_t, uint8_t> expected[] = {{0, 0x00}, {1, 0x01}, {3, 0x01}, {7, 0x01},
                                                 {8, 0x10}, {9, 0x10}, {11, 0x10}};
  uint8_t want[64];
  std::memset(want, 0x11, sizeof want);
  for (auto [at, value] : expected) want[at] = value;
  EXPECT_EQ(0, std::memcmp(m->nibble_counters, want, sizeof want));
  EXPECT_EQ(m->nibble_counters[64], 0x11);
  // Eight updates after a 0 from count 126: the count stops at 127 after
  // the first, the probability goes on at rate 3 (worked by hand).
  EXPECT_EQ(m->state_probs[0], 0x79E1B47Fu);

  ASSERT_TRUE(encode(*m, {lz_literal(0)}, h.start() + 1, 1, h.start()));
  EXPECT_EQ(0, std::memcmp(m->nibble_counters, want, sizeof want));

  // From count 127 all eight updates run at rate 3 and the count stays.
  auto m1 = fresh_model();
  m1->state_probs[0] = 0x80000000u | 127;
  History h1(16);
  ASSERT_TRUE(encode(*m1, {lz_literal(0)}, h1.start(), 1, h1.start()));
  EXPECT_EQ(m1->state_probs[0], 0x7A1F1E7Fu);

  // A counter at 15 stays 15 after a 1 and leaves its neighbour alone: the
  // literal 0xFF visits only even counters (nodes 0, 2, 6, 14, 240, 242, 246,
  // 254), the low halves of bytes holding 1 in their high halves.
  auto m2 = fresh_model();
  std::memset(m2->nibble_counters, 0x1F, sizeof m2->nibble_counters);
  History h2(16);
  ASSERT_TRUE(encode(*m2, {lz_literal(0xFF)}, h2.start(), 1, h2.start()));
  for (size_t i = 0; i < 128; ++i) ASSERT_EQ(m2->nibble_counters[i], 0x1F) << i;
}

// Bulk copies and the plain byte loop agree for every overlap. With the
// block ending at the match's end nothing else changes; with room behind
// it, only the bytes behind it may (the symbols after the match rewrite
// them), and never past the room.
TEST(LzCopy, FastCopyEqualsPlain) {
  for (size_t dist = 1; dist <= 40; ++dist) {
    for (uint32_t len : {1u, 2u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 39u, 40u, 41u, 100u}) {
      for (const size_t room : {size_t{len}, size_t{len} + 1, size_t{16}, size_t{120}}) {
        if (room < len) continue;
        Bytes a(200), b(200);
        for (size_t i = 0; i < 200; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 37 + 1);
        copy_match_plain(a.data() + 50, dist, len);
        copy_match_fast(b.data() + 50, dist, len, room);
        const auto end = static_cast<std::ptrdiff_t>(50 + len);
        ASSERT_TRUE(std::equal(a.begin(), a.begin() + end, b.begin())) << dist << " " << len;
        const auto room_end = static_cast<std::ptrdiff_t>(50 + room);
        ASSERT_TRUE(std::equal(a.begin() + room_end, a.end(), b.begin() + room_end))
            << dist << " " << len << " " << room;
      }
    }
  }
}

// Literal-heavy data for the fast-path checks: random bytes (literals only),
// words from a small vocabulary with typos (literals and short matches), and
// noisy little-endian counters.
Bytes literal_heavy_data(size_t size) {
  uint64_t x = 12345;
  auto next = [&x] {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(x >> 33);
  };
  static const char* const words[] = {"the ",   "model ", "of ", "bits ",   "and ", "literal ",
                                      "match ", "{\n",    "}\n", "return ", "x = ", "0x"};
  Bytes out;
  while (out.size() < size / 3) out.push_back(static_cast<uint8_t>(next()));
  while (out.size() < 2 * size / 3) {
    const uint32_t r = next();
    if (r % 7 == 0) out.push_back(static_cast<uint8_t>(r >> 8));
    for (const char* w = words[(r >> 16) % 12]; *w != 0; ++w)
      out.push_back(static_cast<uint8_t>(*w));
  }
  for (uint32_t v = 0; out.size() < size; ++v) {
    const uint32_t w = v * 8 + (next() & 3);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  out.resize(size);
  return out;
}

std::vector<Bytes> encode_with(LzModel& m, const Bytes& data, const std::vector<uint32_t>& sizes,
                               Kernels kernels) {
  History h(data.size());
  std::copy(data.begin(), data.end(), h.start());
  test::LzGreedyParser parser(h.start());
  std::vector<Bytes> payloads;
  size_t at = 0;
  for (uint32_t n : sizes) {
    auto payload = test::encode_lz_block(m, parser, h.start() + at, n, h.start(), kernels);
    EXPECT_TRUE(payload);
    payloads.push_back(payload ? *payload : Bytes{});
    at += n;
  }
  return payloads;
}

Bytes decode_with(LzModel& m, const std::vector<Bytes>& payloads,
                  const std::vector<uint32_t>& sizes, size_t total, Kernels kernels) {
  History h(total);
  size_t at = 0;
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(decode_lz_block(m, payloads[i], h.start() + at, sizes[i], h.start(), kernels),
              Status::ok);
    at += sizes[i];
  }
  return Bytes(h.start(), h.start() + total);
}

// The fast literal coder (vector mixer, table-driven steps, unrolled bits)
// against the plain reference: both encoders write the same payloads, both
// decoders give back the data, and all four runs leave the same model.
TEST(LzFastPath, LiteralCoderEqualsPlain) {
  const size_t size = sizeof(void*) == 4 ? 90000 : 600000;
  const Bytes data = literal_heavy_data(size);
  const std::vector<uint32_t> sizes = {static_cast<uint32_t>(size / 3) + 5,
                                       static_cast<uint32_t>(size / 3),
                                       static_cast<uint32_t>(size - 2 * (size / 3) - 5)};
  auto ef = fresh_model(), ep = fresh_model();
  const std::vector<Bytes> pf = encode_with(*ef, data, sizes, fastest_kernels);
  const std::vector<Bytes> pp = encode_with(*ep, data, sizes, reference_kernels);
  ASSERT_TRUE(pf == pp);
  EXPECT_EQ(std::memcmp(ef.get(), ep.get(), sizeof(LzModel)), 0);
  // Every decoder form: the reference, and each level with the assembly
  // decision and with its C form.
  for (const Kernels k : test::kernel_forms()) {
    SCOPED_TRACE(test::form_name(k));
    auto d = fresh_model();
    EXPECT_TRUE(decode_with(*d, pf, sizes, size, k) == data);
    EXPECT_EQ(std::memcmp(ef.get(), d.get(), sizeof(LzModel)), 0);
  }
  // One model through the blocks with the form changing from block to
  // block: what a fast form keeps beside the model for a block (the literal
  // coder's stretch cache) must be formed afresh from the model each time.
  const std::vector<Kernels> forms = test::kernel_forms();
  for (size_t first = 0; first < forms.size(); ++first) {
    auto d = fresh_model();
    History h(size);
    size_t at = 0;
    for (size_t i = 0; i < pf.size(); ++i) {
      const Kernels k = forms[(first + i) % forms.size()];
      SCOPED_TRACE(test::form_name(k));
      EXPECT_EQ(decode_lz_block(*d, pf[i], h.start() + at, sizes[i], h.start(), k), Status::ok);
      at += sizes[i];
    }
    EXPECT_TRUE(Bytes(h.start(), h.start() + size) == data);
    EXPECT_EQ(std::memcmp(ef.get(), d.get(), sizeof(LzModel)), 0);
  }
}

// The vector weight update at the ends of its ranges: inputs +-2048, errors
// up to +-4095 and weights at the 16-bit limits, where the saturating add
// must clamp exactly as the plain update does; and the vector dot product
// and its clamped output there. A build without SSE2 (the
// 32-bit preset: plain -m32) has no vector path to compare, so there the test
// is skipped and says so.
TEST(LzFastPath, VectorTrainingEqualsPlainAtTheLimits) {
#if !defined(__SSE2__)
  GTEST_SKIP() << "no vector path in this build (no SSE2)";
#else
  const int16_t xs[] = {-2048, -2047, -1025, -1, 0, 1, 3, 1023, 2047};
  const int32_t es[] = {-4095, -4094, -2049, -1, 0, 1, 2, 2048, 4094};
  const int16_t ws[] = {-32768, -32767, -32000, -1, 0, 1, 31999, 32766, 32767};
  for (int16_t x0 : xs) {
    for (int32_t e : es) {
      int16_t x[8], wp[8], wf[8];
      for (int i = 0; i < 8; ++i) {
        x[i] = static_cast<int16_t>(i % 2 ? x0 : -x0 / 3);
        wp[i] = wf[i] = ws[(i + static_cast<int>(e & 7)) % 9];
      }
      lz_detail::literal_train_plain(wp, x, e);
      const __m128i xv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
      const __m128i r = lz_detail::literal_train_sse2(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(wf)), xv, e);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(wf), r);
      for (int i = 0; i < 8; ++i) ASSERT_EQ(wf[i], wp[i]) << x[i] << " " << e;
      EXPECT_EQ(
          lz_detail::literal_mix_sse2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wp)), xv),
          lz_detail::literal_mix_plain(wp, x));
    }
  }
  // The clamped mixer output against the plain clamp of the plain dot
  // product, up to the largest sums of either sign (every weight and input
  // at a limit) and across both ends of the clamp.
  const auto plain_clamped = [](const int16_t* w, const int16_t* x) {
    const int32_t t = (lz_detail::literal_mix_plain(w, x) >> 16) + 2048;
    return static_cast<uint32_t>(t < 0 ? 0 : (t > 4095 ? 4095 : t));
  };
  for (const int16_t w0 : {int16_t{-32768}, int16_t{-3000}, int16_t{-1}, int16_t{0}, int16_t{1},
                           int16_t{2500}, int16_t{32767}}) {
    for (const int16_t x0 : xs) {
      for (int ones = 0; ones <= 8; ++ones) {
        int16_t w[8], x[8];
        for (int i = 0; i < 8; ++i) {
          w[i] = i < ones ? w0 : static_cast<int16_t>(-w0 / 2);
          x[i] = x0;
        }
        EXPECT_EQ(lz_detail::literal_mix_clamped_sse2(
                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(w)),
                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(x))),
                  plain_clamped(w, x))
            << w0 << " " << x0 << " " << ones;
      }
    }
  }
#endif
}

}  // namespace
}  // namespace px
