// Placeholders until the post-decode filters are built: each reports
// `unsupported`.
#include "filters/delta_filter.h"
#include "filters/word_runs.h"
#include "filters/x86_filter.h"

namespace px {

Status run_word_runs(ByteView, ByteView, StageOutput&) { return Status::unsupported; }

Status run_delta_filter(ByteView, ByteView, StageOutput&) { return Status::unsupported; }

Status run_x86_filter(ByteView, ByteView, StageOutput&) { return Status::unsupported; }

}  // namespace px
