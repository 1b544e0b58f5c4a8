/*
 * Runs an action only when the clock is more than the interval past the shared stamp, which is
 * advanced first; otherwise it returns a rate error.
 */
#include "vidforge/trotller/trotller.h"

#include <time.h>

#include "tools/errors/errors.h"

namespace vf::trotller {

int64_t NowUnixMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

absl::Status RunWithTimeRegulate(std::atomic<int64_t>& stamp, int64_t intervalMs,
                                 const std::function<absl::Status()>& action, const Clock& clock) {
  int64_t now = clock();
  // A clock that stepped back gives a negative gap, so the call is refused.
  if (now - stamp.load() > intervalMs) {
    stamp.store(clock());
    return action();
  }
  return errors::VeryOftenRtpRequests();
}

}  // namespace vf::trotller
