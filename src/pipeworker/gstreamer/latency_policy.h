#pragma once

#include <cstdint>
#include <string>

namespace vf::gstreamer {

// The adaptive jitter-buffer latency: how the runner moves the latency of its
// input's jitter buffer between the text's own latency (the floor) and
// kLatencyCapMs, from what the buffer reports at each poll.
//
// When packets come too late (the buffer gave up on them and moved on, so
// waiting longer would have saved them), the latency is raised at once to
// cover the observed jitter plus a margin, and at least by half. Packets that
// never come (loss) do not raise it: waiting longer saves none of them. After
// a calm period without late packets it steps back down, never below the
// text's latency nor below what the observed jitter needs. A step down that
// brings late packets back doubles the calm period needed for the next one.
//
// A pure function of its inputs: the runner calls NextLatency at each poll
// with what the poll saw, and tests call it with tables.

// The highest latency the runner sets; a text whose own latency is at or
// above it is left alone.
inline constexpr uint32_t kLatencyCapMs = 200;
// How often the runner reads its jitter buffer's statistics.
inline constexpr int64_t kLatencyPollMs = 250;
// The latency covers this many times the buffer's average inter-arrival
// jitter (a mean deviation: uniform delays spread over about three times it;
// the fourth covers the estimate's lag and the buffer's own timing)...
inline constexpr uint32_t kJitterCoverFactor = 4;
// ...plus this margin, for scheduling delays on a busy machine.
inline constexpr uint32_t kLatencyMarginMs = 15;
// A raise adds at least this much, so repeated raises reach the cap quickly
// even when the jitter estimate lags.
inline constexpr uint32_t kMinRaiseMs = 10;
// Late packets counted within this time after a change were given up on
// under the previous latency (whose timers run at most kLatencyCapMs): they
// do not raise again.
inline constexpr int64_t kRaiseSettleMs = kLatencyCapMs;
// No late packet for this long (and no change) before a step down...
inline constexpr int64_t kCalmMs = 10'000;
// ...doubled after each step down that brought late packets back, up to this.
inline constexpr int64_t kMaxCalmMs = 160'000;
// A step down removes half of the latency above the floor, at least this.
inline constexpr uint32_t kMinStepDownMs = 10;

// What one poll of the jitter buffer saw.
struct LatencyWindow {
  uint64_t late = 0;      // packets that came too late during the window
  uint32_t jitterMs = 0;  // the buffer's average jitter at the window's end
  int64_t ms = 0;         // the window's length
};

// Where the adaptation stands.
struct LatencyState {
  uint32_t latencyMs = 0;                  // in force now
  int64_t sinceChangeMs = kRaiseSettleMs;  // since the last change (or start)
  int64_t calmMs = 0;                      // since the last late packet (or start)
  int64_t calmNeededMs = kCalmMs;          // calm needed before the next step down
  bool lastWasStepDown = false;            // the last change lowered the latency
};

enum class LatencyChange { kNone, kRaised, kLowered };

struct LatencyStep {
  LatencyState next;
  LatencyChange change = LatencyChange::kNone;
};

// The latency the observed jitter needs: kJitterCoverFactor times the jitter
// plus kLatencyMarginMs.
uint32_t JitterCoverMs(uint32_t jitterMs);

// The state after `window`, for a text whose own latency is `floorMs`
// (below kLatencyCapMs). The latency never leaves [floorMs, kLatencyCapMs].
LatencyStep NextLatency(uint32_t floorMs, const LatencyState& state, const LatencyWindow& window);

// The one log line of a change: old and new latency and why.
std::string DescribeLatencyChange(const LatencyState& before, const LatencyStep& step,
                                  const LatencyWindow& window);

}  // namespace vf::gstreamer
