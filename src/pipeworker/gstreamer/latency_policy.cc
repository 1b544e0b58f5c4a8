/*
 * Computes the next jitter-buffer latency from the current state and one poll window, and formats
 * the log line for a change. NextLatency uses JitterCoverMs as a lower bound for both raises and
 * step downs. It returns a new state that the caller passes back into the next call.
 * DescribeLatencyChange takes the state from before that call together with its result and window.
 */
#include "pipeworker/gstreamer/latency_policy.h"

#include <fmt/format.h>

#include <algorithm>

namespace vf::gstreamer {

uint32_t JitterCoverMs(uint32_t jitterMs) {
  // Saturates instead of wrapping: a wild jitter reading means the cap.
  const uint64_t cover = uint64_t{kJitterCoverFactor} * jitterMs + kLatencyMarginMs;
  // The sum is done in 64 bits. A jitter of 4,000,000,000 gives 16,000,000,015 before the cap,
  // which 32 bits would wrap. A jitter of 47 ms gives 203, which is capped to 200.
  return static_cast<uint32_t>(std::min<uint64_t>(cover, kLatencyCapMs));
}

LatencyStep NextLatency(uint32_t floorMs, const LatencyState& state, const LatencyWindow& window) {
  LatencyStep step{state, LatencyChange::kNone};
  LatencyState& next = step.next;
  // std::clamp needs floorMs to be no greater than kLatencyCapMs. A state below the floor, such as
  // a fresh one with latency 0, starts from the floor.
  const uint32_t current = std::clamp(state.latencyMs, floorMs, kLatencyCapMs);
  next.latencyMs = current;
  next.sinceChangeMs = state.sinceChangeMs + window.ms;
  const uint32_t cover = JitterCoverMs(window.jitterMs);

  if (window.late > 0) {
    next.calmMs = 0;
    // Late packets of a window that began within the settle time of the last
    // change were given up on under the previous latency.
    if (state.sinceChangeMs < kRaiseSettleMs || current >= kLatencyCapMs) return step;
    // From 55 ms with jitter 10, the cover is 55 and the step is 55 + max(10, 27) = 82, so the
    // result is 82.
    const uint32_t raised = std::max({cover, current + std::max(kMinRaiseMs, current / 2)});
    next.latencyMs = std::min(raised, kLatencyCapMs);
    next.sinceChangeMs = 0;
    if (state.lastWasStepDown) {
      // Only a raise that follows a step down doubles the calm needed: 10 s, then 20 s, then 40 s,
      // up to 160 s.
      next.calmNeededMs = std::min(state.calmNeededMs * 2, kMaxCalmMs);
    }
    next.lastWasStepDown = false;
    step.change = LatencyChange::kRaised;
    return step;
  }

  next.calmMs = state.calmMs + window.ms;
  // calmMs keeps counting across step downs, so it is the sinceChangeMs check that spaces
  // successive steps a full calm period apart.
  if (current <= floorMs || next.calmMs < state.calmNeededMs ||
      next.sinceChangeMs < state.calmNeededMs) {
    return step;
  }
  const uint32_t down =
      current - std::min(current - floorMs, std::max(kMinStepDownMs, (current - floorMs) / 2));
  const uint32_t lowered = std::max({floorMs, cover, down});
  // A jitter cover at or above the current latency blocks the step. With jitter 8 the cover is 47,
  // so a latency of 47 stays.
  if (lowered >= current) return step;
  next.latencyMs = lowered;
  next.sinceChangeMs = 0;
  next.lastWasStepDown = true;
  // Back at the floor, the next excursion starts from the shortest calm.
  if (lowered == floorMs) next.calmNeededMs = kCalmMs;
  step.change = LatencyChange::kLowered;
  return step;
}

std::string DescribeLatencyChange(const LatencyState& before, const LatencyStep& step,
                                  const LatencyWindow& window) {
  if (step.change == LatencyChange::kRaised) {
    return fmt::format(
        "jitter buffer latency raised from {} ms to {} ms: {} packets came too late, jitter {} ms",
        before.latencyMs, step.next.latencyMs, window.late, window.jitterMs);
  }
  if (step.change == LatencyChange::kLowered) {
    return fmt::format(
        "jitter buffer latency lowered from {} ms to {} ms: no late packet for {} s, jitter {} ms",
        before.latencyMs, step.next.latencyMs, (before.calmMs + window.ms) / 1000, window.jitterMs);
  }
  return {};
}

}  // namespace vf::gstreamer
