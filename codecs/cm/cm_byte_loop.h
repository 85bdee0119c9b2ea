// The byte loop of the context-mixing model's fast per-byte form
// (`ByteLoop`) and its entry `code_bytes`, compiled twice by cm_kernel.h:
// once for the build's baseline instruction set, in namespace
// px::cm_kernel, and once for the AVX2 level's, in px::cm_kernel_avx2, where
// PX_CM_LOOP_AVX2 is 1 and the per-slot steps run as 8-lane vectors. The
// AVX2 copy is a whole copy because the compiler inlines a step only into a
// function compiled for a superset of the step's instruction set: a step
// written with AVX2 intrinsics cannot be inlined into the baseline loop.
//
// No include guard: it is included once per copy, inside cm_kernel.h, which
// defines PX_CM_LOOP_NAMESPACE and PX_CM_LOOP_AVX2 around each inclusion and
// includes everything it needs.

namespace px {

namespace PX_CM_LOOP_NAMESPACE {

using cm_kernel::kCodeOnly;
using cm_kernel::kPredictAndCode;
using cm_kernel::kPredictOnly;
using cm_kernel::stretched;

#if PX_CM_LOOP_AVX2
// train_counter for the eight slots' counters as 8 lanes: the rate of each
// counter's count, the step (kept to the probability bits), and the count
// raised by one while below the slot's limit.
PX_FORCE_INLINE __m256i train_slot_counters(__m256i v, uint32_t bit) {
  const __m256i n = _mm256_and_si256(v, _mm256_set1_epi32(0xFF));
  // counter_rate_table computed: 1024 / (2n + 3) in single precision is
  // exact once truncated (2n + 3 is odd, so the quotient is never within
  // 2^-20 of an integer), and 255 for n = 0. A gather of the table costs
  // more than the division.
  const __m256 divisor =
      _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_add_epi32(n, n), _mm256_set1_epi32(3)));
  const __m256i quotient = _mm256_cvttps_epi32(_mm256_div_ps(_mm256_set1_ps(1024.0f), divisor));
  const __m256i rate = _mm256_blendv_epi8(quotient, _mm256_set1_epi32(255),
                                          _mm256_cmpeq_epi32(n, _mm256_setzero_si256()));
  const __m256i delta =
      _mm256_sub_epi32(_mm256_set1_epi32(static_cast<int32_t>(bit << 23)), _mm256_srli_epi32(v, 9));
  const __m256i step = _mm256_and_si256(_mm256_mullo_epi32(delta, rate), _mm256_set1_epi32(~0xFF));
  const __m256i limits =
      _mm256_setr_epi32(kSlotLimit[0], kSlotLimit[1], kSlotLimit[2], kSlotLimit[3], kSlotLimit[4],
                        kSlotLimit[5], kSlotLimit[6], kSlotLimit[7]);
  // -1 in the lanes whose count is below the limit (both within 0..255).
  const __m256i below = _mm256_cmpgt_epi32(limits, n);
  return _mm256_sub_epi32(_mm256_add_epi32(v, step), below);
}

// The same on eight counters in memory, for the tests (not inlined into
// code of another instruction set).
inline void train_slot_counters(const uint32_t* counters, uint32_t bit, uint32_t* trained) {
  _mm256_storeu_si256(
      reinterpret_cast<__m256i*>(trained),
      train_slot_counters(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(counters)), bit));
}
#endif

// The byte loop for normalised selection S, as named steps over one set of
// locals. One object lives for one call of `code_bytes`: it copies the
// model's per-bit state and table pointers in, codes bytes while the
// selection stays on this copy, and writes the state back. Its steps are
// forced inline into `run`, and its address never leaves that one function,
// so the compiler keeps its fields in registers as it would the locals of a
// single function body.
//
// In the order a byte is coded: `predict` makes the probability of the
// next bit (the match model's inputs, the contexts' inputs, the inputs of
// the direct contexts without window 10, then mixing and refinement); the
// coder codes the bit with it; `learn` trains everything that predicted it;
// `next_node` moves the contexts to the node of the next bit; after the
// eighth bit `end_byte` runs the byte end instead.
template <class Coder, uint32_t S>
struct ByteLoop {
  // The contexts that hold state in this copy; the word context and the
  // bit-history input are switched at run time.
  static constexpr bool kOrder4 = (S & kSelOrder4) != 0;
  static constexpr bool kWindow6 = (S & kSelWindow6) != 0;
  static constexpr bool kWindow10 = (S & kSelWindow10) != 0;
  static constexpr bool kWindow24 = (S & kSelWindow24) != 0;
  static constexpr bool kActive[8] = {true,     true,      true,      kOrder4,
                                      kWindow6, kWindow10, kWindow24, false};

  CmModel& m;
  Coder& coder;
  // The per-bit state as a local copy, written back by `store`; the byte
  // end and the nibble step (cm_steps.h) are inlined and work on it.
  CmBitState s;
  // The run-time part of the selection, set anew at every byte end.
  bool word_on = false;
  bool bit_history_on = false;
  uint32_t word_level = 0;
  const uint8_t* apm_limits = kApmCountLimits.of;  // the half of the selection's APM limit

  uint32_t* const maps;  // the slots' eight counter maps of 256, one after the other
  // The mixer's inputs, built in registers for each bit (the model's
  // mixer_inputs hold them only while the loop is not running), and the
  // order-1 input, which the error sums read after the bit.
  MixerInputs in;
  int32_t order1_input = 0;
  int16_t* const weight_sets;
  uint32_t* const apm;
  FinalMixerCell* const final_mixer;
  // Derived from the state: the positions of the active contexts as
  // pointers (written back to `slot_pos` where the steps read them) and the
  // counters their states chose.
  uint8_t* sp[8] = {};              // state of each active context for the current bit
  alignas(32) uint32_t cv[8] = {};  // the counter it chose, as read

  // The direct contexts without window 10: sparse, top bits, bit history.
  uint8_t* const sparse_table;
  uint8_t* const top_bits_table;
  uint8_t* const bit_history_table;
  uint32_t* const sparse_counters;
  uint32_t* const top_counters;
  uint32_t sparse_value;
  uint32_t top_value;

  // Match model. The candidates' lengths and states and the expected length
  // are read per bit only where a candidate disagrees, and change only when
  // one loses, so they stay in the model's fields: as locals they would only
  // crowd the registers of the loop. Candidate 4 is dropped or not for the
  // whole byte. The byte end sets the fields the per-byte values below are
  // derived from, so they are derived again after it.
  MatchModel& mm;
  uint32_t* const c4_counters;
  uint32_t* const c8_counters;
  uint16_t* const c2_probs;
  uint8_t* const record_probs;
  uint32_t c4_chosen;
  uint32_t c8_chosen;
  uint32_t c2_cursor;
  uint32_t record_cursor;
  bool c4_on = false;
  uint32_t c4_base = 0, c8_base = 0, c2_base = 0;
  uint32_t c4_byte = 0, c8_byte = 0, c2_byte = 0;
  uint32_t record_context = 0, record_byte = 0, extrapolated_byte = 0;

  // ---- load ---------------------------------------------------------------
  // Copies the per-bit state, the table pointers and the counters chosen
  // last from the model.
  PX_FORCE_INLINE ByteLoop(CmModel& model, Coder& c)
      : m(model),
        coder(c),
        s(static_cast<const CmBitState&>(model)),
        maps(model.counter_maps[0].counters),
        weight_sets(model.mixer_weights),
        apm(model.apm),
        final_mixer(model.final_mixer),
        sparse_table(model.sparse_table),
        top_bits_table(model.top_bits_table),
        bit_history_table(model.bit_history_table),
        sparse_counters(model.sparse_counters.counters),
        top_counters(model.top_bits_counters.counters),
        sparse_value(model.sparse_counters.value),
        top_value(model.top_bits_counters.value),
        mm(model.match_model),
        c4_counters(mm.hashed[MatchModel::kHash4].map.counters),
        c8_counters(mm.hashed[MatchModel::kHash8].map.counters),
        c2_probs(mm.candidate2_probs),
        record_probs(mm.record_probs),
        c4_chosen(static_cast<uint32_t>(mm.hashed[MatchModel::kHash4].map.chosen - c4_counters)),
        c8_chosen(static_cast<uint32_t>(mm.hashed[MatchModel::kHash8].map.chosen - c8_counters)),
        c2_cursor(mm.candidate2_cursor),
        record_cursor(mm.record_cursor) {
    load_selection();
    load_positions();
    PX_CM_UNROLL
    for (uint32_t k = 0; k < 8; ++k) cv[k] = m.counter_maps[k].value;
    load_match_byte();
    in.load(m.mixer_inputs);
    order1_input = m.mixer_inputs[0];
  }

  // Whether slot k is read and trained in this byte (k is a constant once
  // the loops over the slots are unrolled).
  PX_FORCE_INLINE bool active(uint32_t k) const {
    return k == CmModel::kWord ? word_on : kActive[k];
  }

  // The run-time switches of the selection made at the last byte end.
  PX_FORCE_INLINE void load_selection() {
    word_on = (s.selection_flags & kSelWord) != 0;
    bit_history_on = !kWindow10 && (s.selection_flags & kSelBitHistory) != 0;
    word_level = word_level_of(s.word_state);
    apm_limits = kApmCountLimits.of + ((s.selection_flags & kSelApmLimit) ? 8 : 0);
  }

  PX_FORCE_INLINE void load_positions() {
    PX_CM_UNROLL
    for (uint32_t k = 0; k < 8; ++k)
      if (active(k)) sp[k] = s.slot_base[k] + s.slot_pos[k];
  }
  PX_FORCE_INLINE void store_positions() {
    PX_CM_UNROLL
    for (uint32_t k = 0; k < 8; ++k)
      if (active(k)) s.slot_pos[k] = static_cast<uint32_t>(sp[k] - s.slot_base[k]);
  }

  // What the match model's byte end fixed for the bits of the next byte:
  // each candidate's predicted byte and counter context.
  PX_FORCE_INLINE void load_match_byte() {
    const HashedCandidate& h4 = mm.hashed[MatchModel::kHash4];
    const HashedCandidate& h8 = mm.hashed[MatchModel::kHash8];
    c4_on = (h4.state & 0x8000u) == 0;
    c4_base = match_detail::hashed_base(h4.length, h4.state);
    c8_base = match_detail::hashed_base(h8.length, h8.state);
    c2_base = match_detail::candidate2_base(mm.candidate2_state);
    c4_byte = h4.byte + 256u;
    c8_byte = h8.byte + 256u;
    c2_byte = mm.candidate2_byte + 256u;
    record_context = mm.record_context;
    record_byte = mm.record_byte + 256u;
    extrapolated_byte = mm.extrapolated_byte + 256u;
  }

  // ---- the prediction of the next bit (bit: the bit just coded) ----------

  // One of the hashed candidates (4 or 8 bytes of context): trains the
  // counter it chose last with the coded bit and returns the stretch of the
  // one it chooses for the next bit; see match_detail::predict_hashed. The
  // counter chosen last still holds the value it was chosen with: only this
  // candidate writes its map.
  PX_FORCE_INLINE int16_t hashed_candidate(uint8_t& length, uint16_t& state, uint32_t& base,
                                           uint32_t b256, const uint8_t& other_length,
                                           uint32_t* counters, uint32_t& chosen, uint32_t coded,
                                           uint32_t bit, uint32_t left) {
    const uint32_t x = match_detail::hashed_context(length, state, base,
                                                    match_detail::compare_byte(b256, coded, left),
                                                    other_length, mm.expected_length, left);
    counters[chosen] = train_counter(counters[chosen], bit, match_detail::kCandidateLimit);
    chosen = x;
    return stretched(counters[x]);
  }

  // The match model's four inputs (8..11) for the next bit, `left` bits
  // before the byte ends; returns the expected match length, which a
  // candidate's loss may just have changed.
  PX_FORCE_INLINE uint32_t predict_match(uint32_t bit, uint32_t left) {
    using match_detail::compare_byte;
    const uint32_t coded = match_detail::coded_bits(s.partial_byte, left);
    HashedCandidate& h4 = mm.hashed[MatchModel::kHash4];
    HashedCandidate& h8 = mm.hashed[MatchModel::kHash8];
    if (c4_on)
      in.set<8>(hashed_candidate(h4.length, h4.state, c4_base, c4_byte, h8.length, c4_counters,
                                 c4_chosen, coded, bit, left));
    in.set<9>(hashed_candidate(h8.length, h8.state, c8_base, c8_byte, h4.length, c8_counters,
                               c8_chosen, coded, bit, left));
    in.set<10>(match_detail::predict_candidate2(c2_probs, c2_cursor, mm.candidate2_state, c2_base,
                                                compare_byte(c2_byte, coded, left), h4.length,
                                                h8.length, mm.expected_length, bit, left));
    in.set<11>(match_detail::predict_record(
        record_probs, record_cursor, record_context, compare_byte(record_byte, coded, left),
        compare_byte(extrapolated_byte, coded, left), bit, left));
    return mm.expected_length;
  }

  // Reads the state of context k at its current node, chooses its counter
  // and sets its mixer input; 1 when the context has been seen (its state
  // is not 0).
  template <uint32_t k>
  PX_FORCE_INLINE uint32_t read_slot() {
    const uint32_t st = *sp[k];
    s.slot_states[k] = st;
    cv[k] = maps[256 * k + st];
    const int32_t x = stretched(cv[k]);
    in.set<kSlotInput[k]>(x);
    if constexpr (k == CmModel::kOrder1) order1_input = x;
    return st != 0 ? 1u : 0u;
  }

  // The inputs of the contexts active in this byte; returns the number of
  // known contexts, counted along the chain order 2, order 3, order 4,
  // window 6, window 10, window 24 while each is known (without branches:
  // the states change with every bit). The inputs of the contexts
  // switched off stay 0 (`predict` starts every bit from zero inputs).
  PX_FORCE_INLINE uint32_t read_contexts() {
    read_slot<CmModel::kOrder1>();
    const uint32_t s1 = read_slot<CmModel::kOrder2>();
    uint32_t chain = s1 & read_slot<CmModel::kOrder3>();
    uint32_t known = s1 + chain;
    if constexpr (kOrder4) {
      chain &= read_slot<CmModel::kOrder4>();
      known += chain;
      if constexpr (kWindow6) {
        chain &= read_slot<CmModel::kWindow6>();
        known += chain;
      }
    }
    s.slot_states[CmModel::kWindow10] = s.slot_states[CmModel::kWord] = 0;
    if (word_on) read_slot<CmModel::kWord>();
    if constexpr (kWindow10) {
      chain &= read_slot<CmModel::kWindow10>();
      known += chain;
      if constexpr (kWindow24) {
        chain &= read_slot<CmModel::kWindow24>();
        known += chain;
      }
    }
    return known;
  }

  // Without window 10, the inputs of the direct contexts: the bit history
  // (input 4, while switched on), the sparse context (input 7, off while the
  // known chain is long, a match is expected or order 1 does better) and the
  // top bits (input 6, off late in the byte or with many known contexts).
  PX_FORCE_INLINE void read_direct_inputs(uint32_t known, uint32_t len) {
    if (bit_history_on) {
      s.bit_history_cursor = s.bit_history;
      s.bit_history_value = bit_history_table[s.bit_history];
      in.set<4>(bit_history_input(s.bit_history_value));
    }
    const bool off = sparse_input_off(known, len, s.order1_error_average, s.sparse_error_average);
    s.sparse_state = sparse_table[s.sparse_cursor];
    sparse_value = sparse_counters[s.sparse_state];
    const int32_t sparse = counter_input(sparse_value);
    s.sparse_input8 = sparse >> 4;
    in.set<7>(off ? 0 : sparse);
    const bool top_off = top_bits_input_off(s.bit_count, known);
    s.top_bits_cursor = top_off ? CmModel::kTopBitsOff : (s.partial_byte ^ s.top_bits_history);
    s.top_bits_state = top_bits_table[s.top_bits_cursor];
    top_value = top_counters[s.top_bits_state];
    if (!top_off) in.set<6>(stretched(top_value));
  }

  // The mixer: the weight set chosen by the expected length, the known
  // contexts and the word term, and its 12-bit probability.
  PX_FORCE_INLINE uint32_t mix(uint32_t len, uint32_t known) {
    int16_t* const weights = weight_sets + weight_set_of(len, known, s.word_term) * kMixerStride;
    s.current_weights = weights;
    return mixer_probability(mixer_dot_fast(weights, in));
  }

  // Refinement of the mixer's probability pm: the refinement table learns
  // the coded bit in the entry chosen last and refines pm in its row, then
  // the final mixer learns the bit and mixes the refined probability into
  // the probability of the next bit.
  PX_FORCE_INLINE void refine(uint32_t bit, uint32_t pm, uint32_t known) {
    apm_train(apm, s.apm_cursor, s.apm_value, bit, apm_limits[known]);
    const uint32_t pa = apm_lookup(apm, pm, s.refinement_context, s.apm_cursor, s.apm_value);
    const uint32_t p1 = refined_probability(pm, pa);
    const uint32_t cell = final_cell_of(s.final_cell_base, s.bit_count, s.error_history, bit);
    s.probability = final_mix(final_mixer, s.final_cursor, s.final_inputs[0], s.final_inputs[1],
                              s.final_output, cell, p1, bit);
  }

  // The refinement rows and the final cell of the next bit are fixed once
  // the bit is learnt, long before the mixer's probability picks the entries
  // in them: their lines are requested here, for both halves of the rows
  // (more than three known contexts or not), so that the end of the bit's
  // chain of loads finds them in the first-level cache. The rows stay inside
  // the table: `predict` runs only inside a byte, where the partial byte is
  // at most 255 (the byte end starts the next one before it can reach 256),
  // so `row` is at most 2047 and `high` at most row 4095 of 4096.
  PX_FORCE_INLINE void request_refinement_lines(uint32_t bit) const {
    const uint32_t row = refinement_row(s.error_history, s.partial_byte, 0);
    const uint32_t* const low = apm + CmModel::kApmColumns * row;
    const uint32_t* const high = low + CmModel::kApmColumns * 2048;
    prefetch_line(low);
    prefetch_line(low + CmModel::kApmColumns - 1);
    prefetch_line(high);
    prefetch_line(high + CmModel::kApmColumns - 1);
    prefetch_line(final_mixer +
                  final_cell_of(s.final_cell_base, s.bit_count, s.error_history, bit));
  }

  // The probability of the next bit, after `bit` was coded and learnt.
  PX_FORCE_INLINE void predict(uint32_t bit) {
    request_refinement_lines(bit);
    in.clear();
    const uint32_t len = predict_match(bit, 8u - s.bit_count);
    const uint32_t known = read_contexts();
    if constexpr (!kWindow10) read_direct_inputs(known, len);
    s.last_expected_length = len;
    s.known_context_count = known;
    s.refinement_context = refinement_row(s.error_history, s.partial_byte, known);
    s.word_term = word_term_of(s.slot_states[CmModel::kWord], word_level);
    refine(bit, mix(len, known), known);
  }

  // ---- learning the bit just coded ----------------------------------------

  // The mixer's weights, the error and bit histories, and every active
  // context's counter and state.
  PX_FORCE_INLINE void learn(uint32_t bit) {
    const int32_t err = coding_error(bit, s.probability);
    mixer_train_fast(s.current_weights, in, err);
    const uint32_t a = magnitude(err);
    s.error_history = next_error_history(s.error_history, a);
    s.error_sum = next_error_sum(s.error_sum, a);
    s.bit_history = next_bit_history(s.bit_history, bit);
    const uint8_t* const next_state = next_state_by_bit[bit];
    // In the order of the reference step (two contexts may share a slot;
    // both then write the same next state, so the order is not essential).
    constexpr uint32_t kLearnOrder[8] = {0, 1, 2, 3, 4, 7, 5, 6};
#if PX_CM_LOOP_AVX2
    // The eight counters trained at once (the lanes of the contexts
    // switched off are trained too, and dropped), then stored one by one.
    alignas(32) uint32_t trained[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(trained), train_counters(bit));
    PX_CM_UNROLL
    for (uint32_t i = 0; i < 8; ++i) {
      const uint32_t k = kLearnOrder[i];
      if (!active(k)) continue;
      maps[256 * k + s.slot_states[k]] = trained[k];
      *sp[k] = next_state[s.slot_states[k]];
    }
#else
    PX_CM_UNROLL
    for (uint32_t i = 0; i < 8; ++i) {
      const uint32_t k = kLearnOrder[i];
      if (!active(k)) continue;
      maps[256 * k + s.slot_states[k]] = train_counter(cv[k], bit, kSlotLimit[k]);
      *sp[k] = next_state[s.slot_states[k]];
    }
#endif
    if constexpr (!kWindow10) learn_direct_inputs(bit, next_state);
  }

#if PX_CM_LOOP_AVX2
  PX_FORCE_INLINE __m256i train_counters(uint32_t bit) const {
    return train_slot_counters(_mm256_load_si256(reinterpret_cast<const __m256i*>(cv)), bit);
  }
#endif

  // Without window 10: the error sums of the order-1 and sparse inputs, and
  // the direct contexts' states and counters.
  PX_FORCE_INLINE void learn_direct_inputs(uint32_t bit, const uint8_t* next_state) {
    s.order1_error_sum = next_input_error_sum(s.order1_error_sum, bit, order1_input >> 4);
    s.sparse_error_sum = next_input_error_sum(s.sparse_error_sum, bit, s.sparse_input8);
    sparse_table[s.sparse_cursor] = next_state[s.sparse_state];
    sparse_counters[s.sparse_state] = train_counter(sparse_value, bit, 255);
    top_bits_table[s.top_bits_cursor] = next_state[s.top_bits_state];
    top_counters[s.top_bits_state] = train_counter(top_value, bit, 255);
    if (bit_history_on)
      bit_history_table[s.bit_history_cursor] = update_counter8(s.bit_history_value, bit, 16, 5);
  }

  // ---- moving on ------------------------------------------------------------

  // After a bit inside a byte: the contexts move to the node of the next
  // bit, one level down the nibble's node tree, or after the fourth bit to
  // the second nibble's slots (the shared nibble step).
  PX_FORCE_INLINE void next_node(uint32_t bit) {
    ++s.bit_count;
    if (s.bit_count == 4) {
      store_positions();
      cm_steps::nibble_step(m, s);
      load_positions();
      return;
    }
    const uint32_t step = node_step(bit, s.bit_count);
    if constexpr (!kWindow10) s.sparse_cursor += step;
    sp[CmModel::kOrder1] += step;
    sp[CmModel::kOrder2] += step;
    PX_CM_UNROLL
    for (uint32_t k = CmModel::kOrder3; k <= CmModel::kWord; ++k)
      if (active(k)) sp[k] += 4 * step;
    // Two bits before the nibble step and the byte end, the lines they will
    // read are requested for each value of the bits still to come (one bit,
    // about the time of one load from memory in a long history, left too
    // little time).
    if (s.bit_count == 2)
      request_second_nibble();
    else if (s.bit_count == 6)
      cm_steps::request_byte_end_lines<2>(m, s, S);
  }

  // The second-nibble bucket of hashed context k for the check byte `key`
  // (see cm_steps::nibble_step); the last bit of the first nibble does not
  // change it (second_nibble_bucket uses the byte's key | 1).
  PX_FORCE_INLINE void request_second_nibble_bucket(uint32_t k, uint32_t key) {
    uint8_t* const table = m.hash_table;
    const uint32_t pos = static_cast<uint32_t>(sp[k] - table);
    // Two bits before the nibble step: the buckets for either value of the
    // third bit (the fourth does not choose them).
    const uint32_t p = 4 * s.partial_byte;
    prefetch_line(table + cm_steps::second_nibble_bucket(pos, (key ^ p) & 0xFFu));
    prefetch_line(table + cm_steps::second_nibble_bucket(pos, (key ^ (p + 2)) & 0xFFu));
  }

  // After the second bit: the buckets of the hashed contexts' second-nibble
  // slots.
  PX_FORCE_INLINE void request_second_nibble() {
    using K = CmModel;
    request_second_nibble_bucket(K::kOrder3, s.order3_key);
    if constexpr (kOrder4) request_second_nibble_bucket(K::kOrder4, s.order4_key);
    if constexpr (kWindow6) request_second_nibble_bucket(K::kWindow6, s.window6_key);
    if (word_on && s.word_value > K::kLargestShortWord)
      request_second_nibble_bucket(K::kWord, s.word_value);
    if constexpr (kWindow10) request_second_nibble_bucket(K::kWindow10, s.window10_key);
    if constexpr (kWindow24) request_second_nibble_bucket(K::kWindow24, s.window24_key);
  }

  // After the eighth bit: the shared byte end on the local state (the match
  // model's byte, the next selection, the contexts of the next byte); only
  // what is derived from the state is derived again after it.
  PX_FORCE_INLINE void end_byte() {
    cm_steps::byte_end(m, s);
    load_selection();
    load_positions();
    load_match_byte();
  }

  // ---- write back -----------------------------------------------------------
  PX_FORCE_INLINE void store() {
    store_positions();
    static_cast<CmBitState&>(m) = s;
    in.store(m.mixer_inputs);
    PX_CM_UNROLL
    for (uint32_t k = 0; k < 8; ++k) {
      if (active(k)) {
        m.counter_maps[k].chosen = maps + 256 * k + s.slot_states[k];
        m.counter_maps[k].value = cv[k];
      }
    }
    if constexpr (!kWindow10) {
      m.sparse_counters.chosen = sparse_counters + s.sparse_state;
      m.sparse_counters.value = sparse_value;
      m.top_bits_counters.chosen = top_counters + s.top_bits_state;
      m.top_bits_counters.value = top_value;
    }
    CounterMap& map4 = mm.hashed[MatchModel::kHash4].map;
    CounterMap& map8 = mm.hashed[MatchModel::kHash8].map;
    map4.chosen = c4_counters + c4_chosen;
    map8.chosen = c8_counters + c8_chosen;
    map4.value = c4_counters[c4_chosen];
    map8.value = c8_counters[c8_chosen];
    mm.candidate2_cursor = c2_cursor;
    mm.record_cursor = record_cursor;
  }

  // ---- the loop -------------------------------------------------------------
  // Codes bytes data[pos], data[pos+1], ... while the selection stays on
  // this copy and the block lasts, and returns the index of the first byte
  // not coded. y is the bit coded last (the low bit of the byte before
  // data[pos]).
  PX_FORCE_INLINE uint32_t run(uint8_t* data, uint32_t pos, uint32_t n, uint32_t mode, uint32_t y) {
    if (mode == kPredictOnly) {
      predict(y);
      store();
      return pos;
    }
    for (;;) {
      if (mode != kCodeOnly) predict(y);
      const uint32_t c = Coder::is_decoder ? 0u : data[pos];
      for (uint32_t j = 0; j < 8; ++j) {
        const uint32_t bit = coder.code_bit_wide(s.probability, (c >> (7 - j)) & 1u);
        learn(bit);
        s.partial_byte = 2 * s.partial_byte + bit;
        if (j == 7) break;
        next_node(bit);
        predict(bit);
      }
      const uint32_t b = s.partial_byte - 256;
      end_byte();
      if constexpr (Coder::is_decoder) data[pos] = static_cast<uint8_t>(b);
      ++pos;
      y = b & 1u;
      mode = kPredictAndCode;
      // On while the block lasts and the new selection runs this same copy.
      if (pos == n || normalize_selection(s.selection_flags) != S) break;
    }
    store();
    return pos;
  }
};

// One call of the byte loop of selection S (the entry of the table below).
template <class Coder, uint32_t S>
uint32_t code_bytes(CmModel& m, Coder& coder, uint8_t* data, uint32_t pos, uint32_t n,
                    uint32_t mode, uint32_t y) {
  if constexpr (Coder::is_decoder) {
    // The decoder's registers in a local copy, out of reach of the model's
    // stores. The loop holds it by reference: inside the loop object the
    // compiler would try to keep it in registers too, which are all taken,
    // and spill other values instead (about 4 % more instructions per bit).
    Coder local = coder;
    const uint32_t next = ByteLoop<Coder, S>(m, local).run(data, pos, n, mode, y);
    coder = local;
    return next;
  } else {
    return ByteLoop<Coder, S>(m, coder).run(data, pos, n, mode, y);
  }
}

}  // namespace PX_CM_LOOP_NAMESPACE

}  // namespace px
