#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "absl/status/status.h"

namespace vf::trotller {

// Unix wall-clock milliseconds; injectable so tests control time.
using Clock = std::function<int64_t()>;
int64_t NowUnixMs();

// Runs `action` when more than `intervalMs` passed since `stamp` (strictly),
// storing the current time into `stamp` first; otherwise refuses with
// "very often rtp requests" without running it. The load and the store are
// two separate atomic steps: two requests at the same moment may both pass.
absl::Status RunWithTimeRegulate(std::atomic<int64_t>& stamp, int64_t intervalMs,
                                 const std::function<absl::Status()>& action,
                                 const Clock& clock = NowUnixMs);

}  // namespace vf::trotller
