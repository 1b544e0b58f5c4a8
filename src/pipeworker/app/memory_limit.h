#pragma once

#include <cstdint>

#include "absl/status/status.h"

namespace vf::pipeworker_app {

// Caps the worker's data (heap, anonymous mappings and thread stacks:
// RLIMIT_DATA) at `bytes` and arms the allocation guard: from then on an
// allocation of less than the limit that fails ends the process at once
// with workerproto::kExitOutOfMemory, after one line on standard output that
// names the request and the limit. Without the guard a failed allocation
// would surface as anything from a decoder error to a crash, and the
// service could not tell the output why its worker ended. A request of the
// limit or more is only refused: the caller sees its failure (a header that
// claims an absurd size is the decoder's to reject).
//
// Call once, from the entry point, before any media code runs. Builds with
// a sanitizer keep no limit (their shadow memory alone exceeds any sensible
// one, and they replace the allocator) and say so in the returned error.
absl::Status ApplyMemoryLimit(int64_t bytes);

// Asks the kernel to pick this process first when the machine runs out of
// memory (oom_score_adj 1000), so that a worker goes before the service.
absl::Status PreferForOomKill();

}  // namespace vf::pipeworker_app
