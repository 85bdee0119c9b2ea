#include "codecs/cm/cm_tables.h"

namespace px {

namespace {

constexpr CmTables kBuilt = build_cm_tables(build_logistic_tables());

// Every selection the table yields has one of the structural combinations
// the fast path compiles a byte loop for.
constexpr bool selections_are_listed() {
  for (uint8_t flags : kBuilt.select_flags) {
    bool listed = false;
    for (uint8_t s : kStructuralSelections) listed = listed || (flags & kStructuralFlags) == s;
    // Clearing the word flag, as the word step does, keeps a selection listed.
    if (!listed || !has_byte_loop(flags) || !has_byte_loop(flags & ~uint32_t{kSelWord}))
      return false;
  }
  return has_byte_loop(0);  // the selection of a fresh model
}
static_assert(selections_are_listed());

}  // namespace

constinit const CmTables cm_tables = kBuilt;

}  // namespace px
