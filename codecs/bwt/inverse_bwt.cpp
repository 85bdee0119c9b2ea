#include "codecs/bwt/inverse_bwt.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

namespace px {

namespace {

// First 4-aligned address at or after `p`, as an offset from `p`.
size_t align4_gap(const uint8_t* p) {
  return static_cast<size_t>((4 - (reinterpret_cast<uintptr_t>(p) & 3u)) & 3u);
}

// Exclusive prefix sums of the byte counts of buf[0..len).
void symbol_starts(const uint8_t* buf, uint32_t len, uint32_t (&start)[256]) {
  uint32_t count[256] = {};
  for (uint32_t j = 0; j < len; ++j) ++count[buf[j]];
  uint32_t sum = 0;
  for (uint32_t c = 0; c < 256; ++c) {
    start[c] = sum;
    sum += count[c];
  }
}

Status check_space(uint32_t len, uint32_t index, uint32_t room) {
  if (index >= len) return Status::corrupt;
  if (uint64_t{len} + 3 + 4 * uint64_t{len} > room) return Status::no_room;
  return Status::ok;
}

// Packed entries: the column byte c at j goes to t[start[c]++] as
// (j << 8) | c.
void fill_packed(const uint8_t* buf, uint32_t len, uint32_t (&start)[256], uint32_t* t) {
  for (uint32_t j = 0; j < len; ++j) {
    const uint8_t c = buf[j];
    t[start[c]++] = (j << 8) | c;
  }
}

// ------------------------------------------------ the plain reference walk
//
// The walk exactly as the format describes it, one dependent vector read per
// byte. The fast form below falls back on these walks for short blocks and
// for columns its pieces do not cover.

// From row `index` over packed entries; the output overwrites the column.
void walk_packed(const uint32_t* t, uint32_t index, uint8_t* buf, uint32_t len) {
  uint32_t i = index;
  for (uint32_t k = 0; k < len; ++k) {
    const uint32_t v = t[i];
    buf[k] = static_cast<uint8_t>(v);
    i = v >> 8;
  }
}

// Over next-row entries, the bytes from a copy of the column.
void walk_copied(const uint32_t* t, const uint8_t* column, uint32_t index, uint8_t* buf,
                 uint32_t len) {
  uint32_t i = index;
  for (uint32_t k = 0; k < len; ++k) {
    i = t[i];
    buf[k] = column[i];
  }
}

// The whole plain form, once the working space has been checked.
Status inverse_plain(uint8_t* buf, uint32_t len, uint32_t index) {
  uint32_t start[256];
  symbol_starts(buf, len, start);
  uint32_t* const t = reinterpret_cast<uint32_t*>(buf + len + align4_gap(buf + len));
  if (len <= bwt_packed_limit) {
    fill_packed(buf, len, start, t);
    walk_packed(t, index, buf, len);
    return Status::ok;
  }
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[len]);
  if (!copy) return Status::out_of_memory;
  std::memcpy(copy.get(), buf, len);
  for (uint32_t j = 0; j < len; ++j) t[start[buf[j]]++] = j;
  walk_copied(t, copy.get(), index, buf, len);
  return Status::ok;
}

// ------------------------------------------------------------ the fast walk
//
// The plain walk waits for one cache miss per byte; here the walk is cut at
// marked rows (every S-th row, counted from the primary index) into up to
// 2048 pieces, and 16 lanes walk pieces at once, so that many vector reads are in
// flight. A first pass learns each piece's length and the marked row that
// ends it; chained from the primary index, that gives every piece its output
// offset, and a second pass walks the pieces again writing their bytes in
// place. When the chain from the index does not cover all len rows (no valid
// column gives that: the walk would go round a shorter cycle), the plain
// walk takes over, so every input decodes as the format says.
constexpr uint32_t max_pieces = 2048;
constexpr uint32_t lanes = 16;

struct PackedStep {
  const uint32_t* t;
  uint32_t next(uint32_t i, uint8_t& byte) const {
    const uint32_t v = t[i];
    byte = static_cast<uint8_t>(v);
    return v >> 8;
  }
};

// Long blocks: entries hold the next row only. The byte a row emits is its
// first byte F(i), the byte whose bucket holds row i, found from the bucket
// starts without touching the column: a table gives the byte at the start
// of each of 65536 windows of rows, a short scan the rest.
struct BucketOf {
  uint32_t end[256];  // end[c]: first row after the bucket of c
  uint8_t at_window[65536];
  uint32_t shift = 0;

  void init(const uint32_t (&start)[256], uint32_t len) {
    for (uint32_t c = 0; c < 255; ++c) end[c] = start[c + 1];
    end[255] = len;
    while ((uint64_t{len} >> shift) > 65535) ++shift;
    uint32_t c = 0;
    for (uint64_t w = 0; w < 65536; ++w) {
      const uint64_t row = w << shift;
      while (c < 255 && end[c] <= row) ++c;
      at_window[w] = static_cast<uint8_t>(c);
    }
  }
  uint8_t operator()(uint32_t row) const {
    uint32_t c = at_window[row >> shift];
    while (end[c] <= row) ++c;
    return static_cast<uint8_t>(c);
  }
};

struct CopyStep {
  const uint32_t* t;
  const BucketOf* first_byte;
  uint32_t next(uint32_t i, uint8_t& byte) const {
    byte = (*first_byte)(i);
    return t[i];
  }
};

struct Pieces {
  uint32_t count = 0;  // marked rows: those below len congruent to the index modulo S
  uint32_t shift = 0;  // S = 2^shift
  uint32_t index_piece = 0;
  uint32_t chunk_count = 0;
  uint32_t start[max_pieces + 1];
  uint32_t length[max_pieces + 1];
  uint32_t successor[max_pieces + 1];
  uint32_t offset[max_pieces + 1];
};

// Where the first pass may keep the bytes it walks, so that no second pass
// is needed: byte chunks of one piece each, recorded as (piece, offset in
// the piece, bytes). Taken from the room behind the vector when the room
// has it; else the pieces are walked twice.
struct Chunk {
  uint32_t piece, piece_offset, count;
};
struct Pool {
  Chunk* chunks = nullptr;
  uint8_t* bytes = nullptr;
  uint32_t chunk_size = 0;
  size_t max_chunks = 0;
};

// Chunk size and count for pieces spaced 2^shift rows apart.
inline void size_pool(uint32_t len, uint32_t shift, uint32_t pieces, Pool& pool) {
  pool.chunk_size = shift >= 8 ? 1u << (shift - 2) : 64u;
  pool.max_chunks = len / pool.chunk_size + 2 * size_t{pieces} + 2 * lanes + 2;
}

inline uint32_t piece_shift(uint32_t len) {
  uint32_t shift = 0;
  while ((uint64_t{max_pieces} << shift) < len) ++shift;
  return shift;
}

// Returns false when the pieces chained from the index do not cover len.
template <class Step>
bool walk_pieces(const Step& step, uint32_t len, uint32_t index, uint8_t* out, Pieces& p,
                 const Pool* pool) {
  // The marked rows are those that agree with the index in their low shift
  // bits: the index is one of them, and one test finds a piece's end.
  p.shift = piece_shift(len);
  const uint32_t mask = (1u << p.shift) - 1;
  const uint32_t base = index & mask;
  p.count = static_cast<uint32_t>((uint64_t{len} - base + mask) >> p.shift);
  for (uint32_t k = 0; k < p.count; ++k) p.start[k] = base + (k << p.shift);
  p.index_piece = index >> p.shift;
  const auto marked = [&](uint32_t row) { return ((row ^ index) & mask) == 0; };

  // Pass 1: lengths and successors (and the bytes, when there is a pool).
  // Each lane writes its bytes into its current chunk (without a pool, into
  // a chunk of its own that is dropped when full); a piece's length is the
  // bytes of its closed chunks and of the open one.
  {
    uint8_t spill[lanes][64];
    const uint32_t chunk_size = pool ? pool->chunk_size : 64;
    uint32_t row[lanes], piece[lanes], closed[lanes], chunk_id[lanes];
    uint8_t* at[lanes];
    uint8_t* chunk_end[lanes];
    bool busy[lanes] = {};
    uint32_t next_piece = 0, active = 0, next_chunk = 0;
    const auto open_chunk = [&](uint32_t l) {
      if (pool) {
        chunk_id[l] = next_chunk++;
        pool->chunks[chunk_id[l]] = {piece[l], closed[l], 0};
        at[l] = pool->bytes + size_t{chunk_id[l]} * chunk_size;
      } else {
        at[l] = spill[l];
      }
      chunk_end[l] = at[l] + chunk_size;
    };
    const auto chunk_room = [&](uint32_t l) { return static_cast<uint32_t>(chunk_end[l] - at[l]); };
    const auto close_chunk = [&](uint32_t l) {
      const uint32_t n = chunk_size - chunk_room(l);
      if (pool) pool->chunks[chunk_id[l]].count = n;
      closed[l] += n;
    };
    const auto steps = [&](uint32_t l) { return closed[l] + chunk_size - chunk_room(l); };
    const auto start_piece = [&](uint32_t l) {
      row[l] = p.start[next_piece];
      piece[l] = next_piece++;
      closed[l] = 0;
      open_chunk(l);
    };
    // Ends the lane's piece with the successor q and gives the lane the
    // next piece, if any is left.
    const auto end_piece = [&](uint32_t l, uint32_t q) {
      close_chunk(l);
      p.length[piece[l]] = closed[l];
      p.successor[piece[l]] = q;
      if (next_piece < p.count) {
        start_piece(l);
      } else {
        busy[l] = false;
        --active;
      }
    };
    // A full chunk is replaced, and a piece in a cycle without a marked row
    // (which never ends) is cut at len.
    const auto settle = [&](uint32_t l) {
      if (chunk_room(l) == 0) {
        close_chunk(l);
        open_chunk(l);
      }
      if (steps(l) == len) end_piece(l, UINT32_MAX);
    };
    for (uint32_t l = 0; l < lanes && next_piece < p.count; ++l, ++active) {
      start_piece(l);
      busy[l] = true;
    }

    // While every lane walks, rounds go in batches that no chunk and no
    // piece can outgrow: the hot loop tests only for a marked row.
    while (active == lanes) {
      uint32_t rounds = UINT32_MAX;
      for (uint32_t l = 0; l < lanes && active == lanes; ++l) {
        settle(l);
        const uint32_t n = std::min(chunk_room(l), len - steps(l));
        rounds = std::min(rounds, n);
      }
      if (active != lanes) break;
      // A lane that starts a piece within the batch has a whole chunk, and
      // its piece grows by less than the batch. The lanes are independent:
      // when one has no piece left, the batch ends where each lane stands.
      for (uint32_t r = 0; r < rounds; ++r) {
#pragma GCC unroll 16
        for (uint32_t l = 0; l < lanes; ++l) {
          uint8_t byte;
          const uint32_t j = step.next(row[l], byte);
          *at[l]++ = byte;
          row[l] = j;
          if (marked(j)) [[unlikely]] {
            end_piece(l, j >> p.shift);
            if (active != lanes) goto batches_done;
          }
        }
      }
    }
  batches_done:

    // The last pieces, lane by lane with every test in the loop.
    while (active) {
      for (uint32_t l = 0; l < lanes; ++l) {
        if (!busy[l]) continue;
        settle(l);
        if (!busy[l]) continue;
        uint8_t byte;
        const uint32_t j = step.next(row[l], byte);
        *at[l]++ = byte;
        row[l] = j;
        if (marked(j)) end_piece(l, j >> p.shift);
      }
    }
    if (pool) p.chunk_count = next_chunk;
  }

  // Offsets along the chain from the index; it must cover len exactly.
  {
    uint64_t at = 0;
    uint32_t q = p.index_piece;
    uint32_t k = 0;
    do {
      p.offset[q] = static_cast<uint32_t>(at);
      at += p.length[q];
      q = p.successor[q];
    } while (q != p.index_piece && q != UINT32_MAX && ++k < p.count);
    if (at != len || q != p.index_piece) return false;
  }

  if (pool) {
    for (uint32_t c = 0; c < p.chunk_count; ++c) {
      const Chunk& k = pool->chunks[c];
      std::memcpy(out + p.offset[k.piece] + k.piece_offset,
                  pool->bytes + size_t{c} * pool->chunk_size, k.count);
    }
    return true;
  }

  // Pass 2: the bytes, each piece at its offset.
  {
    uint32_t row[lanes], left[lanes];
    uint8_t* dst[lanes];
    uint32_t next_piece = 0, active = 0;
    bool busy[lanes] = {};
    for (uint32_t l = 0; l < lanes && next_piece < p.count; ++l, ++next_piece, ++active) {
      row[l] = p.start[next_piece];
      left[l] = p.length[next_piece];
      dst[l] = out + p.offset[next_piece];
      busy[l] = true;
    }
    while (active) {
      for (uint32_t l = 0; l < lanes; ++l) {
        if (!busy[l]) continue;
        uint8_t byte;
        row[l] = step.next(row[l], byte);
        *dst[l]++ = byte;
        if (--left[l]) continue;
        if (next_piece < p.count) {
          row[l] = p.start[next_piece];
          left[l] = p.length[next_piece];
          dst[l] = out + p.offset[next_piece];
          ++next_piece;
        } else {
          busy[l] = false;
          --active;
        }
      }
    }
  }
  return true;
}

// Blocks shorter than this take the plain walk at every level: it stays in
// the cache anyway.
constexpr uint32_t fast_walk_min_length = uint32_t{1} << 16;

// symbol_starts with four tables of counts, so that a run of equal bytes,
// which the column has many of, does not wait on one counter.
void symbol_starts_fast(const uint8_t* buf, uint32_t len, uint32_t (&start)[256]) {
  uint32_t count[4][256] = {};
  uint32_t j = 0;
  for (; len - j >= 4; j += 4) {
    ++count[0][buf[j]];
    ++count[1][buf[j + 1]];
    ++count[2][buf[j + 2]];
    ++count[3][buf[j + 3]];
  }
  for (; j < len; ++j) ++count[0][buf[j]];
  uint32_t sum = 0;
  for (uint32_t c = 0; c < 256; ++c) {
    start[c] = sum;
    sum += count[0][c] + count[1][c] + count[2][c] + count[3][c];
  }
}

// The whole fast form, once the working space has been checked.
Status inverse_fast(uint8_t* buf, uint32_t len, uint32_t index, uint32_t room) {
  uint32_t start[256];
  symbol_starts_fast(buf, len, start);
  uint32_t* const t = reinterpret_cast<uint32_t*>(buf + len + align4_gap(buf + len));
  Pieces pieces;
  // The pool goes behind the vector when the room holds it (the room
  // beyond the working space is history not yet written).
  Pool pool_space;
  const Pool* pool = nullptr;
  {
    const uint32_t shift = piece_shift(len);
    size_pool(len, shift, static_cast<uint32_t>((uint64_t{len} >> shift) + 2), pool_space);
    const uint64_t used = uint64_t{len} + align4_gap(buf + len) + 4 * uint64_t{len};
    const uint64_t need = uint64_t{pool_space.max_chunks} * (sizeof(Chunk) + pool_space.chunk_size);
    if (used + need <= room) {
      pool_space.chunks = reinterpret_cast<Chunk*>(buf + used);
      pool_space.bytes = buf + used + pool_space.max_chunks * sizeof(Chunk);
      pool = &pool_space;
    }
  }
  if (len <= bwt_packed_limit) {
    fill_packed(buf, len, start, t);
    if (!walk_pieces(PackedStep{t}, len, index, buf, pieces, pool)) walk_packed(t, index, buf, len);
    return Status::ok;
  }
  // The fast walk needs no copy of the column: the bytes come from the
  // bucket starts, and the column stays in place until the second pass,
  // after the check that the walk covers the block.
  std::unique_ptr<BucketOf> first_byte(new (std::nothrow) BucketOf);
  if (!first_byte) return Status::out_of_memory;
  first_byte->init(start, len);
  for (uint32_t j = 0; j < len; ++j) t[start[buf[j]]++] = j;
  if (walk_pieces(CopyStep{t, first_byte.get()}, len, index, buf, pieces, pool)) return Status::ok;
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[len]);
  if (!copy) return Status::out_of_memory;
  std::memcpy(copy.get(), buf, len);
  walk_copied(t, copy.get(), index, buf, len);
  return Status::ok;
}

}  // namespace

Status inverse_bwt(uint8_t* buf, uint32_t len, uint32_t index, uint32_t room, Kernels kernels) {
  if (const Status s = check_space(len, index, room); s != Status::ok) return s;
  if (kernels.reference() || len < fast_walk_min_length) return inverse_plain(buf, len, index);
  return inverse_fast(buf, len, index, room);
}

}  // namespace px
