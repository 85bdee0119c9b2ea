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
#include "modelling/stretch_squash.h"
#include "tests/support/filter_encoders.h"

namespace {

using px::fuzz::check;
using Bytes = std::vector<uint8_t>;

uint32_t word_runs(const Bytes& side, const Bytes& in, Bytes& out) {
  px::RunCoder a, b;
  a.init(side);
  b.init(side);
  Bytes plain(out.size());
  uint32_t va = static_cast<uint32_t>(out.size()), vb = va;
  px::expand_word_runs(a, in.data(), static_cast<uint32_t>(in.size()), out.data(), va);
  px::expand_word_runs_plain(b, in.data(), static_cast<uint32_t>(in.size()), plain.data(), vb);
  check(va == vb, "word runs: bulk and plain forms agree on the length");
  check(va <= out.size(), "word runs: length within the capacity");
  check(std::equal(out.begin(), out.begin() + va, plain.begin()), "word runs: same bytes");
  return va;
}

// 0 when the tokens are rejected; else the length (unchanged).
uint32_t delta(const Bytes& side, const Bytes& in, Bytes& out) {
  out.assign(in.size(), 0);
  if (in.size() < px::delta_min_length) {
    std::copy(in.begin(), in.end(), out.begin());
    return static_cast<uint32_t>(in.size());
  }
  Bytes plain(in.size());
  px::DeltaFilter a, b;
  a.init(side);
  b.init(side);
  const uint32_t n = static_cast<uint32_t>(in.size());
  const bool ok_a = a.expand(in.data(), n, out.data());
  const bool ok_b = b.expand(in.data(), n, plain.data(), true);
  check(ok_a == ok_b, "delta: bulk and plain forms agree on failure");
  check(!ok_a || out == plain, "delta: same bytes");
  return ok_a ? n : 0;
}

uint32_t x86(const Bytes& side, const Bytes& in, Bytes& out) {
  px::BranchTargetCache cache;
  px::init_branch_target_cache(cache);
  const uint32_t n = px::unfilter_x86_branches(cache, px::ByteReader(side), in.data(),
                                               static_cast<uint32_t>(in.size()), out.data(),
                                               static_cast<uint32_t>(out.size()));
  check(n <= out.size(), "x86: length within the capacity");
  return n;
}

uint32_t run_filter(uint32_t which, const Bytes& side, const Bytes& in, Bytes& out) {
  switch (which) {
    case 0: return word_runs(side, in, out);
    case 1: return delta(side, in, out);
    default: return x86(side, in, out);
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
  if (which == 0) {
    const px::test::WordRunPacked p = px::test::encode_word_runs(plain);
    out.resize(plain.size());
    const uint32_t n = word_runs(p.side, p.block, out);
    check(n == plain.size() && out == plain, "word runs: round trip");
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
    const uint32_t n = delta(p.side, p.block, out);
    check(n == plain.size() && out == plain, "delta: round trip");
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
    const uint32_t n = x86(p->side, p->block, out);
    check(n == plain.size() && out == plain, "x86: round trip");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return 0;
}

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
    run_filter(which, side, block, out);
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
    const uint32_t n = run_filter(f, sides[f], cur, out);
    if (n == 0) return 0;
    out.resize(n);
    cur.swap(out);
  }
  return 0;
}
