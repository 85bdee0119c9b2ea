// Placeholder until the text transform chain is built.
#include "filters/text/text_filter_chain.h"

namespace px {

Status run_text_chain(const TextChainSettings&, WorkPair&) { return Status::unsupported; }

}  // namespace px
