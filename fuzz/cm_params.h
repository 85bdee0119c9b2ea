// Model parameters the CM payload target picks from its first three input
// bytes; shared with the seed writer so that seeds encode with the very
// model the target builds.
//
// hash_bits and match_bits reach 35 and 33 in a method record and the model
// takes them modulo 32, so 32..35 give hashed-context tables of 1 to 8 bytes
// (plus the spare bytes past the mask) and 32, 33 match tables of 1 and 2
// entries: the smallest tables any archive can ask for. History sizes of 0
// and 1 cannot build a model; 2, 3 and 17 make the circular history wrap
// constantly.
#pragma once

#include <cstdint>

namespace px::fuzz {

inline constexpr uint32_t cm_hash_bits[8] = {20, 21, 20, 21, 32, 33, 34, 35};
inline constexpr uint32_t cm_match_bits[8] = {18, 19, 20, 18, 19, 20, 32, 33};
inline constexpr uint32_t cm_history_sizes[8] = {0, 1, 2, 3, 17, 4096, 65536, 1u << 20};

}  // namespace px::fuzz
