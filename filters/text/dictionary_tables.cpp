// The program's dictionary: there is none (see dictionary_tables.h). Should
// the word lists ever become available, they go here as one constant
// `DictionaryTables` and `current` points at it.
#include "filters/text/dictionary_tables.h"

namespace px {

namespace {
const DictionaryTables* current = nullptr;
}  // namespace

const DictionaryTables* installed_dictionary() { return current; }

void install_dictionary(const DictionaryTables* tables) { current = tables; }

}  // namespace px
