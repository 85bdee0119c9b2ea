// The prediction filters: the 16-bit LMS stages in both forms and the
// cross-channel pair. Worked cases as tables, the ring-buffer windows against
// plain unbounded windows over extreme input, and every vector kernel of this
// machine against the plain loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "codecs/audio/cross_channel_filter.h"
#include "codecs/audio/lms_filter.h"
#include "tests/audio/audio_test_data.h"
#include "tests/support/test_rng.h"

namespace px {
namespace {

using test::kernel_levels;

constexpr Kernels reference{Kernel::reference};

// A filter of the given order and shift, freshly initialised; heap-held
// because of its size and alignment.
std::unique_ptr<LmsFilter16> filter16(uint16_t order, uint8_t shift) {
  auto f = std::make_unique<LmsFilter16>();
  f->init(order);
  f->shift = shift;
  return f;
}

int32_t run1(LmsFilter16& f, int32_t r, Kernels k) {
  f.decode_block(&r, 1, k);
  return r;
}

// What a single stored value leaves in the window, per form: the output
// stays the full 32-bit value, the window copy is cut.
TEST(LmsFilter16, StoredValueAndDeltaPerForm) {
  struct Case {
    uint16_t order;
    int32_t value;
    int16_t kept, delta;
  };
  const Case cases[] = {
      {96, 65539, 32767, 15},
      {96, -65539, -32768, -16},
      {96, 0, 0, 1},
      {96, 1, 1, 1},
      {96, -32768, -32768, -16},
      {96, 32768, 32767, 15},
      {8, 65539, 3, -1},
      {8, -65539, -3, 1},
      {8, 0, 0, 0},
      {8, 65536, 0, 0},
      {8, -1, -1, 1},
  };
  for (const Kernels k : kernel_levels()) {
    for (const Case& c : cases) {
      auto f = filter16(c.order, 8);
      EXPECT_EQ(run1(*f, c.value, k), c.value) << c.order << " " << c.value;
      EXPECT_EQ(f->values()[0], c.kept) << c.order << " " << c.value << " " << kernel_name(k.level);
      EXPECT_EQ(f->deltas()[0], c.delta)
          << c.order << " " << c.value << " " << kernel_name(k.level);
    }
  }
}

// Adaptation by the residual's sign: saturating in the high-order form,
// wrapping in the low-order one, and a zero residual adds the deltas only in
// the low-order form.
TEST(LmsFilter16, AdaptationPerForm) {
  struct Case {
    uint16_t order;
    int16_t tap;
    int16_t delta;
    int32_t residual;
    int16_t tap_after;
  };
  const Case cases[] = {
      {96, 32767, 15, 5, 32767}, {96, -32768, 15, -5, -32768}, {96, 100, 15, 0, 100},
      {96, 100, -16, 1, 84},     {96, 100, -16, -1, 116},      {8, 32767, -1, 5, -32768},
      {8, 100, -1, 0, 99},       {8, 100, 1, 0, 101},          {8, -32768, 1, -7, -32767},
  };
  for (const Kernels k : kernel_levels()) {
    for (const Case& c : cases) {
      auto f = filter16(c.order, 8);
      f->coefficients[0] = c.tap;
      f->deltas()[0] = c.delta;
      run1(*f, c.residual, k);
      EXPECT_EQ(f->coefficients[0], c.tap_after)
          << c.order << " tap " << c.tap << " delta " << c.delta << " r " << c.residual << " "
          << kernel_name(k.level);
    }
  }
}

// The prediction from the weighted sum: toward zero in the high-order form,
// down in the low-order one; a sum of -2^31 gives +2^(31 - shift).
TEST(LmsFilter16, PredictionRounding) {
  for (const Kernels k : kernel_levels()) {
    auto high = filter16(96, 1);
    high->coefficients[0] = -5;
    run1(*high, 1, k);  // stores 1: the sum is -5
    EXPECT_EQ(high->prediction, -2) << kernel_name(k.level);
    auto low = filter16(8, 1);
    low->coefficients[0] = -5;
    run1(*low, 1, k);
    EXPECT_EQ(low->prediction, -3) << kernel_name(k.level);

    auto most_negative = filter16(96, 8);
    most_negative->coefficients[0] = most_negative->coefficients[1] = -32768;
    most_negative->values()[0] = -32768;  // becomes entry 1
    most_negative->prediction = -32768;
    run1(*most_negative, 0, k);  // stores -32768: the sum is 2^31, read as -2^31
    EXPECT_EQ(most_negative->prediction, 1 << 23) << kernel_name(k.level);
  }
}

TEST(LmsFilter16, FirstTwoOutputsAfterResetAreTheResiduals) {
  for (const Kernels k : kernel_levels()) {
    for (uint16_t order : {uint16_t{96}, uint16_t{8}}) {
      auto f = filter16(order, 8);
      int32_t warm[50];
      for (int32_t i = 0; i < 50; ++i) warm[i] = (i * 7919) % 3001 - 1500;
      f->decode_block(warm, 50, k);
      f->reset();
      EXPECT_EQ(f->prediction, 0);
      int32_t s[2] = {1000, -2000};
      f->decode_block(s, 2, k);
      EXPECT_EQ(s[0], 1000);
      EXPECT_EQ(s[1], -2000);
    }
  }
}

TEST(LmsFilter16, WindowRollOverPositions) {
  struct Case {
    uint16_t order;
    uint32_t after_2048, after_2049;
  };
  for (const Case c : {Case{96, 0, 2464}, Case{8, 0, 2552}}) {
    auto f = filter16(c.order, 8);
    std::vector<int32_t> s(2049, 3);
    f->decode_block(s.data(), 2048, reference);
    EXPECT_EQ(f->window, c.after_2048);
    f->decode_block(s.data() + 2048, 1, reference);
    EXPECT_EQ(f->window, c.after_2049);
  }
}

// A plain model of the filter with unbounded windows (newest first), written
// from the format's rules without the ring buffer.
struct ReferenceLms16 {
  uint32_t order;
  uint32_t shift;
  int32_t prediction = 0;
  std::vector<int32_t> taps;
  std::deque<int32_t> values, deltas;

  ReferenceLms16(uint32_t n, uint32_t s)
      : order(n), shift(s), taps(n, 0), values(n, 0), deltas(n, 0) {}

  int32_t step(int32_t r) {
    const int32_t v =
        static_cast<int32_t>(static_cast<uint32_t>(prediction) + static_cast<uint32_t>(r));
    const bool high = order > 8;
    for (uint32_t i = 0; i < order; ++i) {
      int32_t t = taps[i];
      if (high) {
        if (r > 0) t = std::clamp(t + deltas[i], -32768, 32767);
        if (r < 0) t = std::clamp(t - deltas[i], -32768, 32767);
      } else {
        t = static_cast<int16_t>(r > 0 ? t - deltas[i] : t + deltas[i]);
      }
      taps[i] = t;
    }
    int32_t x, d;
    if (high) {
      x = std::clamp(v, -32768, 32767);
      int32_t len = 0;
      for (int64_t m = x < 0 ? -int64_t{x} : x; m; m >>= 1) ++len;
      d = x == 0 ? 1 : x < 0 ? -len : len;
    } else {
      x = static_cast<int16_t>(v);
      d = x == 0 ? 0 : x < 0 ? 1 : -1;
    }
    values.push_front(x);
    deltas.push_front(d);
    values.pop_back();
    deltas.pop_back();
    int64_t sum = 0;
    for (uint32_t i = 0; i < order; ++i) sum += int64_t{values[i]} * taps[i];
    const int32_t s32 = static_cast<int32_t>(static_cast<uint32_t>(sum));
    if (high) {
      const int64_t mag = s32 < 0 ? -int64_t{s32} : s32;
      const int64_t q = mag >> shift;
      prediction = static_cast<int32_t>(static_cast<uint32_t>(s32 < 0 ? -q : q));
    } else {
      prediction = static_cast<int32_t>(std::floor(s32 / std::pow(2.0, shift)));
    }
    return v;
  }
};

int32_t extreme(test::Rng& rng) {
  switch (rng() % 8) {
    case 0: return static_cast<int32_t>(rng());
    case 1: return 0;
    case 2: return (rng() & 1) ? 65539 : -65539;
    case 3: return (rng() & 1) ? INT32_MIN : INT32_MAX;
    case 4: return static_cast<int32_t>(rng() % 65536) - 32768;
    default: return static_cast<int32_t>(rng() % 2001) - 1000;
  }
}

// The target of a filter run as an encoder: two tones and a little noise,
// which the filter learns to predict, so that the residuals are small.
int32_t tone(uint32_t i, test::Rng& rng) {
  const double t = i / 44100.0;
  return static_cast<int32_t>(std::lround(12000 * std::sin(2 * M_PI * 440 * t) +
                                          5000 * std::sin(2 * M_PI * 3000 * t + 1))) +
         static_cast<int32_t>(rng() % 64) - 32;
}

// Over several roll-overs and block seams (the shift changes between blocks,
// as frames change it), every kernel gives the reference's outputs and the
// plain path's live state, on extreme residuals and on those of a tone. Short
// blocks cross the filter's window roll-overs at block seams; long ones, as
// long as the decoder's, also the vector kernels' own roll-overs within a
// block.
TEST(LmsFilter16, RingBufferEqualsUnboundedWindowOnEveryKernel) {
  struct Run {
    bool tone;
    uint32_t longest_block, values;
  };
  const Run runs[] = {{false, 700, 7000}, {false, 20000, 24000}, {true, 20000, 24000}};
  for (const Run& run : runs) {
    for (uint16_t order : std::vector<uint16_t>{96, 32, 24, 16, 9, 8, 5, 1}) {
      for (const Kernels k : kernel_levels()) {
        test::Rng rng(order * 31u + static_cast<uint32_t>(k.level) + run.longest_block);
        auto f = filter16(order, 8);
        auto plain = filter16(order, 8);  // the reference level, for the live state
        ReferenceLms16 ref(order, 8);
        for (uint32_t done = 0; done < run.values;) {
          const uint32_t n = 1 + rng() % run.longest_block;
          const uint8_t shift = static_cast<uint8_t>(8 + rng() % 8);
          f->shift = shift;
          plain->shift = shift;
          ref.shift = shift;
          std::vector<int32_t> s(n), expect(n);
          for (uint32_t i = 0; i < n; ++i) {
            s[i] = run.tone ? wrap_sub(tone(done + i, rng), ref.prediction) : extreme(rng);
            expect[i] = ref.step(s[i]);
          }
          std::vector<int32_t> s2 = s;
          f->decode_block(s.data(), n, k);
          plain->decode_block(s2.data(), n, reference);
          ASSERT_EQ(s, expect) << "order " << order << " " << kernel_name(k.level) << " at " << done
                               << (run.tone ? " (tone)" : "");
          ASSERT_EQ(f->prediction, ref.prediction);
          // The window position, taps, values and deltas a later block reads.
          ASSERT_EQ(f->window, plain->window);
          ASSERT_TRUE(std::equal(f->coefficients, f->coefficients + order, plain->coefficients));
          ASSERT_TRUE(std::equal(f->values(), f->values() + order, plain->values()));
          ASSERT_TRUE(std::equal(f->deltas(), f->deltas() + order, plain->deltas()));
          done += n;
        }
      }
    }
  }
}

// The 8-tap stages run together (one or two stages on one or two channels,
// sample time by sample time on the vector levels) give the outputs and live
// state of running each filter over its block in stage order on the plain
// path, at every level. Now and then a filter's deltas are set to ones its
// values would not give (the low form's deltas follow from its values, which
// the kernels rely on once such deltas have left the window).
TEST(LmsFilter16, LowOrderCascadeEqualsStageByStage) {
  for (const Kernels kernel : kernel_levels()) {
    for (uint32_t stages = 1; stages <= 2; ++stages) {
      for (uint32_t channels = 1; channels <= 2; ++channels) {
        test::Rng rng(stages * 10 + channels);
        std::vector<std::unique_ptr<LmsFilter16>> fast, plain;
        for (uint32_t k = 0; k < stages * channels; ++k) {
          fast.push_back(filter16(8, static_cast<uint8_t>(1 + k)));
          plain.push_back(filter16(8, static_cast<uint8_t>(1 + k)));
        }
        LmsFilter16* filters[4];
        for (uint32_t k = 0; k < fast.size(); ++k) filters[k] = fast[k].get();
        for (uint32_t done = 0; done < 6000;) {
          if (rng() % 4 == 0) {
            const uint32_t k = rng() % (stages * channels), entry = rng() % 8;
            const int16_t delta = static_cast<int16_t>(static_cast<int32_t>(rng() % 3) - 1);
            fast[k]->deltas()[entry] = plain[k]->deltas()[entry] = delta;
          }
          const uint32_t n = rng() % 900;  // 0 included
          std::vector<int32_t> a(2 * n);
          for (int32_t& x : a) x = extreme(rng);
          std::vector<int32_t> b = a;
          int32_t* const samples[2] = {a.data(), a.data() + n};
          lms16_low_order_cascade(filters, stages, channels, samples, n, kernel);
          for (uint32_t st = 0; st < stages; ++st)
            for (uint32_t c = 0; c < channels; ++c)
              plain[st * channels + c]->decode_block(b.data() + c * n, n, reference);
          ASSERT_EQ(a, b) << kernel_name(kernel.level) << ", " << stages << " stages, " << channels
                          << " channels, at " << done;
          for (uint32_t k = 0; k < fast.size(); ++k) {
            const LmsFilter16& f = *fast[k];
            LmsFilter16& g = *plain[k];
            ASSERT_EQ(f.prediction, g.prediction);
            ASSERT_EQ(f.window, g.window);
            ASSERT_TRUE(std::equal(f.coefficients, f.coefficients + 8, g.coefficients));
            ASSERT_TRUE(std::equal(fast[k]->values(), fast[k]->values() + 8, g.values()));
            ASSERT_TRUE(std::equal(fast[k]->deltas(), fast[k]->deltas() + 8, g.deltas()));
          }
          done += n;
        }
      }
    }
  }
}

// --- Cross-channel filters ---

TEST(LmsFilter32, AlternatingSumWindow) {
  LmsFilter32 f;
  f.order = 4;
  f.alternating_taps = 4;
  f.reset();
  const int32_t after[3][4] = {{5, 5, 5, 5}, {7, 2, 2, 2}, {4, -3, 2, 2}};
  const int32_t in[3] = {5, 7, 4};
  for (int t = 0; t < 3; ++t) {
    if (t) f.move_window();
    f.put(in[t]);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(f.entries()[i], after[t][i]) << t << " " << i;
  }
}

TEST(CrossChannelFilter, CorrectionRoundsTowardZero) {
  CrossChannelFilter h;
  h.shift = 1;
  h.own_filter.order = h.own_filter.alternating_taps = 8;
  h.own_filter.reset();
  h.cross_filter.reset();
  h.cross_filter.coefficients[0] = -5;
  EXPECT_EQ(h.decode_sample(10, 1), 8);  // h = -5: -2, not -3
}

TEST(CrossChannelFilter, FirstValuesAfterReset) {
  StereoFilterPair pair;
  pair.init(4, 8);
  int32_t ch0[2] = {7, 3}, ch1[2] = {-4, 2};
  pair.decode(ch0, ch1, 1, reference);
  EXPECT_EQ(ch0[0], 7);
  EXPECT_EQ(ch1[0], -4);
  // Half 1 saw c = 7 with r = -4: its cross taps moved by -7 (entries all 7);
  // half 0 saw c = 0. The own taps are still 0.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pair.channels[1].cross_filter.coefficients[i], -7);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pair.channels[0].cross_filter.coefficients[i], 0);
  for (const CrossChannelFilter& h : pair.channels)
    for (int i = 0; i < 8; ++i) EXPECT_EQ(h.own_filter.coefficients[i], 0);
  // A zero residual leaves the taps, but the output still holds the
  // prediction: half 1 puts c = 0, so its cross window is 0, -7, -7, -7 and
  // the sum 3 x 49 (shift 0 shows it whole).
  int32_t z0[1] = {0}, z1[1] = {0};
  pair.set_shifts(16, 0);
  pair.decode(z0, z1, 1, reference);
  EXPECT_EQ(z0[0], 0);
  EXPECT_EQ(z1[0], 147);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pair.channels[1].cross_filter.coefficients[i], -7);
}

TEST(CrossChannelFilter, WindowRollOverPositions) {
  StereoFilterPair pair;
  pair.init(4, 8);
  CrossChannelFilter& h = pair.channels[0];
  // The own window moves before its put, the cross window after it.
  for (int i = 0; i < 1024; ++i) h.decode_sample(1, 1);
  EXPECT_EQ(h.own_filter.window, 0u);    // the 1024th own value went to index 0
  EXPECT_EQ(h.cross_filter.window, 0u);  // where the 1025th cross value goes
  h.decode_sample(1, 1);
  EXPECT_EQ(h.own_filter.window, 1144u);
  EXPECT_EQ(h.cross_filter.window, 1148u);
}

// Unbounded model of one half: alternating sums over the full history.
struct ReferenceCross {
  uint32_t shift;
  std::deque<int32_t> own_in, cross_in;  // newest first
  std::vector<int32_t> co = std::vector<int32_t>(8, 0), cx = std::vector<int32_t>(4, 0);

  static int32_t alternating(const std::deque<int32_t>& h, uint32_t i) {
    uint32_t s = 0;
    for (uint32_t k = 0; k <= i && k < h.size(); ++k)
      s = (k % 2) ? s - static_cast<uint32_t>(h[k]) : s + static_cast<uint32_t>(h[k]);
    return static_cast<int32_t>(s);
  }
  int32_t step(int32_t r, int32_t c) {
    cross_in.push_front(c);
    int32_t wo[8], wx[4];
    for (uint32_t i = 0; i < 8; ++i) wo[i] = alternating(own_in, i);
    for (uint32_t i = 0; i < 4; ++i) wx[i] = alternating(cross_in, i);
    uint64_t h = 0;
    for (uint32_t i = 0; i < 8; ++i) h += static_cast<uint64_t>(int64_t{co[i]} * wo[i]);
    for (uint32_t i = 0; i < 4; ++i) h += static_cast<uint64_t>(int64_t{cx[i]} * wx[i]);
    const int64_t hs = static_cast<int64_t>(h);
    const uint64_t mag = hs < 0 ? 0 - h : h;
    const uint32_t q = static_cast<uint32_t>(static_cast<int64_t>(mag) >> shift);
    const int32_t out = static_cast<int32_t>(static_cast<uint32_t>(r) + (hs < 0 ? 0 - q : q));
    for (uint32_t i = 0; i < 8; ++i)
      co[i] =
          static_cast<int32_t>(r > 0   ? static_cast<uint32_t>(co[i]) + static_cast<uint32_t>(wo[i])
                               : r < 0 ? static_cast<uint32_t>(co[i]) - static_cast<uint32_t>(wo[i])
                                       : static_cast<uint32_t>(co[i]));
    for (uint32_t i = 0; i < 4; ++i)
      cx[i] =
          static_cast<int32_t>(r > 0   ? static_cast<uint32_t>(cx[i]) + static_cast<uint32_t>(wx[i])
                               : r < 0 ? static_cast<uint32_t>(cx[i]) - static_cast<uint32_t>(wx[i])
                                       : static_cast<uint32_t>(cx[i]));
    own_in.push_front(out);
    if (own_in.size() > 8) own_in.pop_back();
    if (cross_in.size() > 4) cross_in.pop_back();
    return out;
  }
};

// The pair on every kernel (the plain steps, and the unrolled and vector
// forms the vector paths take) against the reference, over calls of random
// lengths.
TEST(StereoFilterPair, RingBufferEqualsUnboundedWindow) {
  for (const Kernels fast : kernel_levels()) {
    test::Rng rng(77);
    StereoFilterPair pair;
    pair.init(4, 8);
    ReferenceCross ref[2] = {{23, {}, {}}, {23, {}, {}}};
    for (uint32_t call = 0; call < 12; ++call) {
      const uint8_t s0 = static_cast<uint8_t>(16 + rng() % 16),
                    s1 = static_cast<uint8_t>(16 + rng() % 16);
      pair.set_shifts(s0, s1);
      ref[0].shift = s0;
      ref[1].shift = s1;
      const uint32_t n = 1 + rng() % 600;
      std::vector<int32_t> a(n), b(n), ea(n), eb(n);
      for (uint32_t i = 0; i < n; ++i) {
        a[i] = (call % 3 == 0) ? extreme(rng) : static_cast<int32_t>(rng() % 201) - 100;
        b[i] = (call % 3 == 0) ? extreme(rng) : static_cast<int32_t>(rng() % 201) - 100;
      }
      int32_t p = 0;  // channel 1's previous output, 0 at every call's start
      for (uint32_t i = 0; i < n; ++i) {
        ea[i] = ref[0].step(a[i], p);
        eb[i] = ref[1].step(b[i], ea[i]);
        p = eb[i];
      }
      pair.decode(a.data(), b.data(), n, fast);
      ASSERT_EQ(a, ea) << call << " " << kernel_name(fast.level);
      ASSERT_EQ(b, eb) << call << " " << kernel_name(fast.level);
    }
    // A reset in between, as a frame with the stage off does.
    pair.reset();
    StereoFilterPair fresh;
    fresh.init(4, 8);
    int32_t a[3] = {5, -9, 100}, b[3] = {1, 2, 3}, fa[3] = {5, -9, 100}, fb[3] = {1, 2, 3};
    pair.set_shifts(20, 21);
    fresh.set_shifts(20, 21);
    pair.decode(a, b, 3, fast);
    fresh.decode(fa, fb, 3, reference);
    EXPECT_TRUE(std::equal(a, a + 3, fa) && std::equal(b, b + 3, fb)) << kernel_name(fast.level);
  }
}

// The rounding the split kernels use, against the plain steps' sign and
// magnitude form: sums at the rounding steps of every shift and at the
// 64-bit extremes, with inputs that wrap the output.
TEST(CrossChannelFilter, RoundedSumAgreesWithSignMagnitude) {
  const auto plain = [](int32_t r, uint64_t h, uint32_t shift) {
    const uint64_t s = static_cast<int64_t>(h) < 0 ? ~uint64_t{0} : 0;
    const uint64_t q = static_cast<uint64_t>(static_cast<int64_t>((h ^ s) - s) >> shift);
    const uint32_t s32 = static_cast<uint32_t>(s);
    return static_cast<int32_t>(static_cast<uint32_t>(r) +
                                ((static_cast<uint32_t>(q) ^ s32) - s32));
  };
  const int32_t rs[] = {0, 1, -1, 77777, INT32_MAX, INT32_MIN};
  for (uint32_t shift = 16; shift <= 31; ++shift) {
    const int64_t one = int64_t{1} << shift, big = int64_t{1} << 62;
    const int64_t hs[] = {0,
                          1,
                          -1,
                          one - 1,
                          one,
                          one + 1,
                          -one + 1,
                          -one,
                          -one - 1,
                          3 * one + 5,
                          -3 * one - 5,
                          big - 1,
                          -big + 1,
                          big,
                          -big,
                          INT64_MAX,
                          INT64_MIN,
                          INT64_MIN + 1,
                          INT64_MAX - one + 1};
    for (const int64_t h : hs) {
      for (const int32_t r : rs) {
        const int64_t fast = add_rounded_sum(r, static_cast<uint64_t>(h), shift);
        EXPECT_EQ(static_cast<int32_t>(fast), plain(r, static_cast<uint64_t>(h), shift))
            << h << " " << r << " " << shift;
        // Below 2^62 nothing wraps: the full value is the quotient plus r.
        if (h > -big && h < big) {
          EXPECT_EQ(fast, h / one + r) << h << " " << r << " " << shift;
        }
      }
    }
  }
  // The plain steps do reach -2^63: two cross products of -2^31 * -2^31.
  for (uint32_t shift = 16; shift <= 31; ++shift) {
    CrossChannelFilter h;
    h.shift = static_cast<uint8_t>(shift);
    h.own_filter.order = h.own_filter.alternating_taps = 8;
    h.own_filter.reset();
    h.cross_filter.reset();
    h.cross_filter.coefficients[0] = h.cross_filter.coefficients[1] = INT32_MIN;
    EXPECT_EQ(h.decode_sample(5, INT32_MIN),
              static_cast<int32_t>(add_rounded_sum(5, uint64_t{1} << 63, shift)));
  }
}

// The state both pairs are left in: window positions, taps, and the entries
// the next steps read (a cross window's entry 0 is written by its next put).
void expect_same_state(const StereoFilterPair& got, const StereoFilterPair& want,
                       const std::string& what) {
  for (int c = 0; c < 2; ++c) {
    const LmsFilter32 &go = got.channels[c].own_filter, &wo = want.channels[c].own_filter;
    const LmsFilter32 &gx = got.channels[c].cross_filter, &wx = want.channels[c].cross_filter;
    EXPECT_EQ(go.window, wo.window) << what << " channel " << c;
    EXPECT_EQ(gx.window, wx.window) << what << " channel " << c;
    for (uint32_t i = 0; i < 8; ++i) {
      EXPECT_EQ(go.coefficients[i], wo.coefficients[i])
          << what << " channel " << c << " own tap " << i;
      EXPECT_EQ(go.history[go.window + i], wo.history[wo.window + i])
          << what << " channel " << c << " own " << i;
    }
    for (uint32_t i = 0; i < 4; ++i)
      EXPECT_EQ(gx.coefficients[i], wx.coefficients[i])
          << what << " channel " << c << " cross tap " << i;
    for (uint32_t i = 1; i < 4; ++i)
      EXPECT_EQ(gx.history[gx.window + i], wx.history[wx.window + i])
          << what << " channel " << c << " cross " << i;
  }
}

// The vector kernels against the plain steps, call after call on one pair:
// decoded audio (residuals that make the plain pair put out a tone), the
// same with one value beyond the split form's bound of 2^28 placed where it
// ends the run on either channel (its first value after the four warm-up
// pairs, the middle, the last) or just inside it, a quiet passage (many
// residuals of 0, which leave the taps), outputs alternating in
// sign at the bound (the cross entries reach 2^30) and below 2^30 (where
// they would wrap), calls too short to leave the warm-up, calls past the
// windows' roll-over, and full-range values. Every output and the state left
// behind must agree.
TEST(StereoFilterPair, SplitKernelsMatchPlainSteps) {
  enum Mode { tone, alternating, quiet, wild };
  struct Call {
    uint32_t n;
    Mode mode;
    double amplitude;
    int channel;  // of the placed value, or -1
    uint32_t at;
    int32_t value;
  };
  const int32_t out = (1 << 28) + 3, in = (1 << 28) - 1;
  const Call calls[] = {
      {3, tone, 2e4, -1, 0, 0},
      {4, tone, 2e4, -1, 0, 0},
      {5, tone, 2e4, -1, 0, 0},
      {2500, tone, 3e4, -1, 0, 0},
      {600, tone, 2e4, 0, 4, out},
      {600, tone, 2e4, 1, 4, -out},
      {600, tone, 2e4, 0, 300, -out},
      {600, tone, 2e4, 1, 300, out},
      {600, tone, 2e4, 0, 599, out},
      {600, tone, 2e4, 1, 599, out},
      {600, tone, 2e4, 0, 3, out},
      {600, tone, 2e4, 1, 300, in},
      {600, tone, 2e4, 0, 300, -in},
      {1500, tone, 8e6, -1, 0, 0},
      {300, wild, 0, -1, 0, 0},
      {1500, tone, 2e4, -1, 0, 0},
      {700, wild, 0, -1, 0, 0},
      {64, tone, 2e4, -1, 0, 0},
      {600, alternating, (1 << 28) - 101, -1, 0, 0},
      {600, alternating, (1 << 30) - 101, -1, 0, 0},
      {600, quiet, 0, -1, 0, 0},
      {600, tone, 2e4, -1, 0, 0},
  };
  for (const Kernels kernel : kernel_levels()) {
    test::Rng rng(5);
    StereoFilterPair plain, fast;
    plain.init(4, 8);
    fast.init(4, 8);
    uint64_t t = 0;  // sample time of the tone
    for (size_t k = 0; k < std::size(calls); ++k) {
      const Call& call = calls[k];
      const std::string what =
          std::string(kernel_name(kernel.level)) + " call " + std::to_string(k);
      const uint8_t s0 = static_cast<uint8_t>(16 + rng() % 16),
                    s1 = static_cast<uint8_t>(16 + rng() % 16);
      plain.set_shifts(s0, s1);
      fast.set_shifts(s0, s1);
      std::vector<int32_t> a(call.n), b(call.n), wa(call.n), wb(call.n);
      if (call.mode == wild) {
        for (uint32_t i = 0; i < call.n; ++i) {
          a[i] = wa[i] = extreme(rng);
          b[i] = wb[i] = extreme(rng);
        }
        plain.decode(wa.data(), wb.data(), call.n, reference);
      } else {
        // Encode with the plain pair as the model: it ends where decoding would.
        int32_t p = 0;
        for (uint32_t i = 0; i < call.n; ++i, ++t) {
          for (int c = 0; c < 2; ++c) {
            double level = std::sin(0.031 * static_cast<double>(t) + c);
            if (call.mode == alternating) level = (t + static_cast<uint64_t>(c)) % 2 ? -1.0 : 1.0;
            const double x = call.amplitude * level + static_cast<double>(rng() % 201) - 100.0;
            (c ? wb : wa)[i] = call.mode == quiet ? static_cast<int32_t>(rng() % 3) - 1
                                                  : static_cast<int32_t>(std::lround(x));
          }
          if (call.channel >= 0 && i == call.at) (call.channel ? wb : wa)[i] = call.value;
          CrossChannelFilter &h0 = plain.channels[0], &h1 = plain.channels[1];
          a[i] = static_cast<int32_t>(static_cast<uint32_t>(wa[i]) -
                                      static_cast<uint32_t>(h0.begin(p)));
          h0.finish(a[i], wa[i]);
          b[i] = static_cast<int32_t>(static_cast<uint32_t>(wb[i]) -
                                      static_cast<uint32_t>(h1.begin(wa[i])));
          h1.finish(b[i], wb[i]);
          p = wb[i];
        }
      }
      fast.decode(a.data(), b.data(), call.n, kernel);
      ASSERT_EQ(a, wa) << what;
      ASSERT_EQ(b, wb) << what;
      expect_same_state(fast, plain, what);
    }
  }
}

}  // namespace
}  // namespace px
