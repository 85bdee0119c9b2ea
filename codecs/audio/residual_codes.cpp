#include "codecs/audio/residual_codes.h"

#include <cstddef>
#include <cstring>

#include "modelling/model_helpers.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace px {

void ResidualCodeModel::reset() {
  std::fill(std::begin(node_probs), std::end(node_probs), uint16_t{32768});
  std::fill(std::begin(run_probs), std::end(run_probs), uint16_t{32768});
  init_apm_rows(node_apm, 64, 9, 512, 511);
}

namespace {

// A code stream's framing: a 16-bit little-endian length, then that many
// bytes. Returns the bytes the stream takes with its length field, 0 when
// nothing is to be decoded or the stream does not fit.
uint32_t code_stream_length(const uint8_t* in, const uint8_t* end, uint32_t count) {
  if (count == 0) return 0;
  const size_t left = static_cast<size_t>(end - in);
  if (left < 2) return 0;
  const uint32_t n = in[0] + 256u * in[1];
  return n > left - 2 ? 0 : n + 2;
}

}  // namespace

uint32_t decode_residual_codes(ResidualCodeModel& m, const uint8_t* in, const uint8_t* end,
                               uint8_t* codes, uint32_t count) {
  const uint32_t framed = code_stream_length(in, end, count);
  if (framed == 0) return 0;
  const uint32_t n = framed - 2;
  BinaryDecoder decoder;
  decoder.init(in + 2, in + 2 + n);
  code_residual_codes(m, decoder, codes, count);
  return n + 2;
}

void decode_residuals(int32_t* residuals, uint32_t count, const uint8_t* codes, BitReader& bits) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t code = codes[i];
    if (code == 0) {
      residuals[i] = 0;
      continue;
    }
    const uint32_t pair = residual_code_groups[code - 1] >> 1;
    const ResidualGroupParams g = residual_group_params[pair];
    // The extra bits and the sign bit follow each other: one read of e + 1
    // (at most 31) bits.
    const uint32_t e = g.extra_bits;
    const uint32_t bits_read = bits.read_bits(e + 1);
    const uint32_t sign = bits_read & 1u;
    uint32_t m = code;
    if (e != 0)
      m = ((((code - 1u - g.base_code) << e) + residual_group_bases[pair]) | (bits_read >> 1)) + 1u;
    residuals[i] = static_cast<int32_t>(sign ? 0u - m : m);
  }
}

namespace {

// Per code: the bits to read (extra bits and sign; none for code 0) and the
// magnitude less one before the extra bits are put in, so that the magnitude
// is (high | extra) + 1 for every non-zero code; code 0 gets all ones, which
// the + 1 turns into 0.
struct ResidualCodeEntry {
  uint32_t high;
  uint8_t bits;
  uint8_t drop;  // 63 - bits: the shift that leaves them at the bottom of a 63-bit window
};
constexpr std::array<ResidualCodeEntry, 64> residual_code_entries = [] {
  std::array<ResidualCodeEntry, 64> t{};
  t[0] = {0xFFFFFFFFu, 0, 63};
  for (uint32_t code = 1; code < 64; ++code) {
    const uint32_t pair = residual_code_groups[code - 1] >> 1;
    const ResidualGroupParams g = residual_group_params[pair];
    const uint32_t high =
        g.extra_bits == 0 ? code - 1u
                          : ((code - 1u - g.base_code) << g.extra_bits) + residual_group_bases[pair];
    t[code] = {high, static_cast<uint8_t>(g.extra_bits + 1u), static_cast<uint8_t>(62u - g.extra_bits)};
  }
  return t;
}();

// Low n bits, n = 0..32.
constexpr std::array<uint32_t, 33> low_masks = [] {
  std::array<uint32_t, 33> t{};
  for (uint32_t n = 1; n <= 32; ++n) t[n] = n == 32 ? 0xFFFFFFFFu : (1u << n) - 1u;
  return t;
}();

// The reader's own steps on local copies of its fields, one value at a time:
// n = 0 reads nothing (bits_left >= 0 always holds), and a word with four
// bytes before the end is loaded in one go.
void residuals_word_by_word(int32_t* residuals, uint32_t count, const uint8_t* codes,
                            BitReader& bits) {
  uint32_t left = bits.bits_left, word = bits.word;
  size_t cur = bits.cur;
  const uint8_t* const start = bits.start;
  const size_t size = bits.size;
  for (uint32_t i = 0; i < count; ++i) {
    const ResidualCodeEntry e = residual_code_entries[codes[i] & 63u];
    const uint32_t n = e.bits;
    uint32_t got;
    if (left >= n) [[likely]] {
      left -= n;
      got = (word >> left) & low_masks[n];
    } else {
      const uint32_t m = n - left;  // 1..32
      uint32_t w = 0;
      if (cur + 4 <= size) {
        w = (uint32_t{start[cur]} << 24) | (uint32_t{start[cur + 1]} << 16) |
            (uint32_t{start[cur + 2]} << 8) | start[cur + 3];
        cur += 4;
      } else if (cur < size) {
        for (size_t k = 0; k < 4; ++k) w = (w << 8) | (cur + k < size ? start[cur + k] : 0u);
        cur += 4;
      }
      const uint32_t head = m < 32 ? word << m : 0u;
      got = (head | (w >> (32 - m))) & low_masks[n];
      word = w;
      left = 32 - m;
    }
    const uint32_t sign = 0u - (got & 1u);
    const uint32_t mag = (e.high | (got >> 1)) + 1u;
    residuals[i] = static_cast<int32_t>((mag ^ sign) - sign);
  }
  bits.bits_left = left;
  bits.word = word;
  bits.cur = cur;
}

uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if defined(__GNUC__)
  return __builtin_bswap64(v);
#else
  uint64_t r = 0;
  for (int k = 0; k < 8; ++k) r = (r << 8) | ((v >> (8 * k)) & 0xFFu);
  return r;
#endif
}

}  // namespace

// While the stream has eight bytes at the read position, every value is
// taken from an eight-byte window at its bit position, without a branch: a
// value reads at most 31 bits, so the window always holds them. The reader
// is then set to where its word-by-word steps would have left it (the word
// holding the last bit read, loaded; its unread bits), and the rest goes
// word by word, with its rules at the stream's end.
void decode_residuals_fast(int32_t* residuals, uint32_t count, const uint8_t* codes,
                           BitReader& bits) {
  const uint8_t* const start = bits.start;
  const size_t size = bits.size;
  // Bits read so far. Once a load has met the end, cur stands at or past
  // size - 3 and the window test below fails, so this holds whenever it is
  // used.
  size_t pos = bits.cur * 8 - bits.bits_left;
  uint32_t i = 0;
  while (i < count && (pos >> 3) + 8 <= size) {
    // Value k of this batch starts at most 31 k bits on; its window must
    // still end inside the stream.
    const size_t room = (size - 8 - (pos >> 3)) * 8;
    const size_t fits = room >= 7 ? (room - 7) / 31 + 1 : 1;
    const uint32_t batch = static_cast<uint32_t>(std::min<size_t>(count - i, fits));
    for (const uint32_t stop = i + batch; i < stop; ++i) {
      // The fields one by one: the compiler otherwise loads the entry whole
      // and takes it apart with shifts.
      const ResidualCodeEntry& e = residual_code_entries[codes[i] & 63u];
      const uint32_t drop = e.drop, n = e.bits;
      const uint64_t window = load_be64(start + (pos >> 3)) << (pos & 7);
      const uint32_t got = static_cast<uint32_t>((window >> 1) >> drop);  // n = 0..31 bits
      pos += n;
      const uint32_t mag = (e.high | (got >> 1)) + 1u;
      residuals[i] = static_cast<int32_t>(got & 1u ? 0u - mag : mag);
    }
    const size_t cur = (pos + 31) / 32 * 4;
    bits.cur = cur;
    bits.bits_left = static_cast<uint32_t>(cur * 8 - pos);
    if (cur != 0) {  // cur <= size: the last window ended inside the stream
      const uint8_t* w = start + cur - 4;
      bits.word = (uint32_t{w[0]} << 24) | (uint32_t{w[1]} << 16) | (uint32_t{w[2]} << 8) | w[3];
    }
  }
  residuals_word_by_word(residuals + i, count - i, codes + i, bits);
}

// The fast decoding loop. It gives the plain loop's codes, model and return
// value, and differs only in how it reaches them. The work per decision is
// what limits it, and the chain from one decision to the next:
//   - The coder is held as low and range = high - low. A 1 makes the range
//     the product (range >> 12) p itself; a 0 moves low to mid + 1 and takes
//     the product and 1 off the range. So the next product waits only for
//     this one, a compare and a move. Top bytes of low and high that agree
//     imply range < 2^24, the cheaper test to make first.
//   - The tree is copied into a working form for the call, its arrays apart:
//     per node its value, its map row and its 12-bit coding probability (the
//     interpolated pair of points the value selects) kept ready. The ready
//     probability is refreshed after the node's own update (only a node's
//     own decisions change its value and its row), and the two children's
//     lie side by side, so both are loaded while a decision is still being
//     made and the decision then picks one.
//   - A node's value is kept with the index of the node's row (9 node) above
//     it, from bit 13 on, so that value >> 13 is the row index of the pair of
//     points it selects.
//   - The targets of a node's updates come from tables indexed by the child
//     taken (2 node + bit), whose low bit is the decoded bit; the value's
//     target carries the node's row offset.
//   - The updates take the signed form with a flooring shift, whose results
//     equal the plain unsigned form's low 16 bits and never leave 0..65535,
//     so nothing needs narrowing.
namespace {

// The row index of `node`, as it sits in a working value.
constexpr uint32_t row_offset(uint32_t node) { return node * 9u << 13; }

// The working tree of one channel, with the update targets beside it so that
// one base register reaches all of it. Entries 64..127 of `ready` stand for
// the leaves: loaded as children of the last level, never used.
struct CodeTree {
  alignas(64) uint32_t ready[128];
  uint32_t value[64];
  uint32_t row[64 * 9];
  int32_t point_targets[128][2];  // by child: 65662 bit, for both points
  int32_t value_targets[128];     // by child: 65536 bit + 4 + the row offset

  void load(const ResidualCodeModel& m);
  void store(ResidualCodeModel& m) const;
};
static_assert(offsetof(CodeTree, ready) == 0 && offsetof(CodeTree, value) == 512 &&
              offsetof(CodeTree, row) == 768 && offsetof(CodeTree, point_targets) == 3072 &&
              offsetof(CodeTree, value_targets) == 4096);

inline uint32_t ready_prob(const uint32_t* points) { return (points[0] + points[1] + 1u) >> 5; }

void CodeTree::load(const ResidualCodeModel& m) {
  for (uint32_t child = 0; child < 128; ++child) {
    const int32_t bit = static_cast<int32_t>(child & 1u);
    point_targets[child][0] = point_targets[child][1] = 65662 * bit;
    value_targets[child] = 65536 * bit + 4 + static_cast<int32_t>(row_offset(child >> 1));
  }
  std::fill(std::begin(ready), std::end(ready), 0u);
  value[0] = 0;
  std::fill(row, row + 9, 0u);
  for (uint32_t node = 1; node < 64; ++node) {
    value[node] = m.node_probs[node] + row_offset(node);
    for (uint32_t k = 0; k < 9; ++k) row[node * 9 + k] = m.node_apm[node * 9 + k];
    ready[node] = ready_prob(row + (value[node] >> 13));
  }
}

void CodeTree::store(ResidualCodeModel& m) const {
  for (uint32_t node = 1; node < 64; ++node) {
    m.node_probs[node] = static_cast<uint16_t>(value[node] - row_offset(node));
    for (uint32_t k = 0; k < 9; ++k) m.node_apm[node * 9 + k] = static_cast<uint16_t>(row[node * 9 + k]);
  }
}

struct FastCoder {
  uint32_t low = 0, range = 0xFFFFFFFFu, code = 0;
  const uint8_t* cur;
  const uint8_t* end;

  FastCoder(const uint8_t* begin, const uint8_t* stop) : cur(begin), end(stop) {
    for (int k = 0; k < 4; ++k) code = (code << 8) | next_byte();
  }
  uint32_t next_byte() { return cur != end ? *cur++ : 0u; }

  PX_AUDIO_INLINE void normalize() {
    if (range < (1u << 24)) [[unlikely]] {
      uint32_t high = low + range;
      while ((high ^ low) < (1u << 24)) {
        low <<= 8;
        high = (high << 8) | 0xFFu;
        code = (code << 8) | next_byte();
      }
      range = high - low;
    }
  }

#if defined(__x86_64__) && defined(__GNUC__)
  // The same without a branch, for the processors of the AVX2 kernel (LZCNT,
  // BMI2, MOVBE), with four stream bytes at `cur`: the 0 to 4 top bytes that
  // low and high share (the leading zero bytes of low ^ high) go out at once,
  // and high's shifted-in ones make the new range ((range + 1) << 8n) - 1.
  // The code register always holds the four bytes before `cur`, so it is
  // loaded from there. The branch above is taken about once in ten decisions
  // and seldom guessed; this costs less than its misses.
  PX_AUDIO_INLINE void normalize_flat() {
    size_t s;
    __asm__("leal (%q[low],%q[range]), %k[s]\n\t" /* high */
            "xorl %k[low], %k[s]\n\t"
            "lzcntl %k[s], %k[s]\n\t"
            "andl $-8, %k[s]\n\t" /* bits out: 0, 8, 16, 24 or 32 */
            "shlxq %q[s], %q[low], %q[low]\n\t"
            "incq %q[range]\n\t"
            "shlxq %q[s], %q[range], %q[range]\n\t"
            "decl %k[range]\n\t"
            "shrl $3, %k[s]\n\t"
            "addq %q[s], %[cur]\n\t"
            "movbel -4(%[cur]), %k[code]"
            : [low] "+r"(low), [range] "+r"(range), [code] "=r"(code), [cur] "+r"(cur), [s] "=&r"(s)
            :
            : "cc", "memory");
  }

  // As normalize_flat with the x86-64 baseline's instructions: the leading
  // zero count is 32 - bsr(2 x + 1), which is also right for x = 0; the
  // shifts go by CL.
  PX_AUDIO_INLINE void normalize_flat_baseline() {
    size_t s;
    __asm__("leal (%q[low],%q[range]), %k[s]\n\t" /* high */
            "xorl %k[low], %k[s]\n\t"
            "leaq 1(%q[s],%q[s]), %q[s]\n\t"
            "bsrq %q[s], %q[s]\n\t"
            "negl %k[s]\n\t"
            "addl $32, %k[s]\n\t"
            "andl $-8, %k[s]\n\t"
            "shlq %%cl, %q[low]\n\t"
            "incq %q[range]\n\t"
            "shlq %%cl, %q[range]\n\t"
            "decl %k[range]\n\t"
            "shrl $3, %k[s]\n\t"
            "addq %q[s], %[cur]\n\t"
            "movl -4(%[cur]), %k[code]\n\t"
            "bswapl %k[code]"
            : [low] "+r"(low), [range] "+r"(range), [code] "=r"(code), [cur] "+r"(cur), [s] "=&c"(s)
            :
            : "cc", "memory");
  }
#endif

  // A decision outside the tree (zero runs); returns the bit.
  PX_AUDIO_INLINE uint32_t decide(uint32_t p) {
    const uint32_t m = (range >> 12) * p;
    const uint32_t bit = code - low <= m ? 1u : 0u;  // low <= code always holds
    const uint32_t one = 0u - bit;
    range = (m & one) | ((range - m - 1) & ~one);
    low = (low & one) | ((low + m + 1) & ~one);
    normalize();
    return bit;
  }
};

#if defined(__x86_64__) && defined(__GNUC__)
// The pieces of one step. At the last level the children are leaves, so
// their probabilities are neither loaded nor picked.
#define PX_CODE_CHILD1 /* ta = child 1's probability */ "movl %c[d]+4(%[t],%[node],8), %k[ta]\n\t"
#define PX_CODE_PRODUCT /* tb = the product m */ \
  "movl %k[range], %k[tb]\n\t"                   \
  "shrl $12, %k[tb]\n\t"                         \
  "imull %k[p], %k[tb]\n\t"
#define PX_CODE_CHILD0 /* p = child 0's probability */ "movl %c[d]+0(%[t],%[node],8), %k[p]\n\t"
#define PX_CODE_DECIDE                                                        \
  "leal 1(%q[low]), %k[tc]\n\t"                                               \
  "addl %k[tb], %k[tc]\n\t" /* tc = mid + 1 */                                \
  "leal -1(%q[range]), %k[range]\n\t"                                         \
  "subl %k[tb], %k[range]\n\t" /* range - m - 1: the range after a 0 */      \
  "movq %[node], %[child]\n\t"                                                \
  "cmpl %k[tc], %k[code]\n\t" /* the carry: code < mid + 1, the bit */       \
  "cmovbl %k[tb], %k[range]\n\t"                                              \
  "cmovael %k[tc], %k[low]\n\t"
#define PX_CODE_PICK "cmovbl %k[ta], %k[p]\n\t"
#define PX_CODE_UPDATE                                                        \
  "adcq %[child], %[child]\n\t" /* child = 2 node + bit */                   \
  "movl %c[d]+512(%[t],%[node],4), %k[ta]\n\t" /* ta = value */                    \
  "movl %k[ta], %k[tb]\n\t"                                                   \
  "shrl $13, %k[tb]\n\t" /* tb = row index of its pair */                    \
  "movq %c[d]+768(%[t],%[tb],4), %[x0]\n\t"                                         \
  "movq %c[d]+3072(%[t],%[child],8), %[x1]\n\t"                                     \
  "psubd %[x0], %[x1]\n\t"                                                    \
  "psrad $7, %[x1]\n\t"                                                       \
  "paddd %[x0], %[x1]\n\t"                                                    \
  "movq %[x1], %c[d]+768(%[t],%[tb],4)\n\t"                                         \
  "movl %c[d]+4096(%[t],%[child],4), %k[tb]\n\t"                                    \
  "subl %k[ta], %k[tb]\n\t"                                                   \
  "sarl $3, %k[tb]\n\t"                                                       \
  "addl %k[ta], %k[tb]\n\t" /* tb = new value */                             \
  "movl %k[tb], %c[d]+512(%[t],%[node],4)\n\t"                                      \
  "shrl $13, %k[tb]\n\t"                                                      \
  "movl %c[d]+768(%[t],%[tb],4), %k[ta]\n\t"                                        \
  "movl %c[d]+772(%[t],%[tb],4), %k[tb]\n\t"                                        \
  "leal 1(%q[ta],%q[tb]), %k[ta]\n\t"                                         \
  "shrl $5, %k[ta]\n\t"                                                       \
  "movl %k[ta], %c[d]+0(%[t],%[node],4)"
#endif

// One decision at `node` with its ready probability `p`, and the node's
// update; `node` and `p` move to the child taken. `Last`: the last of the six
// levels, after which `p` is not used.
// How a step normalises: with a branch, or without one (`flat`: LZCNT,
// BMI2 and MOVBE; `flat_baseline`: x86-64's own instructions, a bit scan and
// shifts by CL).
enum class Normalize { branch, flat, flat_baseline };

// `t` + D bytes is the tree: the paired loop reaches both channels' trees
// from one register.
template <bool Last, Normalize N = Normalize::branch, uint32_t D = 0>
PX_AUDIO_INLINE void tree_step(CodeTree& base, FastCoder& r, size_t& node, uint32_t& p) {
#if defined(__x86_64__) && defined(__GNUC__)
  // Written out by hand: the compiler otherwise branches on the decision or
  // spends several operations on masks, and spills. One compare (code <=
  // mid, i.e. code < mid + 1, sets the carry: the bit) picks the new range
  // or low, the child's probability and the child (2 node + carry); then the
  // node's value, its two map points (two lanes at once) and its ready
  // probability are updated with the targets of the child taken. The
  // offsets are those of the static_assert on `CodeTree`.
  size_t child, ta, tb, tc;
  __m128i x0, x1;
#define PX_CODE_OPERANDS \
  : [range] "+&r"(r.range), [low] "+&r"(r.low), [p] "+&r"(p), \
  [child] "=&r"(child), [ta] "=&r"(ta), [tb] "=&r"(tb), [tc] "=&r"(tc), [x0] "=&x"(x0), \
  [x1] "=&x"(x1) \
  : [code] "r"(r.code), [node] "r"(node), [t] "r"(&base), [d] "i"(D) \
  : "cc", "memory"
  if constexpr (Last)
    __asm__(PX_CODE_PRODUCT PX_CODE_DECIDE PX_CODE_UPDATE PX_CODE_OPERANDS);
  else
    __asm__(PX_CODE_CHILD1 PX_CODE_PRODUCT PX_CODE_CHILD0 PX_CODE_DECIDE PX_CODE_PICK PX_CODE_UPDATE
            PX_CODE_OPERANDS);
#undef PX_CODE_OPERANDS
  if constexpr (N == Normalize::flat)
    r.normalize_flat();
  else if constexpr (N == Normalize::flat_baseline)
    r.normalize_flat_baseline();
  else
    r.normalize();
  node = child;
#else
  CodeTree& t = (&base)[D / sizeof(CodeTree)];
  const uint32_t p1 = t.ready[2 * node + 1];
  const uint32_t m = (r.range >> 12) * p;
  p = t.ready[2 * node];
  const uint32_t bit = r.code - r.low <= m ? 1u : 0u;
  const uint32_t one = 0u - bit;
  r.range = (m & one) | ((r.range - m - 1) & ~one);
  r.low = (r.low & one) | ((r.low + m + 1) & ~one);
  p ^= (p ^ p1) & one;
  const size_t child = 2 * node + bit;
  r.normalize();
  const int32_t v = static_cast<int32_t>(t.value[node]);
  uint32_t* const points = t.row + (static_cast<uint32_t>(v) >> 13);
  const int32_t target = t.point_targets[child][0];
  const int32_t a0 = static_cast<int32_t>(points[0]), a1 = static_cast<int32_t>(points[1]);
  points[0] = static_cast<uint32_t>(a0 + ((target - a0) >> 7));
  points[1] = static_cast<uint32_t>(a1 + ((target - a1) >> 7));
  const uint32_t v2 = static_cast<uint32_t>(v + ((t.value_targets[child] - v) >> 3));
  t.value[node] = v2;
  t.ready[node] = ready_prob(t.row + (v2 >> 13));
  node = child;
#endif
}

}  // namespace

namespace {

// One channel's codes in the fast loop: its working tree and where its codes
// go, with the zero-run state between codes. Its coder is kept apart, as a
// local of the loop, so that the coder stays in registers.
struct ChannelCodes {
  CodeTree& tree;
  ResidualCodeModel& model;
  uint8_t* out;
  uint8_t* const stop;
  const uint32_t top_bucket;
  uint32_t zeros = 0;

  ChannelCodes(CodeTree& t, ResidualCodeModel& m, uint8_t* codes, uint32_t count)
      : tree(t), model(m), out(codes), stop(codes + count), top_bucket(bucket_of(count)) {
    tree.load(m);
  }
};

// A run of zero codes, as in the plain loop. It stays a loop of its own: run
// through the plain loop's template instead, it makes the paired loop spill
// more (7 to 10% more instructions per decision).
PX_AUDIO_INLINE void run_of_zeros(ChannelCodes& ch, FastCoder& coder) {
  uint32_t j = 0;
  while (j < ch.top_bucket) {
    const uint32_t rp = ch.model.run_probs[j];
    const uint32_t y = coder.decide(rp >> 4);
    ch.model.run_probs[j] = update_counter16(rp, y, 16, 5);
    if (y == 0) break;
    ++j;
  }
  const uint32_t raw = std::max(j, 1u);
  uint32_t v = 0;
  for (uint32_t b = raw; b-- > 0;) v = (v << 1) | coder.decide(2048);
  uint32_t run = j == 0 ? v : (1u << j) + v;
  run = std::min(run, static_cast<uint32_t>(ch.stop - ch.out));
  std::fill(ch.out, ch.out + run, uint8_t{0});
  ch.out += run;
}

// Stores the code that `leaf` spells and decodes the zero run that may
// follow it; true once every code is in.
PX_AUDIO_INLINE bool take_leaf(ChannelCodes& ch, FastCoder& coder, size_t leaf) {
  // The leaf is 127 - code (63 - (leaf - 64)): leaf 127 is code 0.
  *ch.out++ = static_cast<uint8_t>(127u - static_cast<uint32_t>(leaf));
  if (ch.out == ch.stop) return true;
  if (leaf != 127) {
    ch.zeros = 0;
    return false;
  }
  if (++ch.zeros < 7) return false;
  run_of_zeros(ch, coder);
  return ch.out == ch.stop;
}

// The codes still due, one channel alone.
PX_AUDIO_INLINE void finish_codes(ChannelCodes& ch, FastCoder& coder) {
  if (ch.out == ch.stop) return;
  for (;;) {
    size_t node = 1;
    uint32_t p = ch.tree.ready[1];
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 5
#endif
    for (uint32_t level = 0; level < 5; ++level) tree_step<false>(ch.tree, coder, node, p);
    tree_step<true>(ch.tree, coder, node, p);
    if (take_leaf(ch, coder, node)) break;
  }
}

}  // namespace

uint32_t decode_residual_codes_fast(ResidualCodeModel& m, const uint8_t* in, const uint8_t* end,
                                    uint8_t* codes, uint32_t count) {
  const uint32_t framed = code_stream_length(in, end, count);
  if (framed == 0) return 0;
  CodeTree tree;
  ChannelCodes ch(tree, m, codes, count);
  FastCoder coder(in + 2, in + framed);
  finish_codes(ch, coder);
  ch.tree.store(m);
  return framed;
}

// The two channels' code streams are independent (each has its own model and
// coder, and the second stream's place follows from the first one's byte
// count), so their decisions are interleaved: one chain of dependent
// decisions per channel, overlapping. Each gives what it gives alone.
namespace {

// One code of each channel, the channels taking turns level by level; the
// trees lie side by side in `trees`.
template <Normalize N>
PX_AUDIO_INLINE void pair_code_steps(CodeTree* trees, FastCoder& r0, FastCoder& r1, size_t& node0,
                                     size_t& node1, uint32_t& p0, uint32_t& p1) {
  constexpr uint32_t second = sizeof(CodeTree);  // trees[1], from trees[0]
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 5
#endif
  for (uint32_t level = 0; level < 5; ++level) {
    tree_step<false, N>(trees[0], r0, node0, p0);
    tree_step<false, N, second>(trees[0], r1, node1, p1);
  }
  tree_step<true, N>(trees[0], r0, node0, p0);
  tree_step<true, N, second>(trees[0], r1, node1, p1);
}

template <Normalize N>
uint32_t code_pair(ResidualCodeModel (&m)[2], const uint8_t* in, const uint8_t* end, uint8_t* codes,
                   uint32_t count) {
  const uint32_t framed0 = code_stream_length(in, end, count);
  if (framed0 == 0) return 0;
  const uint32_t framed1 = code_stream_length(in + framed0, end, count);
  if (framed1 == 0) {
    // Channel 0 decodes, channel 1 fails: as one after the other.
    decode_residual_codes_fast(m[0], in, end, codes, count);
    return 0;
  }
  CodeTree trees[2];
  ChannelCodes c0(trees[0], m[0], codes, count);
  ChannelCodes c1(trees[1], m[1], codes + count, count);
  FastCoder r0(in + 2, in + framed0);
  FastCoder r1(in + framed0 + 2, in + framed0 + framed1);
  for (;;) {
    size_t node0 = 1, node1 = 1;
    uint32_t p0 = c0.tree.ready[1], p1 = c1.tree.ready[1];
#if defined(__x86_64__) && defined(__GNUC__)
    // The branch-free form loads the code register from the four bytes
    // before the stream position, which must all be the stream's own (bytes
    // past its end read as 0): a code moves the position by at most 24.
    if (N != Normalize::branch && r0.end - r0.cur >= 24 && r1.end - r1.cur >= 24) [[likely]]
      pair_code_steps<N>(trees, r0, r1, node0, node1, p0, p1);
    else
#endif
      pair_code_steps<Normalize::branch>(trees, r0, r1, node0, node1, p0, p1);
    // Both codes stored and their zero counts kept without a branch; one
    // seldom-taken branch then covers a run in either channel and the end.
    // The leaf is 127 - code: leaf 127 is code 0.
    *c0.out++ = static_cast<uint8_t>(127u - static_cast<uint32_t>(node0));
    *c1.out++ = static_cast<uint8_t>(127u - static_cast<uint32_t>(node1));
    c0.zeros = node0 == 127 ? c0.zeros + 1 : 0;
    c1.zeros = node1 == 127 ? c1.zeros + 1 : 0;
    if ((c0.zeros >= 7) | (c1.zeros >= 7) | (c0.out == c0.stop) | (c1.out == c1.stop)) [[unlikely]] {
      const bool done0 = c0.out == c0.stop || (c0.zeros >= 7 && (run_of_zeros(c0, r0), c0.out == c0.stop));
      const bool done1 = c1.out == c1.stop || (c1.zeros >= 7 && (run_of_zeros(c1, r1), c1.out == c1.stop));
      if (done0 || done1) break;
    }
  }
  finish_codes(c0, r0);
  finish_codes(c1, r1);
  c0.tree.store(m[0]);
  c1.tree.store(m[1]);
  return framed0 + framed1;
}

}  // namespace

uint32_t decode_residual_code_pair(ResidualCodeModel (&m)[2], const uint8_t* in, const uint8_t* end,
                                   uint8_t* codes, uint32_t count, PairLoop loop) {
  switch (loop) {
#if defined(__x86_64__) && defined(__GNUC__)
    case PairLoop::flat: return code_pair<Normalize::flat>(m, in, end, codes, count);
    case PairLoop::flat_baseline: return code_pair<Normalize::flat_baseline>(m, in, end, codes, count);
#endif
    default: return code_pair<Normalize::branch>(m, in, end, codes, count);
  }
}

}  // namespace px
