// The fast forms of the residual codes: one channel's code loop, the paired
// loop that decodes both channels of a stereo frame together, and the
// residual reader through word windows. Each gives what the plain reference
// forms (residual_codes_reference.cpp) give, codes, models, reader state and
// results alike, and differs only in how it gets there. The coder they share
// is in residual_coder.h.
//
// The code loops. The work per decision is what limits them, and the chain
// from one decision to the next:
//   - The coder (residual_coder.h) holds low and range = high - low, so that
//     the next product waits only for this one, a compare and a move.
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
// On x86-64 the decision step has an inline-assembly form beside its C form
// (`kernels.assembly` picks one), and the paired loop normalises its coders
// without a branch.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "codecs/audio/residual_code_loops.h"
#include "codecs/audio/residual_coder.h"
#include "common/attributes.h"
#include "common/bit_masks.h"
#include "modelling/model_helpers.h"

#if PX_AUDIO_ASM
#include <emmintrin.h>
#endif

namespace px {

// --- The residual reader ---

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
    const uint32_t high = g.extra_bits == 0 ? code - 1u
                                            : ((code - 1u - g.base_code) << g.extra_bits) +
                                                  residual_group_bases[pair];
    t[code] = {high, static_cast<uint8_t>(g.extra_bits + 1u),
               static_cast<uint8_t>(62u - g.extra_bits)};
  }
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
      got = (word >> left) & low_bit_masks[n];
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
      got = (head | (w >> (32 - m))) & low_bit_masks[n];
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
void fast_residuals(int32_t* residuals, uint32_t count, const uint8_t* codes, BitReader& bits) {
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

// --- The code loops ---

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
// The assembly step reaches the arrays at their offsets from the tree's
// address, and indexes them with scale factors that are their element sizes
// (`ready` by 2 node, so at 8 bytes per node).
static_assert(sizeof(CodeTree::ready[0]) == 4 && sizeof(CodeTree::value[0]) == 4 &&
              sizeof(CodeTree::row[0]) == 4 && sizeof(CodeTree::point_targets[0]) == 8 &&
              sizeof(CodeTree::value_targets[0]) == 4);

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
    for (uint32_t k = 0; k < 9; ++k)
      m.node_apm[node * 9 + k] = static_cast<uint16_t>(row[node * 9 + k]);
  }
}

// How a decision step of the code loops is carried out: in inline assembly
// or in C, and with the coder normalised without a branch (`flat`) or with
// one; `level` says whose instructions the branch-free normalisation may use
// (it matters to nothing else).
struct StepForm {
  bool assembly = false;
  bool flat = false;
  Kernel level = Kernel::sse2;
};

// The same step with the branch in the normalisation.
constexpr StepForm with_branch(StepForm f) { return {f.assembly, false, f.level}; }

#if PX_AUDIO_ASM
// The pieces of the assembly step. At the last level the children are
// leaves, so their probabilities are neither loaded nor picked. The arrays
// are reached at their offsets from the tree (operands `ready`, `value`,
// `row`, `points`, `targets`, each with the offset of the tree itself).
#define PX_CODE_CHILD1 /* ta = child 1's probability */ \
  "movl %c[ready1](%[t],%[node],8), %k[ta]\n\t"
#define PX_CODE_PRODUCT /* tb = the product m */ \
  "movl %k[range], %k[tb]\n\t"                   \
  "shrl $12, %k[tb]\n\t"                         \
  "imull %k[p], %k[tb]\n\t"
#define PX_CODE_CHILD0 /* p = child 0's probability */ "movl %c[ready](%[t],%[node],8), %k[p]\n\t"
#define PX_CODE_DECIDE                                                  \
  "leal 1(%q[low]), %k[tc]\n\t"                                         \
  "addl %k[tb], %k[tc]\n\t" /* tc = mid + 1 */                          \
  "leal -1(%q[range]), %k[range]\n\t"                                   \
  "subl %k[tb], %k[range]\n\t" /* range - m - 1: the range after a 0 */ \
  "movq %[node], %[child]\n\t"                                          \
  "cmpl %k[tc], %k[code]\n\t" /* the carry: code < mid + 1, the bit */  \
  "cmovbl %k[tb], %k[range]\n\t"                                        \
  "cmovael %k[tc], %k[low]\n\t"
#define PX_CODE_PICK "cmovbl %k[ta], %k[p]\n\t"
#define PX_CODE_UPDATE                                                    \
  "adcq %[child], %[child]\n\t"                /* child = 2 node + bit */ \
  "movl %c[value](%[t],%[node],4), %k[ta]\n\t" /* ta = value */           \
  "movl %k[ta], %k[tb]\n\t"                                               \
  "shrl $13, %k[tb]\n\t" /* tb = row index of its pair */                 \
  "movq %c[row](%[t],%[tb],4), %[x0]\n\t"                                 \
  "movq %c[points](%[t],%[child],8), %[x1]\n\t"                           \
  "psubd %[x0], %[x1]\n\t"                                                \
  "psrad $7, %[x1]\n\t"                                                   \
  "paddd %[x0], %[x1]\n\t"                                                \
  "movq %[x1], %c[row](%[t],%[tb],4)\n\t"                                 \
  "movl %c[targets](%[t],%[child],4), %k[tb]\n\t"                         \
  "subl %k[ta], %k[tb]\n\t"                                               \
  "sarl $3, %k[tb]\n\t"                                                   \
  "addl %k[ta], %k[tb]\n\t" /* tb = new value */                          \
  "movl %k[tb], %c[value](%[t],%[node],4)\n\t"                            \
  "shrl $13, %k[tb]\n\t"                                                  \
  "movl %c[row](%[t],%[tb],4), %k[ta]\n\t"                                \
  "movl %c[row1](%[t],%[tb],4), %k[tb]\n\t"                               \
  "leal 1(%q[ta],%q[tb]), %k[ta]\n\t"                                     \
  "shrl $5, %k[ta]\n\t"                                                   \
  "movl %k[ta], %c[ready](%[t],%[node],4)"

// Written out by hand: the compiler otherwise branches on the decision or
// spends several operations on masks, and spills (with the step in C, the
// residual-code benchmark's loops take 1.3 to 1.6 times as long). One compare (code <= mid,
// i.e. code < mid + 1, sets the carry: the bit) picks the new range or low,
// the child's probability and the child (2 node + carry); then the node's
// value, its two map points (two lanes at once) and its ready probability
// are updated with the targets of the child taken. Returns the child.
template <bool Last, size_t D>
PX_FORCE_INLINE size_t tree_step_asm(CodeTree& base, FastCoder& r, size_t node, uint32_t& p) {
  size_t child, ta, tb, tc;
  __m128i x0, x1;
#define PX_CODE_OPERANDS                                                                \
  : [range] "+&r"(r.range), [low] "+&r"(r.low), [p] "+&r"(p), [child] "=&r"(child),            \
    [ta] "=&r"(ta), [tb] "=&r"(tb), [tc] "=&r"(tc), [x0] "=&x"(x0), [x1] "=&x"(x1)              \
  : [code] "r"(r.code), [node] "r"(node), [t] "r"(&base),                                       \
    [ready] "i"(D + offsetof(CodeTree, ready)),                                                 \
    [ready1] "i"(D + offsetof(CodeTree, ready) + sizeof(uint32_t)),                             \
    [value] "i"(D + offsetof(CodeTree, value)), [row] "i"(D + offsetof(CodeTree, row)),         \
    [row1] "i"(D + offsetof(CodeTree, row) + sizeof(uint32_t)),                                 \
    [points] "i"(D + offsetof(CodeTree, point_targets)),                                        \
    [targets] "i"(D + offsetof(CodeTree, value_targets))                                        \
  : "cc", "memory"
  if constexpr (Last)
    __asm__(PX_CODE_PRODUCT PX_CODE_DECIDE PX_CODE_UPDATE PX_CODE_OPERANDS);
  else
    __asm__(PX_CODE_CHILD1 PX_CODE_PRODUCT PX_CODE_CHILD0 PX_CODE_DECIDE PX_CODE_PICK PX_CODE_UPDATE
                PX_CODE_OPERANDS);
#undef PX_CODE_OPERANDS
  return child;
}
#undef PX_CODE_CHILD1
#undef PX_CODE_PRODUCT
#undef PX_CODE_CHILD0
#undef PX_CODE_DECIDE
#undef PX_CODE_PICK
#undef PX_CODE_UPDATE
#endif

template <StepForm F>
PX_FORCE_INLINE void normalize(FastCoder& r) {
  if constexpr (F.flat)
    r.normalize_flat<F.level, F.assembly>();
  else
    r.normalize();
}

// The C form of the step: all that builds off x86-64 have, and what
// `assembly == false` runs on x86-64.
template <bool Last, StepForm F, size_t D>
PX_FORCE_INLINE void tree_step_c(CodeTree& base, FastCoder& r, size_t& node, uint32_t& p) {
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
  normalize<F>(r);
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
}

// One decision at `node` with its ready probability `p`, and the node's
// update; `node` and `p` move to the child taken. `Last`: the last of the six
// levels, after which `p` is not used. `base` + D bytes is the tree: the
// paired loop reaches both channels' trees from one register.
template <bool Last, StepForm F, size_t D = 0>
PX_FORCE_INLINE void tree_step(CodeTree& base, FastCoder& r, size_t& node, uint32_t& p) {
#if PX_AUDIO_ASM
  if constexpr (F.assembly) {
    const size_t child = tree_step_asm<Last, D>(base, r, node, p);
    normalize<F>(r);
    node = child;
  } else
#endif
  {
    tree_step_c<Last, F, D>(base, r, node, p);
  }
}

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
PX_FORCE_INLINE void run_of_zeros(ChannelCodes& ch, FastCoder& coder) {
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
PX_FORCE_INLINE bool take_leaf(ChannelCodes& ch, FastCoder& coder, size_t leaf) {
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

// The codes still due, one channel alone, with the branch in the coder's
// normalisation.
template <StepForm F>
PX_FORCE_INLINE void finish_codes(ChannelCodes& ch, FastCoder& coder) {
  if (ch.out == ch.stop) return;
  for (;;) {
    size_t node = 1;
    uint32_t p = ch.tree.ready[1];
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 5
#endif
    for (uint32_t level = 0; level < 5; ++level)
      tree_step<false, with_branch(F)>(ch.tree, coder, node, p);
    tree_step<true, with_branch(F)>(ch.tree, coder, node, p);
    if (take_leaf(ch, coder, node)) break;
  }
}

template <StepForm F>
Status code_single(ResidualCodeModel& m, const uint8_t* in, const uint8_t* end, uint8_t* codes,
                   uint32_t count, uint32_t& used) {
  uint32_t framed = 0;
  if (const Status s = code_stream_length(in, end, framed); s != Status::ok) return s;
  CodeTree tree;
  ChannelCodes ch(tree, m, codes, count);
  FastCoder coder(in + 2, in + framed);
  finish_codes<F>(ch, coder);
  ch.tree.store(m);
  used = framed;
  return Status::ok;
}

// The two channels' code streams are independent (each has its own model and
// coder, and the second stream's place follows from the first one's byte
// count), so their decisions are interleaved: one chain of dependent
// decisions per channel, overlapping. Each gives what it gives alone.

// One code of each channel, the channels taking turns level by level; the
// trees lie side by side in `trees`.
template <StepForm F>
PX_FORCE_INLINE void pair_code_steps(CodeTree* trees, FastCoder& r0, FastCoder& r1, size_t& node0,
                                     size_t& node1, uint32_t& p0, uint32_t& p1) {
  constexpr size_t second = sizeof(CodeTree);  // trees[1], from trees[0]
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 5
#endif
  for (uint32_t level = 0; level < 5; ++level) {
    tree_step<false, F>(trees[0], r0, node0, p0);
    tree_step<false, F, second>(trees[0], r1, node1, p1);
  }
  tree_step<true, F>(trees[0], r0, node0, p0);
  tree_step<true, F, second>(trees[0], r1, node1, p1);
}

// Both channels' codes, from streams of framed0 and framed1 bytes (with
// their byte counts) that fit.
template <StepForm F>
PX_FORCE_INLINE void code_pair(ResidualCodeModel* m, const uint8_t* in, uint32_t framed0,
                               uint32_t framed1, uint8_t* codes, uint32_t count) {
  CodeTree trees[2];
  ChannelCodes c0(trees[0], m[0], codes, count);
  ChannelCodes c1(trees[1], m[1], codes + count, count);
  FastCoder r0(in + 2, in + framed0);
  FastCoder r1(in + framed0 + 2, in + framed0 + framed1);
  for (;;) {
    size_t node0 = 1, node1 = 1;
    uint32_t p0 = c0.tree.ready[1], p1 = c1.tree.ready[1];
    // The branch-free form loads the code register from the four bytes
    // before the stream position, which must all be the stream's own (bytes
    // past its end read as 0): a code moves the position by at most 24.
    if (F.flat && r0.end - r0.cur >= 24 && r1.end - r1.cur >= 24) [[likely]]
      pair_code_steps<F>(trees, r0, r1, node0, node1, p0, p1);
    else
      pair_code_steps<with_branch(F)>(trees, r0, r1, node0, node1, p0, p1);
    // Both codes stored and their zero counts kept without a branch; one
    // seldom-taken branch then covers a run in either channel and the end.
    // The leaf is 127 - code: leaf 127 is code 0.
    *c0.out++ = static_cast<uint8_t>(127u - static_cast<uint32_t>(node0));
    *c1.out++ = static_cast<uint8_t>(127u - static_cast<uint32_t>(node1));
    c0.zeros = node0 == 127 ? c0.zeros + 1 : 0;
    c1.zeros = node1 == 127 ? c1.zeros + 1 : 0;
    if ((c0.zeros >= 7) | (c1.zeros >= 7) | (c0.out == c0.stop) | (c1.out == c1.stop))
        [[unlikely]] {
      const bool done0 =
          c0.out == c0.stop || (c0.zeros >= 7 && (run_of_zeros(c0, r0), c0.out == c0.stop));
      const bool done1 =
          c1.out == c1.stop || (c1.zeros >= 7 && (run_of_zeros(c1, r1), c1.out == c1.stop));
      if (done0 || done1) break;
    }
  }
  finish_codes<F>(c0, r0);
  finish_codes<F>(c1, r1);
  c0.tree.store(m[0]);
  c1.tree.store(m[1]);
}

// The instantiations the kernels reach. Only x86-64 builds normalise the
// paired loop's coders without a branch (the form was written and measured
// there). The C form of the AVX2 kernel's normalisation is compiled for the
// AVX2 kernel's processors, so that it may use their instructions as the
// assembly does.
constexpr bool assembly_here = PX_AUDIO_ASM != 0;
constexpr bool flat_here = PX_AUDIO_ASM != 0;

template <bool Assembly>
void pair_sse2(ResidualCodeModel* m, const uint8_t* in, uint32_t framed0, uint32_t framed1,
               uint8_t* codes, uint32_t count) {
  code_pair<StepForm{Assembly, flat_here, Kernel::sse2}>(m, in, framed0, framed1, codes, count);
}

#if PX_AUDIO_ASM
void pair_avx2_assembly(ResidualCodeModel* m, const uint8_t* in, uint32_t framed0, uint32_t framed1,
                        uint8_t* codes, uint32_t count) {
  code_pair<StepForm{true, true, Kernel::avx2}>(m, in, framed0, framed1, codes, count);
}

__attribute__((target(PX_AVX2_TARGET))) void pair_avx2_c(ResidualCodeModel* m, const uint8_t* in,
                                                         uint32_t framed0, uint32_t framed1,
                                                         uint8_t* codes, uint32_t count) {
  code_pair<StepForm{false, true, Kernel::avx2}>(m, in, framed0, framed1, codes, count);
}
#endif

}  // namespace

Status fast_residual_codes(ResidualCodeModel& m, const uint8_t* in, const uint8_t* end,
                           uint8_t* codes, uint32_t count, Kernels kernels, uint32_t& used) {
  if (kernels.assembly && assembly_here)
    return code_single<StepForm{true}>(m, in, end, codes, count, used);
  return code_single<StepForm{false}>(m, in, end, codes, count, used);
}

Status paired_residual_codes(ResidualCodeModel* m, const uint8_t* in, const uint8_t* end,
                             uint8_t* codes, uint32_t count, Kernels kernels, uint32_t& used) {
  uint32_t framed0 = 0, framed1 = 0;
  if (const Status s = code_stream_length(in, end, framed0); s != Status::ok) return s;
  if (const Status s = code_stream_length(in + framed0, end, framed1); s != Status::ok) {
    // Channel 0 decodes, channel 1 fails: as one after the other. Channel 0
    // runs for the codes and the model it leaves, as the channel-by-channel
    // form leaves them; the result is channel 1's failure whatever channel
    // 0 returns, so its status is dropped.
    uint32_t ignored = 0;
    static_cast<void>(fast_residual_codes(m[0], in, end, codes, count, kernels, ignored));
    return s;
  }
  // The loop is handed the streams' sizes and writes no result: with a
  // reference to write after it, the SSE2 kernel's loop took 14 instructions
  // more per pair of codes (registers allocated otherwise).
  const bool assembly = kernels.assembly && assembly_here;
#if PX_AUDIO_ASM
  if (kernels.level == Kernel::avx2)
    (assembly ? pair_avx2_assembly : pair_avx2_c)(m, in, framed0, framed1, codes, count);
  else
#endif
    (assembly ? pair_sse2<true> : pair_sse2<false>)(m, in, framed0, framed1, codes, count);
  used = framed0 + framed1;
  return Status::ok;
}

}  // namespace px
