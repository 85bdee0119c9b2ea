// Round trips through the test-side encoder and CmModel::decode_block: both
// run the same model code, so every byte must come back, over several blocks
// with one model and with model parameters from tiny to huge.
#include <gtest/gtest.h>

#include <algorithm>

#include "codecs/cm/cm_model.h"
#include "tests/cm/cm_test_data.h"
#include "tests/support/cm_encoder.h"
#include "tests/support/kernels.h"
#include "tests/support/sample_data.h"

#if defined(__SANITIZE_ADDRESS__)
// Models too large for the machine must be refused (out_of_memory), not abort.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace px {
namespace {

using test::encode_cm_block;
using test::make_cm_model;

class CmRoundTrip : public ::testing::Test {};

struct Block {
  std::vector<uint8_t> data;
  bool reset_apm = false;  // codec byte 1
};

// Encodes the blocks in order with one model and decodes them with another
// built from the same parameters. Returns the total payload size.
// With may_be_refused a model the machine has no memory for is accepted
// (and nothing is coded).
size_t round_trip(const std::vector<Block>& blocks, uint32_t hash_bits, uint32_t match_bits,
                  uint32_t history, bool may_be_refused = false) {
  CmModelPtr enc, dec;
  for (CmModelPtr* m : {&enc, &dec}) {
    const Status s = create_cm_model(hash_bits, match_bits, history, *m);
    if (s == Status::out_of_memory && may_be_refused) return 0;
    EXPECT_EQ(s, Status::ok);
    if (s != Status::ok) return 0;
  }
  if (history == 0xFFFF0000u) {
    EXPECT_EQ(dec->match_model.position_mask, 0xFFFFFFFFu);
    EXPECT_EQ(dec->match_model.check_mask, 0u);
  }
  size_t total = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const std::vector<uint8_t>& data = blocks[i].data;
    if (blocks[i].reset_apm) {
      enc->reset_apm();
      dec->reset_apm();
    }
    const std::vector<uint8_t> payload = encode_cm_block(*enc, data);
    std::vector<uint8_t> out(data.size() + 1, 0xA5);
    EXPECT_EQ(dec->decode_block(payload, out.data(), static_cast<uint32_t>(data.size()),
                                test::fastest_kernels()),
              Status::ok);
    EXPECT_EQ(out.back(), 0xA5) << "wrote past the block";
    out.pop_back();
    EXPECT_TRUE(out == data) << "block " << i;
    EXPECT_EQ(enc->probability, dec->probability);
    EXPECT_EQ(dec->partial_byte, 1);
    EXPECT_EQ(dec->bit_count, 0);
    total += payload.size();
  }
  return total;
}

// Ratios on generated data of the usual kinds, the same bytes everywhere:
// the limits sit a little above what the model reaches (measured at both
// test sizes), so a model that learns less than it did shows.
TEST_F(CmRoundTrip, GeneratedDataCompresses) {
  const size_t n = (1u << 20) / test::kScale;
  const auto random_bytes = [](size_t size) {
    test::Rng rng(5);
    std::vector<uint8_t> b(size);
    for (uint8_t& c : b) c = static_cast<uint8_t>(rng() >> 24);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    double max_ratio;
  } cases[] = {
      {"text", test::generated_text(n), 0.20},      // 0.173 measured, 0.183 at 1/8 size
      {"source", test::generated_source(n), 0.15},  // 0.119, 0.133
      {"binary", test::generated_binary(n), 0.55},  // 0.503, 0.514
      {"random", random_bytes(n / 4), 1.01},       {"runs", std::vector<uint8_t>(n, 'x'), 0.001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t packed = round_trip({{c.data}}, 20, 18, 1u << 22);
    EXPECT_LT(static_cast<double>(packed), c.max_ratio * static_cast<double>(c.data.size()));
  }
}

// One model across blocks of mixed content, an empty block, and the
// refinement reset of codec byte 1 between them.
TEST_F(CmRoundTrip, SeveralBlocksWithOneModel) {
  const size_t n = (256u << 10) / test::kScale;
  const std::vector<uint8_t> text = test::sample_text(n);
  const std::vector<uint8_t> binary = test::sample_binary(n);
  std::vector<Block> blocks = {{text},
                               {binary, true},
                               {{}},
                               {{}, true},
                               {std::vector<uint8_t>(text.begin(), text.begin() + n / 2)},
                               {{'a'}},
                               {test::make_random(1000)},
                               {text, true}};
  round_trip(blocks, 22, 20, 1u << 24);
}

// The adaptive state carries over: a repeat of an earlier block costs far
// less than the first copy, and an empty block changes nothing.
TEST_F(CmRoundTrip, StateCarriesOverBlocks) {
  const std::vector<uint8_t> text = test::sample_text((128u << 10) / test::kScale);
  CmModelPtr enc = make_cm_model(20, 18, 1u << 20);
  const size_t first = encode_cm_block(*enc, text).size();
  const uint32_t p = enc->probability;
  const uint32_t position = enc->match_model.position;
  EXPECT_TRUE(encode_cm_block(*enc, nullptr, 0).empty());
  EXPECT_EQ(enc->probability, p);
  EXPECT_EQ(enc->match_model.position, position);
  const size_t second = encode_cm_block(*enc, text).size();
  EXPECT_LT(second * 20, first);
}

// A new method record builds a new model: blocks under it decode from the
// fresh state, whatever the previous model had seen.
TEST_F(CmRoundTrip, SeveralModels) {
  const std::vector<uint8_t> text = test::sample_text((64u << 10) / test::kScale);
  const std::vector<uint8_t> source = test::sample_source((64u << 10) / test::kScale);
  CmModelPtr first = make_cm_model(20, 18, 1u << 20);
  encode_cm_block(*first, text);
  CmModelPtr fresh = make_cm_model(21, 19, 1u << 21);
  const std::vector<uint8_t> payload = encode_cm_block(*fresh, source);
  // The decoder side: the old model was used for other data, then replaced.
  CmModelPtr old_dec = make_cm_model(20, 18, 1u << 20);
  std::vector<uint8_t> scratch(text.size());
  const std::vector<uint8_t> text_payload = encode_cm_block(*make_cm_model(20, 18, 1u << 20), text);
  EXPECT_EQ(old_dec->decode_block(text_payload, scratch.data(), static_cast<uint32_t>(text.size()),
                                  test::fastest_kernels()),
            Status::ok);
  EXPECT_TRUE(scratch == text);
  old_dec.reset();
  CmModelPtr new_dec = make_cm_model(21, 19, 1u << 21);
  std::vector<uint8_t> out(source.size());
  EXPECT_EQ(new_dec->decode_block(payload, out.data(), static_cast<uint32_t>(out.size()),
                                  test::fastest_kernels()),
            Status::ok);
  EXPECT_TRUE(out == source);
}

// Small and large parameters: every context in one bucket, a one-entry
// match table, histories that wrap many times, and large tables.
TEST_F(CmRoundTrip, ModelParameters) {
  const size_t n = (48u << 10) / test::kScale;
  std::vector<uint8_t> mixed = test::sample_source(n / 2);
  const std::vector<uint8_t> bin = test::sample_binary(n / 2);
  mixed.insert(mixed.end(), bin.begin(), bin.end());
  struct Case {
    uint32_t hash_bits, match_bits, history;
  } cases[] = {
      {0, 0, 2},                            // a method record of one byte with a raised history
      {33, 32, 3},                          // taken modulo 32
      {35, 33, 1000},                       // history not a power of two, wraps
      {20, 18, 65536},                      // wraps after 64 KiB
      {20, 18, 65537}, {24, 24, 1u << 24},  // large tables
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hash_bits << "/" << c.match_bits << "/" << c.history);
    round_trip({{mixed}, {mixed, true}}, c.hash_bits, c.match_bits, c.history);
  }
}

// Sizes whose byte counts need 64 bits, and histories beyond 2^31: built when
// the machine can provide the address space (no page is touched up front),
// otherwise refused with out_of_memory. Either way nothing crashes.
TEST_F(CmRoundTrip, HugeParameters) {
  const std::vector<uint8_t> data = test::sample_source(20000 / test::kScale);
  struct Case {
    uint32_t hash_bits, match_bits, history;
  } cases[] = {
      {20, 30, 65536},       {20, 31, 65536},       {31, 18, 65536},
      {20, 18, 0x80010000u}, {20, 18, 0xFFFF0000u},  // P = 2^32: masks 0xFFFFFFFF and 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hash_bits << "/" << c.match_bits << "/" << c.history);
    round_trip({{data}, {data}}, c.hash_bits, c.match_bits, c.history, true);
  }
}

// A damaged or short payload decodes without a fault (the sanitizer build
// checks every access), in both forms: to the full size in wrong bytes, or,
// once it has run dry, up to the end of a chunk, where the decoder stops
// with truncated.
TEST_F(CmRoundTrip, CorruptPayloadsDecodeToFullLength) {
  const std::vector<uint8_t> text = test::sample_text((64u << 10) / test::kScale);
  const std::vector<uint8_t> good = encode_cm_block(*make_cm_model(20, 18, 1u << 16), text);
  std::vector<std::vector<uint8_t>> payloads = {
      {},
      {0xFF},
      std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 3),
      test::make_random(5000, 99),
      std::vector<uint8_t>(3000, 0xFF),
      std::vector<uint8_t>(3000, 0)};
  std::vector<uint8_t> flipped = good;
  for (size_t i = 100; i < flipped.size(); i += 997) flipped[i] ^= 0x10;
  payloads.push_back(flipped);
  for (size_t i = 0; i < payloads.size(); ++i) {
    for (uint32_t history : {1u << 16, 3u}) {
      const Kernels kernels = history == 3 ? Kernels{Kernel::reference} : test::fastest_kernels();
      CmModelPtr dec = make_cm_model(20, 18, history);
      std::vector<uint8_t> out(text.size() + 1, 0x5A);
      const Status s =
          dec->decode_block(payloads[i], out.data(), static_cast<uint32_t>(text.size()), kernels);
      EXPECT_TRUE(s == Status::ok || s == Status::truncated) << i << ": " << status_name(s);
      EXPECT_EQ(out.back(), 0x5A) << i;
      EXPECT_GE(dec->probability, 1u);
      EXPECT_LE(dec->probability, 4095u);
      EXPECT_EQ(dec->partial_byte, 1);
    }
  }
}

// Digest of the model's adaptive tables and of the state the next bit is
// predicted from.
uint64_t model_digest(const CmModel& m) {
  uint64_t h = 0xCBF29CE484222325ull;
  auto mix = [&h](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001B3ull;
  };
  mix(m.hash_table, size_t{m.hash_mask} + 1 + CmModel::kSpareHashBytes);
  mix(m.order1_table, CmModel::kOrder1Bytes);
  mix(m.order2_table, CmModel::kOrder2Bytes);
  mix(m.word_table, CmModel::kWordTableBytes);
  mix(m.sparse_table, CmModel::kSparseBytes);
  mix(m.top_bits_table, CmModel::kTopBitsBytes);
  mix(m.bit_history_table, CmModel::kBitHistoryBytes);
  for (const CounterMap& c : m.counter_maps) mix(c.counters, 4 * c.size);
  mix(m.sparse_counters.counters, 4 * m.sparse_counters.size);
  mix(m.top_bits_counters.counters, 4 * m.top_bits_counters.size);
  mix(m.apm, 4 * CmModel::kApmSize);
  mix(m.final_mixer, sizeof(FinalMixerCell) * CmModel::kFinalCells);
  mix(m.mixer_weights, 2 * kMixerWeightSets * kMixerStride);
  mix(m.mixer_inputs, sizeof m.mixer_inputs);
  mix(m.match_model.hashed[MatchModel::kHash4].map.counters,
      4 * m.match_model.hashed[MatchModel::kHash4].map.size);
  mix(m.match_model.hashed[MatchModel::kHash8].map.counters,
      4 * m.match_model.hashed[MatchModel::kHash8].map.size);
  const uint32_t fields[] = {m.probability,
                             m.selection_flags,
                             m.error_history,
                             m.error_sum,
                             m.bit_history,
                             m.apm_cursor,
                             m.apm_value,
                             m.final_cursor,
                             m.final_output,
                             m.match_model.expected_length,
                             m.match_model.candidate2_state,
                             m.match_model.candidate2_cursor,
                             m.match_model.record_cursor};
  mix(fields, sizeof fields);
  return h;
}

// At a realistic size (a megabyte of text in one block, a model of the
// program's usual parameters), every form the machine has decodes what the
// reference form wrote and leaves the model the reference form leaves: long
// runs of one selection, long matches and full hash tables happen only here.
TEST_F(CmRoundTrip, EveryFormDecodesAMegabyteOfTextAlike) {
  const std::vector<uint8_t> data = test::sample_text((1u << 20) / test::kScale);
  const uint32_t n = static_cast<uint32_t>(data.size());
  CmModelPtr enc = make_cm_model(22, 20, 1u << 23);
  const std::vector<uint8_t> payload = encode_cm_block(*enc, data, Kernels{Kernel::reference});
  for (const Kernels k : test::kernel_forms()) {
    CmModelPtr dec = make_cm_model(22, 20, 1u << 23);
    std::vector<uint8_t> out(n);
    ASSERT_EQ(dec->decode_block(payload, out.data(), n, k), Status::ok) << test::form_name(k);
    EXPECT_TRUE(out == data) << test::form_name(k);
    EXPECT_EQ(model_digest(*dec), model_digest(*enc)) << test::form_name(k);
  }
}

// The fast per-byte form and the plain per-bit reference code the same bits
// and leave the same model: over text, binary data and runs, with block
// sizes down to one byte (every block start and end is a seam of the fast
// form), codec-1 resets, and one model whose blocks go through every kernel
// level the machine has in turn; and every selection the fast form has a
// byte loop for occurs in the data.
TEST_F(CmRoundTrip, FastAndReferencePathsAgree) {
  const Kernels reference_kernels{Kernel::reference};
  const std::vector<Kernels> levels = test::kernel_levels();
  const size_t n = (48u << 10) / test::kScale;
  std::vector<uint8_t> data = test::sample_text(n);
  const std::vector<uint8_t> bin = test::sample_binary(n);
  data.insert(data.end(), bin.begin(), bin.end());
  data.insert(data.end(), 3000, 0x20);
  const std::vector<uint8_t> more = test::make_text(n / 4, 11);
  data.insert(data.end(), more.begin(), more.end());
  struct Params {
    uint32_t hash_bits, match_bits, history;
  } params[] = {{20, 18, 1u << 20}, {0, 0, 2}};
  // The selections the byte loops are compiled for: each must run here.
  bool selection_seen[kByteLoops] = {};
  for (const Params& p : params) {
    CmModelPtr reference = make_cm_model(p.hash_bits, p.match_bits, p.history);
    CmModelPtr fast = make_cm_model(p.hash_bits, p.match_bits, p.history);
    CmModelPtr mixed = make_cm_model(p.hash_bits, p.match_bits, p.history);
    // In step with the others but coding one byte per block, it shows the
    // selection each byte is coded under.
    CmModelPtr probe = make_cm_model(p.hash_bits, p.match_bits, p.history);
    size_t at = 0;
    for (uint32_t block = 0; at < data.size(); ++block) {
      const size_t size =
          std::min(data.size() - at, size_t{block % 5 == 4 ? 1u : 1u + 7919u * (block % 7)});
      if (block % 9 == 8) {
        reference->reset_apm();
        fast->reset_apm();
        mixed->reset_apm();
        probe->reset_apm();
      }
      const Kernels mixed_kernels = levels[block % levels.size()];
      const uint8_t* bytes = data.data() + at;
      const uint32_t len = static_cast<uint32_t>(size);
      const std::vector<uint8_t> expected =
          encode_cm_block(*reference, bytes, len, reference_kernels);
      ASSERT_TRUE(encode_cm_block(*fast, bytes, len, test::fastest_kernels()) == expected)
          << p.hash_bits << " block " << block;
      ASSERT_TRUE(encode_cm_block(*mixed, bytes, len, mixed_kernels) == expected)
          << p.hash_bits << " block " << block << " " << kernel_name(mixed_kernels.level);
      for (uint32_t i = 0; i < len; ++i) {
        ASSERT_TRUE(has_byte_loop(probe->selection_flags));
        selection_seen[kByteLoopOf[probe->selection_flags]] = true;
        encode_cm_block(*probe, bytes + i, 1, reference_kernels);
      }
      at += size;
    }
    EXPECT_EQ(model_digest(*fast), model_digest(*reference)) << p.hash_bits;
    EXPECT_EQ(model_digest(*mixed), model_digest(*reference)) << p.hash_bits;
    EXPECT_EQ(model_digest(*probe), model_digest(*reference)) << p.hash_bits;

    // And the decoder on the fast form reads what the reference wrote.
    CmModelPtr enc = make_cm_model(p.hash_bits, p.match_bits, p.history);
    CmModelPtr dec = make_cm_model(p.hash_bits, p.match_bits, p.history);
    const std::vector<uint8_t> payload = encode_cm_block(*enc, data, reference_kernels);
    std::vector<uint8_t> out(data.size());
    EXPECT_EQ(dec->decode_block(payload, out.data(), static_cast<uint32_t>(out.size()),
                                test::fastest_kernels()),
              Status::ok);
    EXPECT_TRUE(out == data) << p.hash_bits;
  }
  for (uint32_t i = 0; i < kByteLoops; ++i)
    EXPECT_TRUE(selection_seen[i]) << "selection " << int{kStructuralSelections[i]} << " never ran";
}

}  // namespace
}  // namespace px
