// Audio block payloads fed to the codec directly, in two modes chosen by
// bit 0 of the first byte.
//
// Raw mode: the input describes up to four blocks (each a 17-bit unpacked
// size, a reset flag and a payload). One decoder runs them on a vector
// kernel (the fastest of the machine, or SSE2 when byte 0 says so; with the
// C form of the assembly steps when byte 0 says so) and a second one on the
// plain reference path; both must agree on every result and every byte, and
// a failed block ends the run as it ends the program.
//
// Round-trip mode: the input describes PCM and per-frame choices (format,
// prefix, switches, shifts); the test-side encoder turns it into a block and
// the program's decoder must give back exactly the PCM. This reaches deep
// filter states with valid streams, which random payloads rarely do.
//
// Layout: byte 0: bit 0 mode, bits 1-2 blocks - 1, bit 3 SSE2, bit 4 C forms
// (raw mode).
// Raw: per block 3 bytes (bits 0-16 unpacked size, bit 17 reset), a 16-bit
// payload length and the payload. Round trip: byte 1 frame format code (mod 30), byte 2 prefix
// field (mod 9; 6 takes byte 3 as escape), bytes 4-5 switch bits and shift
// seeds, then the PCM bytes (up to 200000).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/audio/audio_decoder.h"
#include "fuzz/fuzz_input.h"
#include "modelling/stretch_squash.h"
#include "tests/audio/audio_test_data.h"
#include "tests/support/audio_encoder.h"

namespace {

using px::fuzz::check;

px::AudioDecoder& decoder(int which) {
  static std::unique_ptr<px::AudioDecoder> d[2] = {px::create_audio_decoder(),
                                                   px::create_audio_decoder()};
  return *d[which];
}

int raw_mode(px::fuzz::InputCursor& in, uint32_t blocks, bool sse2, bool c_forms) {
  const px::Kernels fast_kernels =
      px::choose_kernels(sse2 ? px::Kernel::sse2 : px::Kernel::avx2, !c_forms);
  const px::Kernels plain_kernels{px::Kernel::reference};
  px::AudioDecoder& fast = decoder(0);
  px::AudioDecoder& plain = decoder(1);
  fast.reset();
  plain.reset();
  for (uint32_t b = 0; b < blocks && in.left() != 0; ++b) {
    const uint32_t head = in.byte() | (uint32_t{in.byte()} << 8) | (uint32_t{in.byte()} << 16);
    const uint32_t size = head & 0x1FFFFu;
    if (head & 0x20000u) {
      fast.reset();
      plain.reset();
    }
    const std::vector<uint8_t> payload = in.take(in.u16());
    const px::ByteView view(payload.data(), payload.size());
    const uint32_t n = static_cast<uint32_t>(payload.size());
    const auto a = px::test::decode_audio_to_memory(fast, view, n, size, fast_kernels);
    const auto p = px::test::decode_audio_to_memory(plain, view, n, size, plain_kernels);
    check(a.status == p.status, "fast and plain paths agree on the result");
    check(a.out == p.out, "fast and plain paths write the same bytes");
    if (a.status != px::Status::ok) break;
  }
  return 0;
}

int round_trip_mode(px::fuzz::InputCursor& in) {
  px::test::AudioFrameChoice choice;
  choice.format_code = static_cast<uint8_t>(in.byte() % 30);
  choice.prefix_field = static_cast<uint8_t>(in.byte() % 9);
  // The header byte holds a prefix field of 8 only with format codes 0..15.
  if (choice.format_code + 30u * choice.prefix_field > 255) choice.prefix_field = 7;
  choice.escape = in.byte();
  const uint32_t switches = in.u16();
  choice.cross = (switches & 1u) != 0;
  choice.cross_shift[0] = static_cast<uint8_t>((switches >> 1) & 15u);
  choice.cross_shift[1] = static_cast<uint8_t>((switches >> 5) & 15u);
  for (uint32_t s = 0; s < 3; ++s)
    for (uint32_t c = 0; c < 2; ++c) {
      choice.stage_on[s][c] = ((switches >> (9 + 2 * s + c)) & 1u) != 0;
      choice.stage_shift[s][c] = static_cast<uint8_t>((switches + 3 * s + c) & 7u);
    }
  std::vector<uint8_t> pcm = in.take(200000);
  if (pcm.empty()) return 0;
  px::test::AudioEncoder enc;
  std::vector<uint8_t> payload;
  try {
    payload = enc.encode_block(pcm, [&](uint32_t frame) {
      px::test::AudioFrameChoice c = choice;
      const uint32_t f =
          static_cast<uint32_t>(std::min<size_t>(pcm.size() - size_t{frame} * 65536, 65536));
      if (c.prefix_length() > f) c.prefix_field = 0;
      return c;
    });
  } catch (const std::length_error&) {
    return 0;  // a code stream over 65535 bytes: the encoder cannot write it
  }
  px::AudioDecoder& d = decoder(0);
  d.reset();
  const auto r = px::test::decode_audio_to_memory(
      d, px::ByteView(payload.data(), payload.size()), static_cast<uint32_t>(payload.size()),
      static_cast<uint32_t>(pcm.size()), px::test::fastest_kernels());
  check(r.status == px::Status::ok, "an encoded block decodes");
  check(r.out == pcm, "the round trip gives the PCM back");
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  px::fuzz::InputCursor in{data, size};
  const uint8_t mode = in.byte();
  return (mode & 1u) ? round_trip_mode(in)
                     : raw_mode(in, 1 + ((mode >> 1) & 3u), (mode & 8u) != 0, (mode & 16u) != 0);
}
