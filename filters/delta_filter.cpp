#include "filters/delta_filter.h"

#include <cstring>

namespace px {

namespace {

// The bytes the packer never touches.
constexpr uint32_t delta_head = 255;

// ------------------------------------------------- the plain reference form
//
// Every copy and every sum byte by byte, as the format states them.

struct PlainForm {
  // out[from..to) = in[from..to).
  static void copy(const uint8_t* in, uint8_t* out, size_t from, size_t to) {
    for (size_t j = from; j < to; ++j) out[j] = in[j];
  }
  // out[j] = in[j] + out[j - d] for j in [from, to).
  static void add(const uint8_t* in, uint8_t* out, size_t from, size_t to, size_t d) {
    for (size_t j = from; j < to; ++j) out[j] = static_cast<uint8_t>(in[j] + out[j - d]);
  }
};

// ------------------------------------------------------------ the bulk form
//
// The same copies and sums in bulk: copies as one memcpy, sums in groups of
// 16 bytes or in registers.

// out[j..j+W) = in[j..j+W) + out[j-d..j-d+W) for as many whole groups of W
// bytes as fit before `to`; returns where it stopped. With d >= W the bytes
// read back all lie before the group being written, so a group is one
// lane-wise addition.
template <size_t W>
size_t add_groups(const uint8_t* in, uint8_t* out, size_t j, size_t to, size_t d) {
  for (; j + W <= to; j += W) {
    uint8_t a[W], b[W];
    std::memcpy(a, in + j, W);
    std::memcpy(b, out + j - d, W);
    for (size_t k = 0; k < W; ++k) a[k] = static_cast<uint8_t>(a[k] + b[k]);
    std::memcpy(out + j, a, W);
  }
  return j;
}

// Lane-wise addition of the bytes of two words, no carry between lanes.
template <typename U>
U add_lanes(U a, U b) {
  constexpr U high = static_cast<U>(~U{0} / 0xFF * 0x80);  // 0x8080...
  return static_cast<U>(((a & ~high) + (b & ~high)) ^ ((a ^ b) & high));
}

// d = sizeof(U): each group of d bytes is the input group plus the group
// just written, which stays in a register. The loop counts groups from fixed
// bases, so that the lane masks stay in registers too (with a moving index,
// GCC rebuilt them in every group once both forms sat in one function).
template <typename U>
size_t add_carried(const uint8_t* in, uint8_t* out, size_t j, size_t to) {
  constexpr size_t W = sizeof(U);
  if (j + W > to) return j;
  const size_t groups = (to - j) / W;
  const uint8_t* const src = in + j;
  uint8_t* const dst = out + j;
  U carry;
  std::memcpy(&carry, dst - W, W);
  for (size_t k = 0; k < groups; ++k) {
    U a;
    std::memcpy(&a, src + W * k, W);
    carry = add_lanes(a, carry);
    std::memcpy(dst + W * k, &carry, W);
  }
  return j + W * groups;
}

// Distances 1, 2 and 4 (8-bit, 16-bit and 16-bit stereo or 32-bit samples),
// 8 bytes at a time in a register: within a word each byte adds the one D
// places before it, in log steps (lanes shifted past the word's start add 0),
// and then every lane adds the last D output bytes before the word, repeated
// across it. Little-endian only: byte k of the word is memory byte k.
template <unsigned D>
size_t add_scan(const uint8_t* in, uint8_t* out, size_t j, size_t to) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  (void)in;
  (void)out;
  (void)to;
  return j;
#else
  constexpr uint64_t spread = D == 1   ? 0x0101010101010101u
                              : D == 2 ? 0x0001000100010001u
                                       : 0x0000000100000001u;
  constexpr unsigned top = 64 - 8 * D;
  if (j < D || j + 8 > to) return j;
  uint64_t before = 0;  // the D output bytes before j
  std::memcpy(&before, out + j - D, D);
  uint64_t carry = before * spread;
  for (; j + 8 <= to; j += 8) {
    uint64_t x;
    std::memcpy(&x, in + j, 8);
    for (unsigned shift = 8 * D; shift < 64; shift *= 2) x = add_lanes(x, x << shift);
    const uint64_t r = add_lanes(x, carry);
    std::memcpy(out + j, &r, 8);
    carry = (r >> top) * spread;
  }
  return j;
#endif
}

struct BulkForm {
  static void copy(const uint8_t* in, uint8_t* out, size_t from, size_t to) {
    if (to > from) std::memcpy(out + from, in + from, to - from);
  }
  // As the plain form's: in groups of 16 bytes for distances of 16 and
  // more, in registers for distances 1, 2, 4 and 8, and what is left byte by
  // byte.
  static void add(const uint8_t* in, uint8_t* out, size_t from, size_t to, size_t d) {
    size_t j = from;
    if (d >= 16)
      j = add_groups<16>(in, out, j, to, d);
    else if (d == 8)
      j = add_carried<uint64_t>(in, out, j, to);
    else if (d == 4)
      j = add_scan<4>(in, out, j, to);
    else if (d == 2)
      j = add_scan<2>(in, out, j, to);
    else if (d == 1)
      j = add_scan<1>(in, out, j, to);
    PlainForm::add(in, out, j, to, d);
  }
};

// ------------------------------------------------------------- the tokens
//
// Reading: a token's P and L are 32-bit values that wrap as the packer's do;
// the limits pos <= P, P + L + 8 <= len and 1 <= D <= P are checked on those
// values, with P + L + 8 taken in 64 bits, so a token whose wrapped values
// lie inside the block is a run like any other. Writes exactly `len` bytes to
// `out` (another buffer than `in`).
template <class Form>
Status expand(DeltaControl& control, const uint8_t* in, uint32_t len, uint8_t* out) {
  const uint32_t head = len < delta_head ? len : delta_head;
  Form::copy(in, out, 0, head);
  uint32_t pos = head;
  while (pos != len) {
    uint32_t d = 0, p = len, l = 0;
    if (const Status s = control.read_token(d, p, l); s != Status::ok) return s;
    uint64_t count = 0;
    if (d != 0) {
      count = uint64_t{l} + 8;
      if (p < pos || p + count > len || d > p) return Status::corrupt;
    }
    Form::copy(in, out, pos, p);
    Form::add(in, out, p, static_cast<size_t>(p + count), d);
    pos = static_cast<uint32_t>(p + count);
  }
  return Status::ok;
}

}  // namespace

void DeltaControl::init(ByteView side) {
  bits.init(side.data(), side.size());
  run_base = 0;
}

uint32_t DeltaControl::read_gamma() {
  if (bits.read_bits(1) == 0) return bits.read_bits(1);
  uint32_t k = 1;
  while (k < 32 && bits.read_bits(1) == 1) ++k;
  if (k == 32) return 0x80000000u | bits.read_bits(32);
  return (1u << k) + bits.read_bits(k);
}

Status DeltaControl::read_number(uint32_t& n) {
  const uint32_t g = read_gamma();
  if (g > 31) return Status::corrupt;
  n = g == 0 ? bits.read_bits(1) : (1u << g) + bits.read_bits(g);
  return Status::ok;
}

Status DeltaControl::read_token(uint32_t& d, uint32_t& p, uint32_t& l) {
  if (const Status s = read_number(d); s != Status::ok) return s;
  if (d == 0) return Status::ok;
  uint32_t n = 0;
  const uint32_t l_low = bits.read_bits(8);
  if (const Status s = read_number(n); s != Status::ok) return s;
  l = l_low + 256u * n;
  const uint32_t p_low = bits.read_bits(8);
  if (const Status s = read_number(n); s != Status::ok) return s;
  p = run_base + p_low + 256u * n;
  run_base = p + l;
  return Status::ok;
}

Status run_delta_filter(ByteView side, ByteView in, StageOutput& out, Kernels kernels) {
  if (in.size() > out.capacity) return Status::no_room;
  const uint32_t len = static_cast<uint32_t>(in.size());
  if (len < delta_min_length) {
    // Not filtered: the block passes through as it is.
    if (len) std::memcpy(out.data, in.data(), len);
    out.length = len;
    return Status::ok;
  }
  DeltaControl control;
  control.init(side);
  const Status s = kernels.reference() ? expand<PlainForm>(control, in.data(), len, out.data)
                                       : expand<BulkForm>(control, in.data(), len, out.data);
  if (s != Status::ok) return s;
  out.length = len;
  return Status::ok;
}

}  // namespace px
