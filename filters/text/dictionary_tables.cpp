// The program's dictionary: there is none (see dictionary_tables.h). Should
// the word lists ever become available, they go here as one constant
// `DictionaryTables` and `program_dictionary` returns it.
#include "filters/text/dictionary_tables.h"

namespace px {

const DictionaryTables* program_dictionary() { return nullptr; }

}  // namespace px
