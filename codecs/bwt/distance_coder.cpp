#include "codecs/bwt/distance_coder.h"

#include <bit>
#include <cstring>

#include "codecs/bwt/run_fill.h"
#include "common/attributes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define PX_DC_AVX2 1
#endif

namespace px {

namespace {

// The list, front first: symbols[k] and its next position positions[k].
// Positions strictly increase along the list: the first positions are
// decoded in increasing order, the values that do not occur stand behind
// them at outlen, outlen + 1, ..., a retired value goes to the last slot one
// past the slot before it, and a re-inserted value lands between the entry
// it passes last and the first it does not pass. The fast form's whole-chunk
// moves may touch the 16 slots behind the 256 entries.
struct DcList {
  alignas(16) uint32_t positions[256 + 16];
  uint8_t symbols[256 + 16];
};

// The plain form of the run loop's list and output steps, as the format
// describes them.
struct PlainSteps {
  static void fill(uint8_t* out, uint32_t w, uint32_t run, uint32_t /*outlen*/, uint8_t s) {
    std::memset(out + w, s, run);
  }

  // Re-insertion of the front value s at the (D + 1)-th position after p1
  // that no other entry claims, t = p1 + D: the entries it passes move one
  // slot to the front. Returns the slot it takes.
  static uint32_t reinsert(DcList& list, uint32_t t32) {
    uint8_t* const symbols = list.symbols;
    uint32_t* const positions = list.positions;
    symbols[0] = symbols[1];
    positions[0] = positions[1];
    uint32_t j = 1;
    // Eight entries at a time while all eight are passed over (positions
    // strictly increase along the list, so the eighth decides), never
    // looking past entry 249; then one at a time up to the last slot.
    while (j <= 241 && positions[j + 8] <= t32 + j + 7) {
      std::memmove(symbols + j, symbols + j + 1, 8);
      std::memmove(positions + j, positions + j + 1, 8 * sizeof(uint32_t));
      j += 8;
    }
    while (j < 255 && positions[j + 1] <= t32 + j) {
      symbols[j] = symbols[j + 1];
      positions[j] = positions[j + 1];
      ++j;
    }
    return j;
  }
};

// The fast form: no library calls per run. Entry k is passed over when
// positions[k] < t + k (the plain loop's test positions[j + 1] <= t + j);
// the front two always are (their positions are at most p1 <= t), and since
// positions strictly increase, positions[k] - k never decreases, so the
// entries passed over are a prefix of the list: the slot taken is its
// length less one, found by comparing eight entries at a time.
struct FastSteps {
  // A run of up to 16 bytes is one vector store (run_fill.h); the runs
  // that follow fill the output up to outlen.
  PX_FORCE_INLINE static void fill(uint8_t* out, uint32_t w, uint32_t run, uint32_t outlen,
                                   uint8_t s) {
    fill_run_fast(out, w, s, run, outlen);
  }

#if defined(__SSE2__)
  // The limits t + k of the first chunk, entries 0..3 and 4..7. Signed
  // compares: positions and t + k stay below 2^31 (the caller runs this
  // form only for such segments).
  PX_FORCE_INLINE static __m128i first_limits(uint32_t t) {
    return _mm_add_epi32(_mm_set1_epi32(static_cast<int>(t)), _mm_setr_epi32(0, 1, 2, 3));
  }

  // Bit q set when entry k + q is passed over (positions[k + q] < t + k + q).
  PX_FORCE_INLINE static uint32_t passed_in_chunk(const DcList& list, uint32_t k, __m128i lim0,
                                                  __m128i lim1) {
    const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(list.positions + k));
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(list.positions + k + 4));
    return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(a, lim0)))) |
           static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(b, lim1)))) << 4;
  }
#endif

  PX_FORCE_INLINE static uint32_t slot(const DcList& list, uint32_t t) {
#if defined(__SSE2__)
    __m128i lim0 = first_limits(t);
    __m128i lim1 = _mm_add_epi32(lim0, _mm_set1_epi32(4));
    const __m128i eight = _mm_set1_epi32(8);
    for (uint32_t k = 0; k < 256; k += 8) {
      const uint32_t passed = passed_in_chunk(list, k, lim0, lim1);
      if (passed != 0xFFu) return k + static_cast<uint32_t>(std::countr_one(passed)) - 1;
      lim0 = _mm_add_epi32(lim0, eight);
      lim1 = _mm_add_epi32(lim1, eight);
    }
    return 255;
#else
    uint32_t k = 2;
    while (k < 256 && list.positions[k] < t + k) ++k;
    return k - 1;
#endif
  }

  // Entries 1..j move one slot to the front in whole chunks of eight; the
  // chunk behind slot j, which the last chunk's move overwrites, is kept
  // aside and put back.
  PX_FORCE_INLINE static void shift(DcList& list, uint32_t j) {
    uint32_t* const pos = list.positions;
    uint8_t* const sym = list.symbols;
    uint64_t kept_symbols;
    std::memcpy(&kept_symbols, sym + j + 1, 8);
#if defined(__SSE2__)
    const __m128i kept0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pos + j + 1));
    const __m128i kept1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pos + j + 5));
    for (uint32_t i = 0; i < j; i += 8) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pos + i + 1));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pos + i + 5));
      _mm_store_si128(reinterpret_cast<__m128i*>(pos + i), a);
      _mm_store_si128(reinterpret_cast<__m128i*>(pos + i + 4), b);
      uint64_t s8;
      std::memcpy(&s8, sym + i + 1, 8);
      std::memcpy(sym + i, &s8, 8);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pos + j + 1), kept0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pos + j + 5), kept1);
#else
    uint32_t kept[8];
    for (uint32_t q = 0; q < 8; ++q) kept[q] = pos[j + 1 + q];
    for (uint32_t i = 0; i < j; i += 8) {
      uint32_t c[8];
      for (uint32_t q = 0; q < 8; ++q) c[q] = pos[i + 1 + q];
      for (uint32_t q = 0; q < 8; ++q) pos[i + q] = c[q];
      uint64_t s8;
      std::memcpy(&s8, sym + i + 1, 8);
      std::memcpy(sym + i, &s8, 8);
    }
    for (uint32_t q = 0; q < 8; ++q) pos[j + 1 + q] = kept[q];
#endif
    std::memcpy(sym + j + 1, &kept_symbols, 8);
  }

  PX_FORCE_INLINE static uint32_t reinsert(DcList& list, uint32_t t32) {
    const uint32_t j = slot(list, t32);
    shift(list, j);
    return j;
  }
};

#if PX_DC_AVX2
// The AVX2 form of a re-insertion that passes the whole first chunk: the
// search goes on sixteen positions at a time, the move takes sixteen
// entries a step, the sixteen behind the slot kept aside.
__attribute__((target(PX_AVX2_TARGET))) uint32_t reinsert_far_avx2(DcList& list, uint32_t t) {
  uint32_t* const pos = list.positions;
  uint8_t* const sym = list.symbols;
  __m256i lim0 = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(t)),
                                  _mm256_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15));
  __m256i lim1 = _mm256_add_epi32(lim0, _mm256_set1_epi32(8));
  const __m256i sixteen = _mm256_set1_epi32(16);
  uint32_t j = 255;
  uint32_t k = 8;
  for (; k < 248; k += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pos + k));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pos + k + 8));
    const uint32_t passed =
        static_cast<uint32_t>(
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(lim0, a)))) |
        static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(lim1, b))))
            << 8;
    if (passed != 0xFFFFu) {
      j = k + static_cast<uint32_t>(std::countr_one(passed)) - 1;
      break;
    }
    lim0 = _mm256_add_epi32(lim0, sixteen);
    lim1 = _mm256_add_epi32(lim1, sixteen);
  }
  if (k == 248) {  // the last eight entries
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pos + 248));
    const uint32_t passed =
        static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(lim0, a))));
    if (passed != 0xFFu) j = 248 + static_cast<uint32_t>(std::countr_one(passed)) - 1;
  }
  const __m256i kept0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pos + j + 1));
  const __m256i kept1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pos + j + 9));
  const __m128i kept_symbols = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sym + j + 1));
  for (uint32_t i = 0; i < j; i += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pos + i + 1));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pos + i + 9));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sym + i + 1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pos + i), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pos + i + 8), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sym + i), c);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(pos + j + 1), kept0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(pos + j + 9), kept1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sym + j + 1), kept_symbols);
  return j;
}

// The AVX2 level: a slot in the first chunk (most of them) as in the fast
// form, a later one by the AVX2 search and move.
struct Avx2Steps : FastSteps {
  PX_FORCE_INLINE static uint32_t reinsert(DcList& list, uint32_t t32) {
    const __m128i lim0 = first_limits(t32);
    const uint32_t passed = passed_in_chunk(list, 0, lim0, _mm_add_epi32(lim0, _mm_set1_epi32(4)));
    if (passed == 0xFFu) return reinsert_far_avx2(list, t32);
    const uint32_t j = static_cast<uint32_t>(std::countr_one(passed)) - 1;
    shift(list, j);
    return j;
  }
};
#endif

// The runs, from the first to the last retirement.
template <class Steps>
PX_FORCE_INLINE Status run_list(DcModel& model, BinaryDecoder& coder, BitReader& raw_bits,
                                DcList& list, const uint32_t (&retire_points)[256], uint32_t n,
                                uint8_t* out, uint32_t outlen) {
  uint8_t* const symbols = list.symbols;
  uint32_t* const positions = list.positions;

  DcRawBitReader raw{&raw_bits};
  uint32_t w = 0, alive = n, i = 0;
  uint32_t countdown = retire_points[0] + 1;
  for (;;) {
    const uint8_t s = symbols[0];
    const uint32_t p1 = positions[1];
    const uint32_t run = p1 - w;
    if (run == 0 || run > outlen - w) return Status::corrupt;
    Steps::fill(out, w, run, outlen, s);
    w = p1;

    if (--countdown == 0) {
      if (--alive == 0) return Status::ok;
      countdown = retire_points[i + 1] - retire_points[i];
      ++i;
      std::memmove(symbols, symbols + 1, 255);
      std::memmove(positions, positions + 1, 255 * sizeof(uint32_t));
      symbols[255] = s;
      positions[255] = outlen + 255 - alive;
      continue;
    }

    DcModel::SymbolStats& st = model.symbol_stats[s];
    const uint32_t nctx = dc_neighbour_context(run, p1, positions[2], positions[3], positions[4]);
    const uint32_t dctx = dc_distance_context(st);
    const uint64_t distance = code_dc_distance(coder, raw, model, dctx, nctx, 0);
    // 2^32 lies past any segment: the segment fails here.
    if (distance > UINT32_MAX) return Status::corrupt;
    const uint32_t d = static_cast<uint32_t>(distance);
    dc_update_stats(st, d);

    // Re-insertion: the (D + 1)-th position after p1 that no other entry
    // claims, t + j with j the slot it takes. A live symbol placed at or
    // past the end could never run again (and so never retire): the segment
    // fails.
    const uint64_t t = uint64_t{p1} + d;
    if (t >= outlen) return Status::corrupt;
    const uint32_t t32 = static_cast<uint32_t>(t);
    const uint32_t j = Steps::reinsert(list, t32);
    const uint32_t np = t32 + j;
    if (np >= outlen) return Status::corrupt;
    symbols[j] = s;
    positions[j] = np;
  }
}

}  // namespace

Status decode_dc_segment(DcModel& model, const uint8_t* src, uint32_t srclen, uint8_t* out,
                         uint32_t outlen, BitReader& raw_bits, Kernels kernels) {
  BinaryDecoder coder;
  coder.init(src, src + srclen);

  DcList list = {};
  uint8_t* const symbols = list.symbols;
  uint32_t* const positions = list.positions;
  // Symbol list, in order of first occurrence: the first of 256, every later
  // one of the m values left or the end mark m.
  uint8_t unlisted[256];
  for (uint32_t i = 0; i < 256; ++i) unlisted[i] = static_cast<uint8_t>(i);
  uint32_t m = 256, n = 0;
  for (;;) {
    const uint32_t v = code_uniform(coder, n == 0 ? 256u : m + 1, 0);
    if (n != 0 && v == m) break;
    symbols[n] = unlisted[v];
    unlisted[v] = unlisted[m - 1];
    --m;
    ++n;
    if (m == 0 || n == outlen) break;
  }

  // The values that do not occur stand behind the end in increasing order;
  // they close the runs of the last symbols and never produce output.
  if (n < 256) {
    bool listed[256] = {};
    for (uint32_t k = 0; k < n; ++k) listed[symbols[k]] = true;
    uint32_t at = n;
    for (uint32_t c = 0; c < 256; ++c) {
      if (listed[c]) continue;
      symbols[at] = static_cast<uint8_t>(c);
      positions[at] = outlen + (at - n);
      ++at;
    }
  }

  uint16_t gap_models[32];
  for (uint16_t& p : gap_models) p = 0x8000;

  // First positions: each after the previous one. A position at or past the
  // end could never be reached by a run, so the segment fails here.
  positions[0] = 0;
  for (uint32_t k = 1; k < n; ++k) {
    const uint32_t q = positions[k - 1];
    const uint32_t range = outlen - n + k - q;
    const uint32_t cap = range > 0 ? bucket_of(range) : 0;
    const uint64_t p = uint64_t{q} + 1 + code_dc_gap(coder, gap_models, cap, 0);
    if (p >= outlen) return Status::corrupt;
    positions[k] = static_cast<uint32_t>(p);
  }

  // Retire points: strictly increasing run numbers, one per symbol.
  uint32_t retire_points[256];
  {
    const uint32_t cap = outlen > n ? bucket_of(outlen - n) : 0;
    uint64_t r = 0;
    for (uint32_t k = 0; k < n; ++k) {
      const uint64_t gap = code_dc_gap(coder, gap_models, cap, 0);
      r = k == 0 ? gap : r + 1 + gap;
      if (r >= outlen) return Status::corrupt;
      retire_points[k] = static_cast<uint32_t>(r);
    }
  }

  model.reset();
  // The fast form compares positions as signed 32-bit numbers.
  if (kernels.reference() || outlen > (uint32_t{1} << 30)) [[unlikely]]
    return run_list<PlainSteps>(model, coder, raw_bits, list, retire_points, n, out, outlen);
#if PX_DC_AVX2
  if (kernels.level == Kernel::avx2)
    return run_list<Avx2Steps>(model, coder, raw_bits, list, retire_points, n, out, outlen);
#endif
  return run_list<FastSteps>(model, coder, raw_bits, list, retire_points, n, out, outlen);
}

}  // namespace px
