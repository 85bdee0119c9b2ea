// Side data and blocks of the word-run, delta and x86 filters, fed to the
// filters directly. Guards: no read or write outside the input, the side
// data and the output (each in a vector of exactly its size, so the
// sanitizer sees a byte past it), no output length beyond the capacity, and
// agreement between the bulk and plain forms of word runs and delta.
//
// Layout: byte 0: bits 0-1 the filter (0 word runs, 1 delta, 2 x86, 3 all
// three in the driver's order), bit 2 round-trip mode; bytes 1-2: the side
// data's length (the rest of the input is the block); bytes 3-4: the
// capacity as a multiple of 1/16 of the block (16 = exactly its length,
// then up to 4095/16 of it, plus 0..15 bytes from byte 5's low bits).
//
// Round-trip mode: the block is plain data; the test-side packer (word runs
// or x86 with a policy drawn from the side bytes; delta runs drawn from
// them) packs it and the filter must give back exactly the plain bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "filters/delta_filter.h"
#include "filters/word_runs.h"
#include "filters/x86_filter.h"
#include "fuzz/fuzz_input.h"
#include "tests/support/filter_encoders.h"

namespace {

using px::fuzz::check;
using Bytes = std::vector<uint8_t>;

const px::Kernels plain_kernels{px::Kernel::reference};
const px::Kernels fast_kernels = px::choose_kernels(px::Kernel::avx2, true);

// Runs a filter stage with the fastest kernels into `out` (its capacity is
// out.size()) and, for a stage with a plain reference form, with the
// reference kernels beside it: both must agree on the status, the length and
// the bytes. On ok `length` is the output's length.
template <class Stage>
px::Status run_forms(Stage&& stage, bool has_plain_form, const Bytes& side, const Bytes& in,
                     Bytes& out, uint32_t& length) {
  px::StageOutput fast{out.data(), static_cast<uint32_t>(out.size()), 0};
  const px::Status s = stage(px::ByteView(side), px::ByteView(in), fast, fast_kernels);
  if (s == px::Status::ok) check(fast.length <= out.size(), "length within the capacity");
  if (has_plain_form) {
    Bytes plain_out(out.size());
    px::StageOutput plain{plain_out.data(), static_cast<uint32_t>(plain_out.size()), 0};
    const px::Status p = stage(px::ByteView(side), px::ByteView(in), plain, plain_kernels);
    check(p == s, "bulk and plain forms agree on the status");
    check(s != px::Status::ok ||
              (plain.length == fast.length &&
               std::equal(out.begin(), out.begin() + fast.length, plain_out.begin())),
          "bulk and plain forms give the same bytes");
  }
  length = fast.length;
  return s;
}

px::Status word_runs(const Bytes& side, const Bytes& in, Bytes& out, uint32_t& length) {
  return run_forms(px::run_word_runs, true, side, in, out, length);
}

// The delta filter's output is as long as its input: it gets exactly that.
px::Status delta(const Bytes& side, const Bytes& in, Bytes& out, uint32_t& length) {
  out.assign(in.size(), 0);
  return run_forms(px::run_delta_filter, true, side, in, out, length);
}

px::Status x86(const Bytes& side, const Bytes& in, Bytes& out, uint32_t& length) {
  const auto stage = [](px::ByteView s, px::ByteView i, px::StageOutput& o, px::Kernels) {
    return px::run_x86_filter(s, i, o);
  };
  return run_forms(stage, false, side, in, out, length);
}

px::Status run_filter(uint32_t which, const Bytes& side, const Bytes& in, Bytes& out,
                      uint32_t& length) {
  switch (which) {
    case 0: return word_runs(side, in, out, length);
    case 1: return delta(side, in, out, length);
    default: return x86(side, in, out, length);
  }
}

void round_trip(uint32_t which, const Bytes& policy_bytes, const Bytes& plain) {
  size_t at = 0;
  auto next = [&]() -> uint32_t {
    const uint32_t v = policy_bytes.empty() ? 0u : policy_bytes[at % policy_bytes.size()];
    ++at;
    return v + static_cast<uint32_t>(at / 7);
  };
  Bytes out(plain.size() + 16);
  uint32_t length = 0;
  if (which == 0) {
    if (plain.empty()) return;  // an empty block is no stage input
    const px::test::WordRunPacked p = px::test::encode_word_runs(plain);
    out.resize(plain.size());
    check(word_runs(p.side, p.block, out, length) == px::Status::ok && length == plain.size() &&
              out == plain,
          "word runs: round trip");
  } else if (which == 1) {
    if (plain.size() < px::delta_min_length) return;
    std::vector<px::test::DeltaRun> runs;
    uint32_t pos = 255 + next() % 16;
    while (true) {
      const uint32_t count = 8 + next() * (1 + next() % 8);
      if (pos + count > plain.size()) break;
      const uint32_t d = 1 + next() % std::min<uint32_t>(pos, 300);
      runs.push_back({pos, count, d});
      pos += count + (next() % 3 == 0 ? 0 : next());
    }
    const px::test::DeltaPacked p = px::test::encode_delta(plain, runs);
    out.resize(plain.size());
    check(delta(p.side, p.block, out, length) == px::Status::ok && length == plain.size() &&
              out == plain,
          "delta: round trip");
  } else {
    if (plain.empty()) return;
    px::test::X86Policy policy{[&](uint32_t allowed) {
                                 for (uint32_t tries = 0; tries < 8; ++tries) {
                                   const uint32_t k = next() % 3;
                                   if (allowed & (1u << k)) return k;
                                 }
                                 return 0u;
                               },
                               [&](uint32_t n) { return next() % n; }};
    auto p = px::test::encode_x86(plain, policy);
    if (!p) return;  // code ending in 0F before a side byte that reads as a jump
    out.resize(plain.size());
    check(x86(p->side, p->block, out, length) == px::Status::ok && length == plain.size() &&
              out == plain,
          "x86: round trip");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  px::fuzz::InputCursor in{data, size};
  const uint32_t mode = in.byte();
  const Bytes side = in.take(in.u16());
  const uint32_t cap16 = in.u16() & 0xFFFu;
  const uint32_t extra = in.byte() & 15u;
  const Bytes block = in.take(in.left());
  const uint32_t which = mode & 3u;
  if (mode & 4u) {
    round_trip(which == 3 ? 2 : which, side, block);
    return 0;
  }
  auto capacity = [&](size_t n) { return n * cap16 / 16 + extra; };
  if (which < 3) {
    Bytes out(capacity(block.size()));
    uint32_t n = 0;
    // Any status will do: what is checked is that the filter stays inside
    // its buffers and its capacity (the sanitizers and the stage helpers'
    // checks above), not whether the input decodes.
    static_cast<void>(run_filter(which, side, block, out, n));
    return 0;
  }
  // All three in the driver's order, splitting the side data in three.
  const size_t third = side.size() / 3;
  const Bytes sides[3] = {Bytes(side.begin(), side.begin() + static_cast<ptrdiff_t>(third)),
                          Bytes(side.begin() + static_cast<ptrdiff_t>(third),
                                side.begin() + static_cast<ptrdiff_t>(2 * third)),
                          Bytes(side.begin() + static_cast<ptrdiff_t>(2 * third), side.end())};
  Bytes cur = block;
  for (uint32_t f = 0; f < 3; ++f) {
    Bytes out(capacity(cur.size()) + (f == 0 ? 4096 : 0));
    uint32_t n = 0;
    if (run_filter(f, sides[f], cur, out, n) != px::Status::ok) return 0;
    out.resize(n);
    cur.swap(out);
  }
  return 0;
}
