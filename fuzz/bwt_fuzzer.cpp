// BWT blocks fed to the codec's entry directly, in two modes chosen by bit 0
// of the first byte. The history and scratch buffers are sized exactly, so
// the sanitizers see any access outside the room or the capacity.
//
// Raw mode: the input describes a block: its flags, primary index, a prefix
// of earlier history, the payload and both side-data vectors, and the room
// and capacity it gets. The codec must finish with some status and write
// nothing outside its buffers. Besides, when flag bit 5 is set, the payload
// repeated to at least 65536 bytes goes through the inverse transform with
// the reference kernels (the plain walk) and with the fastest ones (the fast
// walk, in one pass or in two), which must agree (most such columns are no
// transform: their walk goes round shorter cycles).
//
// Round-trip mode: the input is plain data (after a prefix of history). The
// test-side encoders make a block of it (segment kinds, byte runs and match
// stages chosen by the flags) and the codec, given the room and capacity the
// program would give it, must give back exactly the plain bytes; this
// reaches deep paths with valid streams.
//
// Layout: byte 0: bit 0 mode, bits 1-7 flags; bytes 1-2: prefix length (up
// to 2047, taken from the input). Raw mode then: index (u16, or u32 when
// flag bit 7), room extra (u16), capacity extra (u16), payload length
// (u16), payload, coded side length (u8) and bytes, history side length
// (u8) and bytes. Round-trip mode: the rest is the block's plain bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/bwt/bwt_stages.h"
#include "fuzz/fuzz_input.h"
#include "tests/support/bwt_encoder.h"

namespace {

using px::fuzz::check;
using Bytes = std::vector<uint8_t>;
constexpr size_t guard = 64;

void compare_walks(const Bytes& payload, uint32_t index_seed) {
  if (payload.empty()) return;
  Bytes column;
  while (column.size() < 65536 + (index_seed & 0xFFu))
    column.insert(column.end(), payload.begin(), payload.end());
  const uint32_t len = static_cast<uint32_t>(column.size());
  const uint32_t index = index_seed % len;
  // Exactly the working space (two passes) or more (one pass with a pool).
  const size_t room = (index_seed & 0x100u) ? 8 * size_t{len} : 5 * size_t{len} + 3;
  Bytes a(room), b(room);
  std::copy(column.begin(), column.end(), a.begin());
  std::copy(column.begin(), column.end(), b.begin());
  check(px::inverse_bwt(a.data(), len, index, static_cast<uint32_t>(room),
                        px::choose_kernels(px::Kernel::avx2, true)) == px::Status::ok,
        "fast walk runs");
  check(px::inverse_bwt(b.data(), len, index, static_cast<uint32_t>(room),
                        px::Kernels{px::Kernel::reference}) == px::Status::ok,
        "plain walk runs");
  check(std::memcmp(a.data(), b.data(), len) == 0, "fast and plain walks agree");
}

int raw_mode(px::fuzz::InputCursor& in, uint8_t flags, const Bytes& prefix) {
  const uint32_t index = (flags & 0x80u) ? (in.u16() | (in.u16() << 16)) : in.u16();
  const uint32_t room_extra = in.u16(), cap_extra = in.u16();
  const Bytes payload = in.take(in.u16());
  const Bytes coded = in.take(in.byte());
  const Bytes history = in.take(in.byte());

  px::CodecBlock block;
  block.payload = px::ByteView(payload);
  // Flag bit 6: the stated size runs past the bytes present.
  block.payload_size =
      static_cast<uint32_t>(payload.size()) + ((flags & 0x40u) ? (room_extra & 0xFFu) : 0u);
  block.has_size = (flags & 0x02u) ? 1 : 0;
  block.bwt_index = index;
  block.has_coded_matches = (flags & 0x04u) ? 1 : 0;
  block.coded_match_data = px::ByteView(coded);
  block.has_history_matches = (flags & 0x08u) ? 1 : 0;
  block.history_match_data = px::ByteView(history);

  const size_t room = (flags & 0x10u) ? block.payload_size + room_extra
                                      : 6 * size_t{block.payload_size} + room_extra;
  Bytes mem(guard + prefix.size() + room, 0);
  std::copy(prefix.begin(), prefix.end(), mem.begin() + guard);
  const size_t cap = (flags & 0x20u) ? cap_extra : 3 * size_t{block.payload_size} + cap_extra;
  Bytes scratch(cap);
  px::CodecSpace space{mem.data() + guard + prefix.size(), static_cast<uint32_t>(room),
                       mem.data() + guard, scratch.data(), static_cast<uint32_t>(cap)};
  std::string lines;
  px::ProgressSink sink;
  sink.capture = &lines;
  uint32_t length = 0;
  if (px::decode_bwt_block(block, space, sink, px::Kernels{px::Kernel::avx2}, length) ==
      px::Status::ok)
    check(length != 0 && length <= room && length <= std::max<size_t>(cap, block.payload_size),
          "a decoded block has a length within its buffers");
  if (flags & 0x20u) compare_walks(payload, index);
  return 0;
}

int round_trip_mode(px::fuzz::InputCursor& in, uint8_t flags, const Bytes& prefix) {
  const Bytes plain = in.take(in.left());
  if (plain.empty()) return 0;
  Bytes history = prefix;
  history.insert(history.end(), plain.begin(), plain.end());
  px::test::BwtBlockOptions o;
  o.entropy = (flags & 0x02u) != 0;
  o.kind = (flags & 0x04u) ? px::test::SegmentKind::stored : px::test::SegmentKind::distance_coded;
  o.runs = (flags & 0x08u) != 0;
  o.mixed = (flags & 0x10u) != 0;
  o.coded_matches = (flags & 0x20u) != 0;
  o.history_matches = (flags & 0x40u) != 0;
  const auto e = px::test::encode_bwt_block(history, prefix.size(), plain.size(), o);

  const px::CodecBlock block = px::test::codec_block_of(e);
  const size_t work = std::max({e.payload.size(), e.column_size, plain.size()});
  const size_t room = 6 * work + 8;
  Bytes mem(guard + prefix.size() + room, 0);
  std::copy(prefix.begin(), prefix.end(), mem.begin() + guard);
  // The match stages get the capacity the program gives them, the smaller
  // of the room and the work-buffer size (here the room): their escaped
  // input is longer than the plain bytes by one byte per escaped pair.
  Bytes scratch(room);
  px::CodecSpace space{mem.data() + guard + prefix.size(), static_cast<uint32_t>(room),
                       mem.data() + guard, scratch.data(), static_cast<uint32_t>(scratch.size())};
  std::string lines;
  px::ProgressSink sink;
  sink.capture = &lines;
  uint32_t length = 0;
  check(px::decode_bwt_block(block, space, sink, px::Kernels{px::Kernel::avx2}, length) ==
            px::Status::ok,
        "an encoded block decodes");
  check(length == plain.size() && std::memcmp(space.at, plain.data(), length) == 0,
        "the round trip gives the plain bytes");
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  px::fuzz::InputCursor in{data, size};
  const uint8_t mode = in.byte();
  const Bytes prefix = in.take(in.u16() & 0x7FFu);
  return (mode & 1u) ? round_trip_mode(in, mode, prefix) : raw_mode(in, mode, prefix);
}
