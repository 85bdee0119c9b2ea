// Scripted tests of the model's state machines, where a round trip cannot
// see a fault (encoder and decoder would share it).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "codecs/cm/cm_kernel.h"
#include "codecs/cm/cm_model.h"
#include "codecs/cm/cm_steps.h"
#include "codecs/cm/mixer.h"
#include "common/kernel.h"
#include "tests/cm/cm_test_data.h"

namespace px {
namespace {

class CmState : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(create_cm_model(20, 18, 4096, model), Status::ok); }
  CmModelPtr model;
};

TEST(CmCounterMap, UpdateRuleAndCountLimits) {
  uint32_t counters[4] = {0x80000000u, 0, 0, 0};
  CounterMap map{counters, counters, 0x80000000u, 4};
  map.update(1, 255);
  // 0x80000000 + 1 + ((2^23 - 2^22) * 255 & ~0xFF)
  EXPECT_EQ(counters[0], 0xBFC00001u);
  EXPECT_EQ(map.select(0), static_cast<int32_t>(stretch_table[0xBFC]) - 2048);

  struct Case {
    uint32_t value, bit, limit, count_after;
  } cases[] = {{0x400000FFu, 1, 255, 255},
               {0x40000080u, 0, 128, 128},
               {0x4000007Fu, 0, 128, 128},
               {0x40000010u, 1, 40, 17}};
  for (const Case& c : cases) {
    counters[1] = c.value;
    map.select(1);
    map.update(c.bit, c.limit);
    EXPECT_EQ(counters[1] & 0xFF, c.count_after) << std::hex << c.value;
  }
  // A one moves the probability up, a zero down.
  counters[2] = 0x80000005u;
  map.select(2);
  map.update(0, 255);
  EXPECT_LT(counters[2] >> 8, 0x800000u);
}

TEST(CmSlots, ClaimPrefersMatchingCheckThenLowestState) {
  struct Case {
    uint8_t checks[4];
    uint8_t node0[4];
    uint32_t check;
    uint32_t slot;
    bool replaced;
  } cases[] = {
      {{0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0, false},  // zero check finds slot 0 as is
      {{0, 0, 0, 0}, {0, 0, 0, 0}, 9, 0, true},   // tie: the lowest slot loses
      {{1, 2, 3, 4}, {5, 3, 3, 9}, 7, 1, true},   // smallest state, first of equals
      {{1, 2, 7, 7}, {5, 3, 3, 9}, 7, 2, false},  // first matching check byte wins
      {{1, 2, 3, 4}, {5, 6, 7, 0}, 200, 3, true},
      // Check bytes one bit off (top bit, lowest bit, both) are no match.
      {{0x87, 0x86, 0x06, 0x07}, {5, 6, 7, 8}, 0x07, 3, false},
      {{0x7F, 0xFE, 0x7E, 0x80}, {5, 6, 7, 8}, 0xFF, 0, true},
      // A match below bytes that differ from the check only in bit 0.
      {{0x05, 0x04, 0x05, 0x05}, {5, 6, 7, 8}, 0x04, 1, false},
  };
  for (const Case& c : cases) {
    uint8_t bucket[64];
    for (int i = 0; i < 64; ++i) bucket[i] = static_cast<uint8_t>(0x40 + i);
    std::memcpy(bucket, c.checks, 4);
    for (int i = 0; i < 4; ++i) bucket[4 + i] = c.node0[i];
    uint8_t before[64];
    std::memcpy(before, bucket, 64);
    EXPECT_EQ(cm_steps::claim(bucket, c.check), c.slot);
    for (int i = 0; i < 64; ++i) {
      const bool in_slot = i >= 4 && (i - 4) % 4 == static_cast<int>(c.slot);
      if (c.replaced && in_slot)
        EXPECT_EQ(bucket[i], 0) << i;
      else if (c.replaced && i == static_cast<int>(c.slot))
        EXPECT_EQ(bucket[i], c.check);
      else
        EXPECT_EQ(bucket[i], before[i]) << i;
    }
  }
}

TEST(CmSlots, SecondNibbleBucketIsAnOddNumberOfBucketsOn) {
  struct Case {
    uint32_t x, buckets_on;
  } cases[] = {{0x00, 1}, {0x01, 1}, {0x10, 17}, {0xFE, 255}, {0xFF, 255}};
  for (const Case& c : cases) {
    // First-nibble slot 2 of bucket 5, moved on to node 11.
    const uint32_t q = 5 * 64 + 4 + 2 + 4 * 11;
    EXPECT_EQ(cm_steps::second_nibble_bucket(q, c.x), (5 + c.buckets_on) * 64) << c.x;
  }
}

TEST(CmCreate, MethodParametersAndSizes) {
  // A refused model leaves the pointer empty, whatever it held.
  for (uint32_t history : {0u, 1u}) {
    CmModelPtr refused;
    ASSERT_EQ(create_cm_model(0, 0, 2, refused), Status::ok);
    EXPECT_EQ(create_cm_model(20, 18, history, refused), Status::corrupt) << history;
    EXPECT_FALSE(refused);
  }

  struct Case {
    uint32_t hash_bits, match_bits, history;
    uint32_t hash_mask, match_mask, position_mask, check_mask;
  } cases[] = {
      {20, 18, 65536, 0xFFFFF, 0x3FFFF, 0xFFFF, 0xFFFF0000u},
      {33, 32, 2, 1, 0, 1, 0xFFFFFFFEu},          // shifts taken modulo 32
      {0, 0, 65537, 0, 0, 0x1FFFF, 0xFFFE0000u},  // a too-short method record
      {35, 33, 131072, 7, 1, 0x1FFFF, 0xFFFE0000u},
  };
  for (const Case& c : cases) {
    CmModelPtr m;
    ASSERT_EQ(create_cm_model(c.hash_bits, c.match_bits, c.history, m), Status::ok);
    EXPECT_EQ(m->hash_mask, c.hash_mask);
    EXPECT_EQ(m->hash_memory.size(), uint64_t{c.hash_mask} + 1 + 16449);
    EXPECT_EQ(m->match_model.hash_mask, c.match_mask);
    EXPECT_EQ(m->match_model.position_mask, c.position_mask);
    EXPECT_EQ(m->match_model.check_mask, c.check_mask);
    EXPECT_EQ(m->match_model.position, 1u);
  }
}

// A size past the address space is refused before it reaches the allocator
// (where size + alignment would wrap), and leaves the buffer empty.
TEST(CmZeroedBuffer, RefusesSizesPastTheAddressSpace) {
  ZeroedBuffer b;
  ASSERT_EQ(b.allocate(100, 64), Status::ok);
  EXPECT_EQ(b.size(), 100u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 64, 0u);
  for (uint64_t bytes : {UINT64_MAX, UINT64_MAX - 63, uint64_t{PTRDIFF_MAX}}) {
    EXPECT_EQ(b.allocate(bytes, 64), Status::out_of_memory) << bytes;
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.size(), 0u);
  }
}

TEST_F(CmState, FirstBitAfterCreation) {
  EXPECT_EQ(model->probability, 2048u);
  const uint32_t apm1 = model->apm[1];
  model->update(1);
  // Slot 2 starts on the check byte of bucket 0, slot 0.
  EXPECT_EQ(model->hash_table[0], bit_history_next_state[0][1]);
  for (uint32_t i = 0; i < kMixerWeightSets * kMixerStride; ++i)
    ASSERT_EQ(model->mixer_weights[i], 0);
  EXPECT_NE(model->apm[0], (uint32_t{squash_table[157]} << 20) | 8u);
  EXPECT_EQ(model->apm[0] & 0xFF, 9u);
  EXPECT_EQ(model->apm[1], apm1);
  for (uint32_t i = 0; i < CmModel::kFinalCells; ++i) {
    ASSERT_EQ(model->final_mixer[i].bias_weight, 0);
    ASSERT_EQ(model->final_mixer[i].input_weight, 0x800000);
  }
  EXPECT_GE(model->probability, 1u);
  EXPECT_LE(model->probability, 4095u);
}

TEST_F(CmState, ResetApmRestoresOnlyTheRefinementStages) {
  for (int i = 0; i < 800; ++i) model->update((i * 7 / 3) & 1);
  const uint32_t p = model->probability;
  const uint32_t last = model->last_bytes;
  model->reset_apm();
  for (uint32_t r = 0; r < CmModel::kApmRows; ++r)
    ASSERT_EQ(model->apm[13 * r + 6], (uint32_t{squash_table[2047]} << 20) | 8u);
  for (uint32_t i = 0; i < CmModel::kFinalCells; ++i) {
    ASSERT_EQ(model->final_mixer[i].bias_weight, 0);
    ASSERT_EQ(model->final_mixer[i].input_weight, 0x800000);
  }
  EXPECT_EQ(model->apm_cursor, 0u);
  EXPECT_EQ(model->final_cursor, 0u);
  EXPECT_EQ(model->probability, p);
  EXPECT_EQ(model->last_bytes, last);
}

TEST_F(CmState, ApmInterpolationAndCursor) {
  const uint32_t r = 300;
  for (uint32_t k = 0; k < 13; ++k) model->apm[13 * r + k] = ((100 + 300 * k) << 20) | 8u;
  struct Case {
    uint32_t pm, column, f, cursor_column;
  } cases[] = {
      {0, 0, 0, 0}, {2048, 6, 0, 6}, {2100, 6, 624, 6}, {2219, 6, 2052, 7}, {4095, 11, 4084, 12}};
  for (const Case& c : cases) {
    const uint32_t a = model->apm[13 * r + c.column] >> 12;
    const uint32_t b = model->apm[13 * r + c.column + 1] >> 12;
    EXPECT_EQ(model->lookup_apm(c.pm, r), ((4096 - c.f) * a + c.f * b) >> 20) << c.pm;
    EXPECT_EQ(model->apm_cursor, 13 * r + c.cursor_column) << c.pm;
    EXPECT_EQ(model->apm_value, model->apm[model->apm_cursor]);
  }
}

TEST_F(CmState, ApmCountLimits) {
  const uint32_t clear[7] = {32, 64, 128, 255, 254, 255, 255};
  const uint32_t set[7] = {255, 255, 255, 255, 254, 255, 255};
  for (uint32_t k = 0; k < 7; ++k) {
    EXPECT_EQ(apm_count_limit(k, 0), clear[k]);
    EXPECT_EQ(apm_count_limit(k, kSelApmLimit), set[k]);
    EXPECT_EQ(apm_count_limit(k, 0xF7), clear[k]);
    EXPECT_EQ(kApmCountLimits.of[k], clear[k]);
    EXPECT_EQ(kApmCountLimits.of[8 + k], set[k]);
  }
  // A count above the limit drops to it at once; below it climbs by one.
  model->apm_cursor = 5;
  model->apm_value = (2000u << 20) | 200u;
  model->train_apm(1, 32);
  EXPECT_EQ(model->apm[5] & 0xFF, 32u);
  model->apm_value = (2000u << 20) | 31u;
  model->train_apm(0, 32);
  EXPECT_EQ(model->apm[5] & 0xFF, 32u);
  EXPECT_LT(model->apm[5] >> 20, 2000u);
}

// Drives the model's byte end with chosen flags, as if byte c had just been
// coded; the flags are not recomputed (a long match is "expected").
void end_byte(CmModel& m, uint32_t c, uint8_t flags) {
  m.selection_flags = flags;
  m.last_expected_length = 40;
  m.partial_byte = static_cast<uint16_t>(256 + c);
  m.byte_end();
}

TEST_F(CmState, SelectionFlagsFromTheErrorAverages) {
  struct Case {
    uint8_t error_sum, fast, slow;
    uint8_t fast_after, slow_after, flags;
  } cases[] = {
      {0, 127, 127, 95, 119, 0x0E},  // M = 381, N = 478
      {200, 0, 0, 31, 8, 0x74},      // error_sum is capped at 127: M = 127, N = 33
      {0, 0, 0, 0, 0, 0xF4},
  };
  for (const Case& c : cases) {
    model->error_sum = c.error_sum;
    model->error_fast = c.fast;
    model->error_slow = c.slow;
    model->last_expected_length = 31;
    model->partial_byte = 256 + 'a';
    model->byte_end();
    EXPECT_EQ(model->error_fast, c.fast_after);
    EXPECT_EQ(model->error_slow, c.slow_after);
    EXPECT_EQ(model->selection_flags, c.flags);
    EXPECT_EQ(model->error_sum, 0);
  }
  // A long expected match keeps the flags and the averages.
  model->error_sum = 50;
  end_byte(*model, 'b', 0x94);
  EXPECT_EQ(model->selection_flags, 0x94);
  EXPECT_EQ(model->error_fast, 0);
  EXPECT_EQ(model->error_sum, 0);
}

TEST_F(CmState, WordStep) {
  CmModel& m = *model;
  end_byte(m, 'Z', kSelWord);
  EXPECT_EQ(m.word_value, 26u);
  EXPECT_EQ(m.word_state, 2);
  end_byte(m, 'z', kSelWord);
  end_byte(m, 'z', kSelWord);
  EXPECT_EQ(m.word_value, 19682u);  // largest value kept in the word table
  EXPECT_EQ(m.slot_base[CmModel::kWord], m.word_table);
  EXPECT_EQ(m.slot_pos[CmModel::kWord], 60u * (17u * 19682 >> 2) + ((17u * 19682) & 3));
  end_byte(m, 'a', kSelWord);
  EXPECT_EQ(m.word_value, 19682u * 27 + 1);
  EXPECT_EQ(m.slot_base[CmModel::kWord], m.hash_table);
  end_byte(m, ' ', kSelWord);
  EXPECT_EQ(m.word_value, 0u);
  EXPECT_EQ(m.word_state, 0);
  EXPECT_EQ(m.slot_pos[CmModel::kWord], 0u);

  // A high byte starts a word while spaces come close together; the word
  // then has an odd state.
  end_byte(m, 0xC3, kSelWord);
  EXPECT_EQ(m.word_value, 0xC3u);
  EXPECT_EQ(m.word_state, 3);
  m.match_model.word_gap_average = 20;
  end_byte(m, 0xC3, kSelWord);
  EXPECT_EQ(m.word_state, 0);

  // From the 64th letter on the word context is switched off for the next
  // byte; with the flag clear at the next byte end the word is dropped.
  for (int i = 0; i < 63; ++i) end_byte(m, 'q', kSelWord);
  EXPECT_EQ(m.word_state, 126);
  EXPECT_EQ(m.selection_flags, kSelWord);
  end_byte(m, 'q', kSelWord | kSelOrder4);
  EXPECT_EQ(m.word_state, 128);
  EXPECT_EQ(m.selection_flags, kSelOrder4);
  // The lookup of this byte end still ran for the word under the flags it
  // started with.
  EXPECT_EQ(m.slot_base[CmModel::kWord], m.hash_table);
  m.last_expected_length = 40;
  m.partial_byte = 256 + 'q';
  m.byte_end();
  EXPECT_EQ(m.word_state, 0);
  EXPECT_EQ(m.word_value, 0u);

  // With the flag kept on, the state wraps after 127 letters and the word
  // goes on.
  for (int i = 0; i < 128; ++i) end_byte(m, 'q', kSelWord);
  EXPECT_EQ(m.word_state, 0);
  EXPECT_NE(m.word_value, 0u);
  end_byte(m, 'q', kSelWord);
  EXPECT_EQ(m.word_state, 2);
}

// Feeds one byte through the match model the way CmModel does: a
// prediction after every bit, push_byte and update_byte at the byte end.
uint32_t feed(MatchModel& mm, uint32_t c, uint32_t& last_bit) {
  int16_t inputs[4];
  uint32_t partial = 1, len = 0;
  for (int j = 7; j >= 1; --j) {
    last_bit = (c >> j) & 1;
    partial = 2 * partial + last_bit;
    len = mm.predict_bit(partial, last_bit, static_cast<uint32_t>(j), inputs);
  }
  last_bit = c & 1;
  mm.push_byte(c);
  mm.update_byte();
  len = mm.predict_bit(1, last_bit, 8, inputs);
  return len;
}

TEST_F(CmState, MatchCandidatesAreFoundGrowAndGetLost) {
  MatchModel& mm = model->match_model;
  const HashedCandidate& c4 = mm.hashed[MatchModel::kHash4];
  const HashedCandidate& c8 = mm.hashed[MatchModel::kHash8];
  EXPECT_EQ(mm.candidate2_state, 0);  // candidate 2 starts active at position 0
  EXPECT_EQ(c4.state, 0);
  EXPECT_EQ(c8.state, 0);
  uint32_t bit = 0;
  // a..j land at positions 1..10; the repeat a..h at 11..18.
  for (char c : std::string("abcdefghijabcdefgh")) feed(mm, static_cast<uint8_t>(c), bit);
  EXPECT_EQ(c8.length, 8);
  EXPECT_EQ(c8.position, 9u);
  EXPECT_EQ(c8.byte, 'i');
  EXPECT_EQ(c8.state, 0x200);  // near
  // Candidate 4 ran at position 9 as well: dropped, then found again there.
  EXPECT_EQ(c4.length, 4);
  EXPECT_EQ(c4.position, 9u);
  EXPECT_EQ(c4.state, 0x200);
  EXPECT_EQ(mm.expected_length, 8);

  EXPECT_EQ(feed(mm, 'i', bit), 9u);
  EXPECT_EQ(c8.state, 0x221);  // class 1, one byte since found
  EXPECT_EQ(c4.state, 0x221);
  EXPECT_EQ(c4.length, 5);

  // 'b' (0x62) leaves the predicted 'j' (0x6A) at its fifth bit.
  int16_t inputs[4];
  uint32_t partial = 1;
  uint32_t len = 0;
  for (int j = 7; j >= 3; --j) {
    bit = (0x62u >> j) & 1;
    partial = 2 * partial + bit;
    len = mm.predict_bit(partial, bit, static_cast<uint32_t>(j), inputs);
    if (j > 3) {
      EXPECT_EQ(len, 9u);
    }
  }
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(c8.length, 0);
  EXPECT_EQ(c4.length, 0);
  EXPECT_EQ(c8.state, 0x201);  // near kept, bytes since loss 1
  // The next bit of the lost byte disagrees as well and is marked.
  bit = 0;
  partial = 2 * partial;
  mm.predict_bit(partial, bit, 2, inputs);
  EXPECT_EQ(c8.state, 0x201);  // still the byte of the loss
}

TEST_F(CmState, RecordLengthFollowsTheMostFrequentDistance) {
  MatchModel& mm = model->match_model;
  uint32_t bit = 0;
  // Two equal bytes in a row give no distance.
  feed(mm, 'x', bit);
  const uint16_t index = mm.gap_index;
  feed(mm, 'x', bit);
  EXPECT_EQ(mm.gap_index, index);
  // A period of 5: distance 5 is coded as 3 and wins once it is at least as
  // frequent as the 0s still in the ring.
  const std::string period = "pqrst";
  for (int i = 0; i < 400; ++i) feed(mm, static_cast<uint8_t>(period[i % 5]), bit);
  EXPECT_EQ(mm.record_length, 3);
  int total = 0;
  for (uint16_t g : mm.gap_histogram) total += g;
  EXPECT_EQ(total, 512);
  EXPECT_GT(mm.gap_histogram[3], mm.gap_histogram[0]);
  EXPECT_EQ(mm.record_byte, static_cast<uint8_t>(period[400 % 5]));
  EXPECT_EQ(mm.record_context & 0x1C00, 0x1C00);  // 7 correct in a row, saturated
  EXPECT_EQ(mm.record_context & 0x180, 0);        // odd record length: no phase
}

TEST(CmMixer, FastPathEqualsPlain) {
  std::mt19937 rng(5);
  alignas(16) int16_t x[kMixerStride] = {};
  alignas(16) int16_t w1[kMixerStride] = {}, w2[kMixerStride] = {};
  const int16_t extremes_x[] = {-2048, 2047, 0, -1, 1};
  const int16_t extremes_w[] = {-32768, 32767, 0, -1, 32000};
  for (int round = 0; round < 20000; ++round) {
    for (uint32_t i = 0; i < kMixerInputs; ++i) {
      x[i] =
          round < 100 ? extremes_x[rng() % 5] : static_cast<int16_t>(int32_t(rng() % 4096) - 2048);
      w1[i] = w2[i] = round < 100 ? extremes_w[rng() % 5] : static_cast<int16_t>(rng());
    }
    const int32_t err = round < 100 ? ((rng() & 1) ? 4095 : -4095) : int32_t(rng() % 8191) - 4095;
    MixerInputs inputs;
    inputs.load(x);
    ASSERT_EQ(mixer_dot_fast(w1, inputs), mixer_dot_plain(w1, x));
    mixer_train_fast(w1, inputs, err);
    mixer_train_plain(w2, x, err);
    for (uint32_t i = 0; i < kMixerStride; ++i) ASSERT_EQ(w1[i], w2[i]) << round << " " << i;
  }
}

#ifdef PX_CM_HAS_AVX2_LOOP
// The AVX2 byte loop trains the eight slots' counters as lanes, with the
// rate computed in place of counter_rate_table: every count, both bits and
// each slot's limit, at the extremes of the probability and at random ones.
TEST(CmCounterMap, EightLaneTrainingEqualsTrainCounter) {
  if (!kernel_available(Kernel::avx2)) GTEST_SKIP() << "no AVX2 level on this processor";
  std::mt19937 rng(11);
  for (uint32_t n = 0; n < 256; ++n) {
    for (uint32_t bit = 0; bit < 2; ++bit) {
      for (int round = 0; round < 6; ++round) {
        uint32_t counters[8], trained[8];
        for (uint32_t k = 0; k < 8; ++k) {
          const uint32_t p = round == 0 ? 0u : round == 1 ? 0xFFFFFF00u : rng() & ~0xFFu;
          counters[k] = p | n;
        }
        cm_kernel_avx2::train_slot_counters(counters, bit, trained);
        for (uint32_t k = 0; k < 8; ++k)
          ASSERT_EQ(trained[k], train_counter(counters[k], bit, kSlotLimit[k]))
              << "count " << n << " bit " << bit << " slot " << k;
      }
    }
  }
}
#endif

}  // namespace
}  // namespace px
