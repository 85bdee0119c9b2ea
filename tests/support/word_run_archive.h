// A tiny archive with a huge output, for the tests of how the program spends
// memory: `blocks` identical bare BWT blocks (no size flag, so no entropy
// stage), each a few hundred bytes that the word-run filter expands to
// `block_bytes` bytes of one repeated word. A bare BWT block carries no
// adaptive state from one block to the next, so the same record can simply
// be repeated. With block_bytes = the work-buffer size, 22 blocks make about
// 2.2 GB from about 3 KB.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/archive_writer.h"
#include "tests/support/bwt_encoder.h"
#include "tests/support/filter_encoders.h"

namespace px::test {

struct WordRunArchive {
  Bytes archive;
  std::string block_line;  // the progress line of each block
};

inline WordRunArchive word_run_archive(uint32_t blocks, uint32_t block_bytes) {
  Bytes plain(block_bytes);
  for (size_t i = 0; i + 4 <= plain.size(); i += 4) {
    plain[i] = 'r';
    plain[i + 1] = 'u';
    plain[i + 2] = 'n';
    plain[i + 3] = ' ';
  }
  const WordRunPacked packed = encode_word_runs(plain);
  const BwtBlockEncoded e =
      encode_bwt_block(packed.block, 0, packed.block.size(), {.entropy = false});
  BlockFields f = bwt_block_fields(e, 0);
  f.has_word_runs = 1;
  f.word_run_data = packed.side;
  ArchiveWriter w;
  w.signature().method(0);
  for (uint32_t b = 0; b < blocks; ++b) w.block(f, false);
  return {w.bytes(), "Decoding BWT block " + std::to_string(f.payload.size()) + "->0\n"};
}

}  // namespace px::test
