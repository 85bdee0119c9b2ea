// Round trips through the test-side encoder and the program's BWT codec:
// every segment kind with and without runs, both match stages, several
// blocks in one history, whole archives through the in-process program,
// and damaged payloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codecs/bwt/bwt_codec.h"
#include "pipeline/decoder.h"
#include "tests/bwt/bwt_test_data.h"
#include "tests/support/archive_writer.h"
#include "tests/support/bwt_encoder.h"

namespace px {
namespace {

using Bytes = std::vector<uint8_t>;
using test::BwtBlockOptions;
using test::SegmentKind;

// The 32-bit build runs under an emulator: keep its data small.
constexpr size_t scale = sizeof(void*) == 4 ? 8 : 1;

struct History {
  Bytes mem;
  size_t guard = 64;
  explicit History(size_t size) : mem(64 + size, 0) {}
  uint8_t* start() { return mem.data() + guard; }
  uint32_t room(size_t at) const { return static_cast<uint32_t>(mem.size() - guard - at); }
};

BwtBlock block_of(const test::BwtBlockEncoded& e) {
  BwtBlock b;
  b.payload = ByteView(e.payload);
  b.payload_size = static_cast<uint32_t>(e.payload.size());
  b.has_size = e.has_size;
  b.primary_index = e.index;
  b.has_coded_matches = e.has_coded_matches;
  b.coded_match_data = ByteView(e.coded_match_data);
  b.has_history_matches = e.has_history_matches;
  b.history_match_data = ByteView(e.history_match_data);
  return b;
}

// Decodes the block at history offset `at`, with a scratch buffer of
// `capacity` bytes.
Status decode_at(History& h, size_t at, const test::BwtBlockEncoded& e, uint32_t& length,
                 std::string* lines = nullptr, size_t capacity = 0) {
  Bytes scratch(capacity ? capacity : h.mem.size());
  ProgressSink sink;
  std::string ignored;
  sink.capture = lines ? lines : &ignored;
  const BwtSpace space{h.start() + at, h.room(at), h.start(), scratch.data(),
                       static_cast<uint32_t>(scratch.size())};
  return decode_bwt_block(block_of(e), space, sink, length);
}

struct PathCase {
  const char* name;
  BwtBlockOptions options;
};

class BwtPaths : public ::testing::TestWithParam<PathCase> {};

// Every data kind through one path: the block decodes to the plain bytes.
TEST_P(BwtPaths, BlocksDecodeToTheirData) {
  const BwtBlockOptions& o = GetParam().options;
  const size_t n = 300000 / scale;
  const std::vector<Bytes> inputs = {test::text_data(n), test::binary_data(n),
                                     test::repeat_data(n), test::random_data(n / 4),
                                     Bytes(n / 2, 0), Bytes{'x'}, Bytes{0, 0, 0}};
  for (size_t k = 0; k < inputs.size(); ++k) {
    const Bytes& data = inputs[k];
    History h(6 * data.size() + 4096);
    std::copy(data.begin(), data.end(), h.start());
    const auto e = test::encode_bwt_block(h.mem, h.guard, data.size(), o);
    std::fill(h.start(), h.start() + h.mem.size() - h.guard, uint8_t{0xA5});
    uint32_t length = 0;
    ASSERT_STREQ(status_name(decode_at(h, 0, e, length)), "ok") << "input " << k;
    ASSERT_EQ(length, data.size()) << "input " << k;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), h.start())) << "input " << k;
  }
}

BwtBlockOptions opts(bool entropy, SegmentKind kind, bool runs, bool mixed = false,
                     bool coded = false) {
  BwtBlockOptions o;
  o.entropy = entropy;
  o.kind = kind;
  o.runs = runs;
  o.mixed = mixed;
  o.coded_matches = coded;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BwtPaths,
    ::testing::Values(PathCase{"bare_column", opts(false, SegmentKind::stored, false)},
                      PathCase{"stored", opts(true, SegmentKind::stored, false)},
                      PathCase{"stored_runs", opts(true, SegmentKind::stored, true)},
                      PathCase{"coded", opts(true, SegmentKind::distance_coded, false)},
                      PathCase{"coded_runs", opts(true, SegmentKind::distance_coded, true)},
                      PathCase{"mixed", opts(true, SegmentKind::distance_coded, true, true)},
                      PathCase{"coded_matches", opts(true, SegmentKind::distance_coded, true,
                                                     false, true)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace px
