#pragma once

#include <chrono>
#include <optional>

namespace vf::transcoder {

// Paces the pings an output forwards to its worker: at most one per gap.
// A liveness event inside the gap after the last ping is held back and sent
// when the gap ends, so the worker always hears a ping that started after
// the latest event, at most one gap later; events that come while one is
// held back ride on it. The caller passes the time of each step, so the
// pacing needs no clock of its own. Used by one thread (the control loop).
class PingPacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PingPacer(Clock::duration gap) : gap_(gap) {}

  // A liveness event at `now`: true when a ping is to go now; otherwise one
  // is held back until Due().
  bool OnEvent(Clock::time_point now);

  // When the held-back ping is due, if one is.
  std::optional<Clock::time_point> Due() const { return due_; }

  // True when a held-back ping is due at `now`; it then counts as sent.
  bool TakeDue(Clock::time_point now);

 private:
  const Clock::duration gap_;
  std::optional<Clock::time_point> last_;  // the last ping sent
  std::optional<Clock::time_point> due_;   // the held-back ping
};

}  // namespace vf::transcoder
