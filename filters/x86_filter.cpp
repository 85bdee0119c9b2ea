#include "filters/x86_filter.h"

#include <cstring>

#include "filters/x86_models.h"
#include "modelling/binary_decoder.h"

namespace px {

namespace {

// Which code bytes may start a rebuilt instruction: 1 for E8, 2 for E9, 3
// for 0F (a conditional jump when the next byte agrees).
constexpr struct OpcodeTable {
  uint8_t kind[256] = {};
  constexpr OpcodeTable() {
    kind[0xE8] = 1;
    kind[0xE9] = 2;
    kind[0x0F] = 3;
  }
} opcode_table;

bool is_conditional_jump(uint32_t t) { return t >= 0x80 && t <= 0x8F && t != 0x8A && t != 0x8B; }

void store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Moves entry i to the front; the ones before it move back by one.
template <size_t N>
uint32_t move_to_front(uint32_t (&list)[N], uint32_t i) {
  const uint32_t t = list[i];
  std::memmove(list + 1, list, i * sizeof list[0]);
  list[0] = t;
  return t;
}

// Pushes t at the front; the last entry drops out.
template <size_t N>
void push_front(uint32_t (&list)[N], uint32_t t) {
  std::memmove(list + 1, list, (N - 1) * sizeof list[0]);
  list[0] = t;
}

// Every model of one run of the filter.
struct BranchModels {
  BranchKindModel call_kind_model;
  BranchKindModel jump_kind_model;
  BranchKindModel jcc_kind_models[16];
  BranchKindModel call_index_model;
  uint16_t jump_index_models[jump_index_model_count];
  uint16_t jump_offset_models[jump_offset_model_count];

  void init() {
    call_kind_model.init();
    jump_kind_model.init();
    for (BranchKindModel& m : jcc_kind_models) m.init();
    call_index_model.init();
    init_jump_index_models(jump_index_models);
    init_jump_offset_models(jump_offset_models);
  }
};

// The models as every run starts them, built once. A run copies them in one
// go: building them afresh (19 counter rows and maps) would be most of the
// cost of a small block, with its loops at the mercy of their code placement.
const BranchModels& fresh_branch_models() {
  static const BranchModels fresh = [] {
    BranchModels m;
    m.init();
    return m;
  }();
  return fresh;
}

}  // namespace

Status unfilter_x86_branches(BranchTargetCache& cache, ByteView side, ByteView input,
                             StageOutput& output) {
  if (input.size() > UINT32_MAX || side.size() > UINT32_MAX) return Status::no_room;
  const uint8_t* const in = input.data();
  const uint32_t len = static_cast<uint32_t>(input.size());
  uint8_t* const out = output.data;
  const uint32_t capacity = output.capacity;
  const uint8_t* const side_begin = side.data();
  uint32_t decisions_size = static_cast<uint32_t>(side.size());
  const uint32_t t_count = read_backward_varint(side_begin, decisions_size);
  const uint32_t x_count = read_backward_varint(side_begin, decisions_size);
  const uint8_t* const decisions_end = side_begin + decisions_size;
  const uint32_t m = t_count + x_count;  // mod 2^32, as the packer counts
  const uint64_t areas = 4 * uint64_t{t_count} + m;
  if (len <= areas) return Status::corrupt;
  if (capacity == 0) return Status::no_room;

  // About 60 KB, on this frame for the one run, copied fresh each time.
  BranchModels models = fresh_branch_models();
  BinaryDecoder decoder;
  decoder.init(side_begin, decisions_end);

  const uint32_t code_end = static_cast<uint32_t>(len - areas);
  const uint32_t adjust_end = code_end + m;
  uint32_t code = 0;                // code cursor
  uint32_t adjust = code_end;       // adjustment cursor
  uint32_t target_at = adjust_end;  // call-target cursor
  uint32_t o = 0;                   // output cursor
  const uint32_t base = cache.base;

  while (code < code_end) {
    // Bytes that start no instruction are copied as they are, up to the
    // next opcode, the end of the code or the capacity.
    {
      const uint32_t avail = code_end - code;
      const uint32_t room = capacity - o;
      const uint32_t limit = avail < room ? avail : room;
      const uint8_t* const src = in + code;
      uint8_t* const dst = out + o;
      uint32_t k = 0;
      while (k < limit && opcode_table.kind[src[k]] == 0) {
        dst[k] = src[k];
        ++k;
      }
      code += k;
      o += k;
      if (code >= code_end) break;
    }
    if (o >= capacity) return Status::no_room;  // code left over at the capacity
    const uint32_t ctx = o ? out[o - 1] : 0u;
    const uint32_t b = in[code++];
    out[o++] = static_cast<uint8_t>(b);
    const uint32_t op = opcode_table.kind[b];

    if (op == 1) {  // call
      const uint32_t kind = models.call_kind_model.decode_next(decoder, ctx);
      if (kind == 0) continue;
      uint32_t target;
      if (kind == 1) {
        const uint32_t index = models.call_index_model.decode_next(decoder, ctx);
        target = move_to_front(cache.call_targets, index);
      } else {
        if (len - target_at < 4) return Status::corrupt;
        target = load_be32(in + target_at);
        target_at += 4;
        push_front(cache.call_targets, target);
      }
      if (capacity - o < 4) return Status::no_room;
      store_le32(out + o, target - (base + o));
      o += 4;
      if (adjust >= adjust_end) return Status::corrupt;
      const uint8_t a = in[adjust++];
      if (a != 0) {
        if (capacity - o < 3) return Status::no_room;
        out[o] = 0x83;
        out[o + 1] = 0xC4;
        out[o + 2] = a;
        o += 3;
      }
      continue;
    }

    uint32_t kind;
    uint32_t selector;
    if (op == 2) {  // jump
      kind = models.jump_kind_model.decode_next(decoder, ctx);
      selector = 0;
    } else {  // 0F: a conditional jump only with the right next byte
      // The next byte may lie in the side areas behind the code; past the
      // input there is none.
      if (code >= len) continue;
      const uint32_t t = in[code];
      if (!is_conditional_jump(t)) continue;
      ++code;
      // Reading: t belongs to the instruction, so a t that does not fit
      // fails like an operand that does not, whatever the kind.
      if (o >= capacity) return Status::no_room;
      out[o++] = static_cast<uint8_t>(t);
      kind = models.jcc_kind_models[t - 0x80].decode_next(decoder, 0x80 + (ctx >> 4));
      selector = t - 0x80 + 1;
    }
    if (kind == 0) continue;
    uint32_t target;
    if (kind == 1) {
      const uint32_t index = decode_jump_index(models.jump_index_models, decoder);
      target = move_to_front(cache.jump_targets, index);
    } else {
      uint32_t offset = 0;
      if (const Status s = decode_jump_offset(models.jump_offset_models, decoder, selector, offset);
          s != Status::ok)
        return s;
      target = offset + base + o;
      push_front(cache.jump_targets, target);
    }
    if (capacity - o < 4) return Status::no_room;
    store_le32(out + o, target - (base + o));
    o += 4;
  }
  output.length = o;
  return Status::ok;
}

Status run_x86_filter(ByteView side, ByteView in, StageOutput& out) {
  BranchTargetCache cache;
  init_branch_target_cache(cache);
  return unfilter_x86_branches(cache, side, in, out);
}

}  // namespace px
