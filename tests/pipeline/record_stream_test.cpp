// Byte reader, record tags, the signature check and method records.
#include <gtest/gtest.h>

#include "common/byte_reader.h"
#include "pipeline/record_stream.h"
#include "tests/support/archive_writer.h"

namespace px {
namespace {

using test::Bytes;

ByteReader over(const Bytes& b) { return ByteReader{b.data(), b.data() + b.size()}; }

TEST(ByteReader, ReadsPastTheEndAsZeroAndStaysAtTheEnd) {
  const Bytes b = {0x11, 0x22, 0x33};
  ByteReader r = over(b);
  EXPECT_EQ(r.read_u32le(), 0x00332211u);  // the missing fourth byte counts 0
  EXPECT_EQ(r.cur, r.end);
  EXPECT_EQ(r.read_byte(), 0);
  EXPECT_EQ(r.read_u32le(), 0u);
  EXPECT_EQ(r.cur, r.end);

  ByteReader s = over(b);
  s.skip(2);
  EXPECT_EQ(s.read_byte(), 0x33);
  s = over(b);
  s.skip(0xFFFFFFFFu);  // a skip past the end stops at the end
  EXPECT_EQ(s.cur, s.end);
}

TEST(ByteReader, Leb128) {
  struct Case {
    Bytes in;
    uint32_t value;
    size_t used;
  };
  const Case cases[] = {
      {{0x00}, 0, 1},
      {{0x7F}, 127, 1},
      {{0x80, 0x01}, 128, 2},  // no bias, unlike record tags
      {{0xE5, 0x8E, 0x26}, 624485, 3},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFFu, 5},
      // The sixth group lands on bit 35 mod 32 = 3.
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 8, 6},
      // A missing continuation byte ends the number with the groups so far.
      {{0xFF, 0x81}, 0x7F | (1u << 7), 2},
  };
  for (const Case& c : cases) {
    ByteReader r = over(c.in);
    EXPECT_EQ(r.read_leb128(), c.value);
    EXPECT_EQ(static_cast<size_t>(r.cur - c.in.data()), c.used);
  }
}

TEST(ByteReader, SideDataLongerThanTheRestTakesAndSkipsNothing) {
  // Length 5 with 3 bytes left: the vector stays empty and the 3 bytes are
  // what the next reads see.
  const Bytes b = {5, 0, 0, 0, 0xA, 0xB, 0xC};
  ByteReader r = over(b);
  EXPECT_TRUE(r.read_side_data().empty());
  EXPECT_EQ(r.read_byte(), 0xA);

  const Bytes exact = {3, 0, 0, 0, 0xA, 0xB, 0xC};
  r = over(exact);
  EXPECT_EQ(test::bytes_of(r.read_side_data()), (Bytes{0xA, 0xB, 0xC}));
  EXPECT_EQ(r.cur, r.end);

  const Bytes leb = {0x82, 0x00, 7, 8, 9};  // LEB128 length 2 in two bytes
  r = over(leb);
  EXPECT_EQ(test::bytes_of(r.read_side_data_leb128()), (Bytes{7, 8}));
  EXPECT_EQ(r.read_byte(), 9);
}

TEST(RecordTag, DecodesEveryForm) {
  struct Case {
    Bytes in;
    RecordTag tag;
    size_t used;
  };
  const Case cases[] = {
      {{0x4B}, {4, 11, 0}, 1},               // method record, length 4
      {{0xAE, 0x01}, {18, 14, 0}, 2},        // signature record
      {{0x1F, 0x0F}, {1, 30, 0}, 2},         // type 30 via escape
      {{0xAF, 0x01, 0x1E}, {18, 14, 1}, 3},  // type 14, subtype 1 via escape
      {{0x0F, 0x00}, {0, 15, 0}, 2},         // escape 0 is type 15 itself
      {{0x0F, 0xF7}, {0, 7, 15}, 2},         // largest one-byte subtype escape
      {{0x0F, 0xF8, 0x02}, {0, 8, 16}, 3},   // w = 248 + 0 + 16 = 264
      {{0x0F, 0xFF, 0xFF}, {0, 7, 143}, 3},  // w = 248 + 7 + 2040 = 2295
      // Biased base-128: two bytes start at 128, three at 128 + 2^14.
      {{0x80, 0x00}, {8, 0, 0}, 2},
      {{0xFF, 0x7F}, {(128 + 127 + (127u << 7)) >> 4, (128 + 127 + (127u << 7)) & 15, 0}, 2},
      {{0x80, 0x80, 0x00}, {(128u + 16384) >> 4, 0, 0}, 3},
      // Missing bytes: a lone 0x8F at the end is V = 15 + 128 (type 15,
      // length 8) and its escape byte is missing, so the type stays 15.
      {{0x8F}, {8, 15, 0}, 1},
      // A two-byte escape whose second byte is missing: w = 248.
      {{0x0F, 0xF8}, {0, 8, 15}, 2},
      {{}, {0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    ByteReader r = over(c.in);
    const RecordTag t = read_record_tag(r);
    EXPECT_EQ(t.length, c.tag.length) << testing::PrintToString(c.in);
    EXPECT_EQ(t.type, c.tag.type) << testing::PrintToString(c.in);
    EXPECT_EQ(t.subtype, c.tag.subtype) << testing::PrintToString(c.in);
    EXPECT_EQ(static_cast<size_t>(r.cur - c.in.data()), c.used);
  }
}

TEST(RecordTag, LongTagValuesWrapAt32Bits) {
  // Five bytes reach past 2^32; the value wraps and the fifth group's shift is 28.
  const Bytes b = {0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  uint32_t v = 127;
  for (uint32_t k = 1; k < 5; ++k) v += (127u + 1u) << (7 * k);
  ByteReader r = over(b);
  const RecordTag t = read_record_tag(r);
  EXPECT_EQ(t.type, v & 15u);
  EXPECT_EQ(t.length, v >> 4);
  // A sixth group shifts by 35 mod 32 = 3.
  const Bytes six = {0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
  uint32_t w = 0;
  for (uint32_t k = 1; k < 6; ++k) w += 1u << ((7 * k) & 31);
  r = over(six);
  const RecordTag u = read_record_tag(r);
  EXPECT_EQ(u.length << 4 | u.type, w);
}

TEST(RecordTag, WriterRoundTripsEveryTypeAndForm) {
  for (uint32_t type = 0; type <= 30; ++type) {
    for (uint32_t length : {0u, 1u, 7u, 8u, 1000u, (1u << 28) - 1}) {
      const Bytes b = test::encode_record_tag(type, length);
      ByteReader r = over(b);
      const RecordTag t = read_record_tag(r);
      EXPECT_EQ(t.type, type);
      EXPECT_EQ(t.length, length);
      EXPECT_EQ(t.subtype, 0u);
      EXPECT_EQ(r.cur, r.end);
    }
  }
  for (uint32_t type = 0; type <= 15; ++type) {
    for (uint32_t subtype = 1; subtype <= 143; ++subtype) {
      const uint32_t w = subtype << 4 | type;
      if (w > 2295) continue;
      const Bytes b = test::encode_record_tag(type, 3, subtype);
      EXPECT_EQ(b.size(), w < 248 ? 2u : 3u);
      ByteReader r = over(b);
      const RecordTag t = read_record_tag(r);
      EXPECT_EQ(t.type, type);
      EXPECT_EQ(t.subtype, subtype);
      EXPECT_EQ(t.length, 3u);
    }
  }
}

Bytes canonical_start() { return test::ArchiveWriter().signature().bytes(); }

TEST(Signature, CanonicalStart) {
  const Bytes b = canonical_start();
  Bytes expected = {0xAE, 0x01};
  for (char ch : std::string("Pelorix 0.09 alpha")) expected.push_back(static_cast<uint8_t>(ch));
  expected.insert(expected.end(), {0x1F, 0x0F, 0x09});
  ASSERT_EQ(b, expected);
  ByteReader r = over(b);
  EXPECT_EQ(check_signature(r), Status::ok);
  EXPECT_EQ(r.cur, r.end);
}

TEST(Signature, Rejections) {
  const Bytes good = canonical_start();
  auto check = [](const Bytes& b) {
    ByteReader r = over(b);
    return check_signature(r) == Status::ok;
  };
  ASSERT_EQ(good.size(), 23u);
  Bytes last_not_9 = good;
  last_not_9[22] = 8;
  EXPECT_FALSE(check(last_not_9));
  EXPECT_FALSE(check(Bytes(good.begin(), good.end() - 1)));  // ends right after 0F
  Bytes text_differs = good;
  text_differs[5] ^= 0x20;
  EXPECT_FALSE(check(text_differs));
  EXPECT_FALSE(check(Bytes(good.begin(), good.begin() + 10)));  // truncated text
  EXPECT_FALSE(check({}));
  // Wrong lengths for the two tags.
  EXPECT_FALSE(check(
      test::ArchiveWriter().tag(14, 17).text("Pelorix 0.09 alph").tag(30, 1).byte(9).bytes()));
  EXPECT_FALSE(check(
      test::ArchiveWriter().tag(14, 18).text("Pelorix 0.09 alpha").tag(30, 2).byte(9).bytes()));
  // Any escape form that yields type 14 is accepted (subtype ignored).
  Bytes escaped = {0xAF, 0x01, 0x1E};
  escaped.insert(escaped.end(), good.begin() + 2, good.end());
  EXPECT_TRUE(check(escaped));
}

TEST(MethodRecord, FieldsByCountAndMissingBytes) {
  struct Case {
    Bytes in;
    uint32_t count;
    MethodRecord expected;
  };
  const Case cases[] = {
      {{}, 0, {0, 0, 0, 0, 0}},
      {{7}, 1, {7, 0, 0, 0, 0}},
      {{7, 0}, 2, {7, 65536, 0, 0, 0}},
      {{7, 0, 15}, 3, {7, 65536, 1u << 20, 0, 0}},
      {{7, 0, 0, 0}, 4, {7, 65536, 65536, 20, 18}},
      {{7, 15, 191, 0xA5}, 4, {7, 1u << 20, 1u << 31, 30, 23}},
      {{7, 1, 2, 0xFF, 0xEE}, 9, {7, 2 * 65536, 3 * 65536, 35, 33}},
      // Count 4 but the data ends after the first byte: missing bytes read 0.
      {{3}, 4, {3, 65536, 65536, 20, 18}},
  };
  for (const Case& c : cases) {
    ByteReader r = over(c.in);
    MethodRecord m;
    m.method = 99;  // every field is overwritten
    m.second_size = 99;
    read_method_record(r, c.count, m);
    EXPECT_EQ(m.method, c.expected.method);
    EXPECT_EQ(m.match_history_size, c.expected.match_history_size);
    EXPECT_EQ(m.second_size, c.expected.second_size);
    EXPECT_EQ(m.hash_bits, c.expected.hash_bits);
    EXPECT_EQ(m.match_bits, c.expected.match_bits);
    const size_t want_used = std::min<size_t>({c.count, 4, c.in.size()});
    EXPECT_EQ(static_cast<size_t>(r.cur - c.in.data()), want_used);
  }
}

TEST(SizeCode, Table) {
  const std::pair<uint8_t, uint32_t> units[] = {
      {0, 1},      {1, 2},      {14, 15},    {15, 16},     {16, 17},     {31, 32},    {32, 34},
      {47, 64},    {48, 68},    {63, 128},   {64, 136},    {79, 256},    {80, 272},   {111, 1024},
      {127, 2048}, {143, 4096}, {159, 8192}, {175, 16384}, {191, 32768}, {206, 63488}};
  for (auto [code, v] : units) EXPECT_EQ(decode_size_code(code), v << 16) << int(code);
  // From 207 on the shift overflows and only the low 32 bits remain.
  for (uint8_t code : {uint8_t{207}, uint8_t{223}, uint8_t{239}, uint8_t{255}})
    EXPECT_EQ(decode_size_code(code), 0u) << int(code);
  EXPECT_EQ(decode_size_code(208), 256u << 20);
  EXPECT_EQ(decode_size_code(254), 3u << 30);
  for (uint32_t code = 1; code <= 206; ++code)
    EXPECT_GT(decode_size_code(static_cast<uint8_t>(code)),
              decode_size_code(static_cast<uint8_t>(code - 1)));
}

}  // namespace
}  // namespace px
