#include "codecs/cm/match_model.h"

#include <cstring>
#include <type_traits>

#include "codecs/cm/cm_tables.h"

namespace px {

namespace {

// Hashed-candidate counter contexts: state bits 5 to 9 (length class and
// distance flag) with the expected bit, twice the bytes since a loss, or
// 480 + 2 * bit position + bit: all below 1024.
constexpr uint32_t kCandidateMapSize = 1024;
// The format's sizes: one entry after the spare is never used, and the
// record model's indexes stay below 7680 (context up to 7168 + 384, bit
// position, agreement terms) of 8192, with 3 entries more.
constexpr uint32_t kCandidate2Entries = MatchModel::kCandidate2Spare + 2;
constexpr uint32_t kRecordEntries = 8192 + 3;

inline void count_byte(uint16_t& state) {
  if ((state & 7) != 7) state = static_cast<uint16_t>(state + 1);
}

// Whether the n bytes before history indexes a and b are equal, compared as
// one word; `base` is the start of the guard bytes in front of the history.
// Both indexes are below the history size, so the reads stay inside the
// history and its guard.
template <uint32_t N>
inline bool same_context(const uint8_t* base, uint32_t a, uint32_t b) {
  using Word = std::conditional_t<N == 2, uint16_t, std::conditional_t<N == 4, uint32_t, uint64_t>>;
  static_assert(sizeof(Word) == N);
  Word x, y;
  std::memcpy(&x, base + MatchModel::kGuardBytes + a - N, N);
  std::memcpy(&y, base + MatchModel::kGuardBytes + b - N, N);
  return x == y;
}

inline uint32_t advance_position(uint32_t p, uint32_t size) {
  ++p;
  return p == size ? 0u : p;
}

}  // namespace

namespace {

// The small tables lie in one block, each at a 16-byte boundary.
constexpr uint64_t small_map_bytes = kCandidateMapSize * 4;
constexpr uint64_t small_probs_bytes = (kCandidate2Entries * 2 + 15) & ~uint64_t{15};
constexpr uint64_t small_block_bytes = 2 * small_map_bytes + small_probs_bytes + kRecordEntries;

// The candidate tables, four bytes an entry: the order-2 and 4-byte hash
// tables below kHash8Base, then the 8-byte hash table.
uint64_t candidate_table_bytes(uint32_t entries) {
  return (uint64_t{MatchModel::kHash8Base} + entries) * 4;
}

}  // namespace

uint64_t MatchModel::table_bytes(uint32_t entries) {
  return candidate_table_bytes(entries) + small_block_bytes;
}

uint64_t MatchModel::history_bytes(uint32_t size) { return uint64_t{size} + kGuardBytes; }

Status MatchModel::allocate(uint32_t entries) {
  hash_mask = entries - 1;
  if (const Status s = table_memory.allocate(candidate_table_bytes(entries), 16); s != Status::ok)
    return s;
  candidate_tables = table_memory.as<uint32_t>();
  if (const Status s = small_memory.allocate(small_block_bytes, 16); s != Status::ok) return s;
  uint8_t* at = small_memory.data();
  for (uint32_t i = 0; i < 2; ++i) {
    hashed[i].map.counters = reinterpret_cast<uint32_t*>(at + i * small_map_bytes);
    hashed[i].map.size = kCandidateMapSize;
  }
  candidate2_probs = reinterpret_cast<uint16_t*>(at + 2 * small_map_bytes);
  record_probs = at + 2 * small_map_bytes + small_probs_bytes;
  return Status::ok;
}

Status MatchModel::allocate_history(uint32_t size) {
  if (size < 2) return Status::corrupt;
  if (const Status s = history_memory.allocate(history_bytes(size), 16); s != Status::ok) return s;
  history = history_memory.data() + kGuardBytes;
  history_size = size;
  position = 1;
  // P = smallest power of two >= size, computed in 64 bits (P may be 2^32).
  uint64_t p = 1;
  while (p < size) p <<= 1;
  position_mask = static_cast<uint32_t>(p - 1);
  check_mask = static_cast<uint32_t>(0 - p);
  return Status::ok;
}

// The candidate tables and the history come zero-filled from the allocator
// and are not cleared again: the 8-byte table alone can span 8 GiB of
// address space of which a small block touches a few pages.
void MatchModel::reset() {
  hash8_entry = hash4_entry = context2_entry = 0;
  candidate2_position = record_position1 = record_position2 = 0;
  candidate2_state = 0;
  last_two_bytes = 0;
  record_context = 0;
  expected_length = 0;
  candidate2_byte = 0;
  record_byte = extrapolated_byte = 0;
  word_gap_average = 0;
  hash4 = last_four_bytes = hash8 = 0;
  for (uint8_t& b : hash8_ring) b = 0;
  hash8_index = 0;
  for (HashedCandidate& h : hashed) {
    h.position = 0;
    h.state = 0;
    h.length = 0;
    h.byte = 0;
    h.map.reset();
  }
  for (uint32_t i = 0; i < kCandidate2Entries; ++i) candidate2_probs[i] = 32768;
  candidate2_cursor = 0;
  for (uint32_t i = 0; i < kRecordEntries; ++i) record_probs[i] = 128;
  record_cursor = 0;
  for (uint16_t& g : gap_histogram) g = 0;
  gap_histogram[0] = 512;
  for (uint8_t& g : gap_ring) g = 0;
  gap_index = 0;
  record_length = 0;
  for (uint16_t& s : last_seen) s = 0;
}

void MatchModel::push_byte(uint32_t c) {
  history[position] = static_cast<uint8_t>(c);
  position = advance_position(position, history_size);

  last_two_bytes = static_cast<uint16_t>((uint32_t{last_two_bytes} << 8) + c);
  context2_entry = kContext2Base + ((last_two_bytes ^ (last_two_bytes >> 5)) & 0x1FFFu);

  hash8 = (hash8 + c - hash_out_table8[hash8_ring[hash8_index]]) * kHash8Multiplier;
  hash8_ring[hash8_index] = static_cast<uint8_t>(c);
  hash8_index = static_cast<uint8_t>((hash8_index + 1) & 7);
  hash8_entry = kHash8Base + (hash8 & hash_mask);

  const uint32_t oldest = last_four_bytes >> 24;
  last_four_bytes = (last_four_bytes << 8) | c;
  hash4 = (hash4 + c - hash_out_table4[oldest]) * kHash4Multiplier;
  hash4_entry = kHash4Base + (hash4 & 0x3FFFFu);
  // update_byte reads and rewrites the three entries after the rest of the
  // byte-end work.
  prefetch_line(candidate_tables + hash8_entry);
  prefetch_line(candidate_tables + hash4_entry);
}

void MatchModel::update_byte() {
  const uint32_t c1 = last_two_bytes & 0xFFu;

  // Repeat distances of byte values feed the record length.
  const uint32_t d = (position & 0xFFFFu) - 2 - last_seen[c1];
  last_seen[c1] = static_cast<uint16_t>(position & 0xFFFFu);
  if (d <= 252) {
    const uint32_t at = gap_index;
    gap_index = static_cast<uint16_t>((at + 1) & 511);
    --gap_histogram[gap_ring[at]];
    gap_ring[at] = static_cast<uint8_t>(d);
    const uint32_t count = gap_histogram[d];
    if (count >= gap_histogram[record_length]) record_length = static_cast<uint8_t>(d);
    gap_histogram[d] = static_cast<uint16_t>(count + 1);
    if (d <= 127 && c1 == 0x20)
      word_gap_average = static_cast<uint8_t>((31 * word_gap_average + 2 * d + 16) >> 5);
  }

  const uint32_t e8 = candidate_tables[hash8_entry];
  const uint32_t e4 = candidate_tables[hash4_entry];
  const uint32_t e2 = candidate_tables[context2_entry];

  HashedCandidate& c4 = hashed[kHash4];
  HashedCandidate& c8 = hashed[kHash8];
  count_byte(candidate2_state);
  count_byte(c4.state);
  count_byte(c8.state);

  c4.position = advance_position(c4.position, history_size);
  c8.position = advance_position(c8.position, history_size);
  candidate2_position = advance_position(candidate2_position, history_size);

  candidate_tables[hash8_entry] = position | (hash8 & check_mask);
  candidate_tables[hash4_entry] = position | (hash4 & check_mask);
  candidate_tables[context2_entry] = position | ((uint32_t{last_two_bytes} << 16) & check_mask);

  // Candidate 2: only looked for while inactive.
  if (candidate2_state & 0x8000u) {
    const uint32_t b = e2 & position_mask;
    const uint32_t dist = position - b;
    if (dist - 2 <= 255 && ((e2 ^ (uint32_t{last_two_bytes} << 16)) & check_mask) == 0 &&
        (last_two_bytes & 0xFFu) != (last_two_bytes >> 8) &&
        same_context<2>(history_memory.data(), position, b)) {
      candidate2_position = b;
      candidate2_state =
          static_cast<uint16_t>(((dist < 96 ? 1u : 0u) + (dist < 16 ? 1u : 0u)) << 10);
    }
  }

  // Record model: its two positions move on with the history while its
  // prediction holds, else they are set one and two records back.
  if (record_byte == c1) {
    record_position1 = advance_position(record_position1, history_size);
    record_position2 = advance_position(record_position2, history_size);
    if (record_context < 7168) record_context = static_cast<uint16_t>(record_context + 1024);
    record_context &= 0xFE7Fu;
  } else {
    const uint32_t r1 = position - record_length - 2;
    const uint32_t r2 = position - 2u * record_length - 4;
    record_position1 = r1 < history_size ? r1 : 0u;
    record_position2 = r2 < history_size ? r2 : 0u;
    record_context = 0;
  }
  if ((record_length & 1) == 0)
    record_context = static_cast<uint16_t>(record_context | ((position & 3) << 7));

  // Candidate 8.
  if (c8.length > 0) {
    if (c8.length < 63) ++c8.length;
    const uint32_t cls = c8.length - 8u < 14u ? c8.length - 8u : 14u;
    c8.state = static_cast<uint16_t>((c8.state & 0xFE1Fu) | (cls << 5));
  } else {
    const uint32_t g = e8 & position_mask;
    if (((e8 ^ hash8) & check_mask) == 0 && same_context<8>(history_memory.data(), position, g)) {
      if (c4.position == g) {
        c4.length = 0;
        c4.state = 0xFFFF;
      }
      c8.length = 8;
      c8.position = g;
      c8.state = static_cast<uint16_t>((position - g < 4096 ? 1u : 0u) << 9);
    }
  }

  // Candidate 4.
  if (c4.length > 0) {
    if (c4.length < 63) ++c4.length;
    const uint32_t cls = c4.length - 4u < 14u ? c4.length - 4u : 14u;
    c4.state = static_cast<uint16_t>((c4.state & 0xFE1Fu) | (cls << 5));
  } else {
    const uint32_t h = e4 & position_mask;
    if (((e4 ^ hash4) & check_mask) == 0 && same_context<4>(history_memory.data(), position, h)) {
      c4.position = h;
      c4.length = 4;
      c4.state = static_cast<uint16_t>((position - h < 4096 ? 1u : 0u) << 9);
    }
  }

  expected_length = c4.length > c8.length ? c4.length : c8.length;
  candidate2_byte = history[candidate2_position];
  const uint32_t r = history[record_position1];
  record_byte = static_cast<uint8_t>(r);
  extrapolated_byte = static_cast<uint8_t>(2u * r - history[record_position2]);
  c4.byte = history[c4.position];
  c8.byte = history[c8.position];
}

}  // namespace px
