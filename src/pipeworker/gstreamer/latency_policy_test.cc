/*
 * Table tests of the latency policy. Each replays a sequence of poll windows through NextLatency,
 * starting from a state at the floor, and compares the latency after each window. The helpers
 * build windows of the runner's poll length, and operator+ splices sequences so a raise can be
 * followed by a chosen span of calm. The expected numbers follow from JitterCoverMs, the half-step
 * raise and step down, the settle time after each change and the doubling calm period.
 */
#include "pipeworker/gstreamer/latency_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vf::gstreamer {
namespace {

// The default calm jitter of 1 ms covers to 19 ms, just under this floor, so quiet polls never
// hold the latency above it.
constexpr uint32_t kFloor = 20;  // the realtime texts' latency

// A quiet poll and a poll with late packets, both of the runner's period.
LatencyWindow calm(uint32_t jitterMs = 1) { return {0, jitterMs, kLatencyPollMs}; }
LatencyWindow late(uint64_t n, uint32_t jitterMs) { return {n, jitterMs, kLatencyPollMs}; }

// Runs `windows` from the floor and returns the latency after each one.
std::vector<uint32_t> run(const std::vector<LatencyWindow>& windows, uint32_t floor = kFloor) {
  // A default state has sinceChangeMs at the settle time, so the first late window may raise at
  // once.
  LatencyState state;
  state.latencyMs = floor;
  std::vector<uint32_t> out;
  for (const auto& w : windows) {
    state = NextLatency(floor, state, w).next;
    out.push_back(state.latencyMs);
  }
  return out;
}

// Quiet polls for `ms`.
std::vector<LatencyWindow> calmFor(int64_t ms, uint32_t jitterMs = 1) {
  // Uses integer division: kCalmMs - kLatencyPollMs gives 39 polls, which is 9,750 ms of calm.
  return std::vector<LatencyWindow>(static_cast<size_t>(ms / kLatencyPollMs), calm(jitterMs));
}

// Takes the left side by value, so it can append to it and return it without touching the caller's
// vector.
std::vector<LatencyWindow> operator+(std::vector<LatencyWindow> a,
                                     const std::vector<LatencyWindow>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(JitterCover, IsFourTimesTheJitterPlusTheMarginUpToTheCap) {
  struct Case {
    uint32_t jitterMs;
    uint32_t coverMs;
  };
  // 47 ms is the first jitter whose cover, 203, is cut to the cap. The last case checks that the
  // sum does not wrap.
  for (const auto& c : std::vector<Case>{
           {0, 15}, {3, 27}, {10, 55}, {30, 135}, {46, 199}, {47, 200}, {4'000'000'000u, 200}}) {
    EXPECT_EQ(JitterCoverMs(c.jitterMs), c.coverMs) << "jitter " << c.jitterMs;
  }
}

TEST(NextLatency, FollowsLatePacketsAndCalm) {
  struct Case {
    const char* name;
    std::vector<LatencyWindow> windows;
    std::vector<uint32_t> latencies;  // after each window
  };
  // In the window-after-a-change case, the second late window comes 0 ms after the raise, within
  // the settle time, so it holds 55. The third comes 250 ms later and raises to 55 + 27 = 82. In
  // the climb, each calm poll puts 250 ms between a raise and the next late window: 82 + 41 = 123,
  // then 123 + 61 = 184, then 184 + 92 capped to 200.
  const std::vector<Case> cases = {
      {"a clean input stays at the floor", {calm(), calm(0), calm(2)}, {20, 20, 20}},
      {"loss alone does not raise: waiting saves no lost packet",
       {{0, 1, kLatencyPollMs}, {0, 2, kLatencyPollMs}},
       {20, 20}},
      {"late packets raise to cover the jitter", {late(5, 10)}, {55}},
      {"a raise adds at least half when the jitter is small", {late(5, 1)}, {30}},
      {"a large jitter raises straight to its cover", {late(1, 30)}, {135}},
      {"never above the cap", {late(1, 90)}, {200}},
      {"the window right after a change does not raise again",
       {late(5, 10), late(3, 10), late(2, 10)},
       {55, 55, 82}},
      {"repeated lateness climbs to the cap and stays",
       {late(1, 10), calm(), late(1, 10), calm(), late(1, 10), calm(), late(1, 10), calm(),
        late(1, 10), calm(), late(1, 10)},
       {55, 55, 82, 82, 123, 123, 184, 184, 200, 200, 200}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.windows), c.latencies) << c.name;
  }
}

TEST(NextLatency, StepsDownAfterCalmNeverBelowTheFloorOrTheJitter) {
  // Raised to 82, then calm: one step per calm period, halving the excess.
  const auto up = std::vector<LatencyWindow>{late(1, 10), calm(), late(1, 10)};
  // 39 calm polls leave calmMs at 9,750, short of kCalmMs, so nothing moves. The 40th poll reaches
  // 10,000 and lowers 82 by half its 62 ms excess, to 51.
  auto after = run(up + calmFor(kCalmMs - kLatencyPollMs));
  EXPECT_EQ(after.back(), 82u) << "stepped down before the calm period ended";
  after = run(up + calmFor(kCalmMs));
  EXPECT_EQ(after.back(), 51u);
  // Each further calm period removes half the excess again. 51 goes to 36, then 36 goes to 26 by
  // the 10 ms minimum, then the last 6 ms takes it to the floor.
  after = run(up + calmFor(2 * kCalmMs));
  EXPECT_EQ(after.back(), 36u);
  after = run(up + calmFor(3 * kCalmMs));
  EXPECT_EQ(after.back(), 26u);
  after = run(up + calmFor(4 * kCalmMs));
  EXPECT_EQ(after.back(), 20u);
  after = run(up + calmFor(10 * kCalmMs));
  EXPECT_EQ(after.back(), 20u) << "below the floor";

  // A jitter still there holds the latency at its cover (8 ms: 47 ms).
  after = run(up + calmFor(10 * kCalmMs, 8));
  // From 82 the steps go to 51, then to 47, because the cover blocks 36. From 47 the next step
  // would be 34, under the cover, so it stays.
  EXPECT_EQ(after.back(), 47u);

  // A text with a higher floor steps down to it, not to the realtime one.
  after = run(std::vector<LatencyWindow>{late(1, 30)} + calmFor(10 * kCalmMs), 150);
  EXPECT_EQ(after.front(), 200u);
  EXPECT_EQ(after.back(), 150u);
}

TEST(NextLatency, AStepDownThatBringsLatenessBackWaitsLongerNextTime) {
  LatencyState s;
  s.latencyMs = kFloor;
  // Keeps one state across calls, so the test can read calmNeededMs between sequences.
  auto feed = [&](const std::vector<LatencyWindow>& ws) {
    for (const auto& w : ws) s = NextLatency(kFloor, s, w).next;
  };
  feed({late(1, 10), calm(), late(1, 10)});  // 82
  feed(calmFor(kCalmMs));                    // 51
  ASSERT_EQ(s.latencyMs, 51u);
  // The calm poll puts 250 ms between the step down and the late window, past the settle time. The
  // window then raises 51 + 25 = 76 and, since it follows a step down, doubles calmNeededMs.
  feed({calm(), late(2, 10)});  // too low: back up
  ASSERT_EQ(s.latencyMs, 76u);
  EXPECT_EQ(s.calmNeededMs, 2 * kCalmMs);
  feed(calmFor(kCalmMs));
  EXPECT_EQ(s.latencyMs, 76u) << "stepped down after the short calm period again";
  feed(calmFor(kCalmMs));
  EXPECT_EQ(s.latencyMs, 48u);
  // The period stops doubling at its bound.
  for (int i = 0; i < 10; ++i) {
    // The calm poll again clears the settle time before each late window. calmFor reads
    // calmNeededMs after the raise has doubled it, so each round raises once and steps down once.
    feed({calm(), late(1, 10)});
    feed(calmFor(s.calmNeededMs));
  }
  EXPECT_EQ(s.calmNeededMs, kMaxCalmMs);
  // Back at the floor, the next excursion starts from the shortest period.
  feed(calmFor(20 * kMaxCalmMs));
  ASSERT_EQ(s.latencyMs, kFloor);
  EXPECT_EQ(s.calmNeededMs, kCalmMs);
}

TEST(NextLatency, LateArrivalsResetTheCalmPeriod) {
  // At the cap late packets cannot raise, but the calm period starts again
  // after them.
  const auto capped = std::vector<LatencyWindow>{late(1, 90)};
  const auto lateAgain = std::vector<LatencyWindow>{late(1, 1)};
  // The late window at the cap cannot raise, but it zeroes calmMs. sinceChangeMs keeps counting
  // and ends at 10,750, so only calmMs, at 5,250, holds the step down back.
  auto after =
      run(capped + calmFor(kCalmMs / 2) + lateAgain + calmFor(kCalmMs / 2 + kLatencyPollMs));
  EXPECT_EQ(after.back(), 200u) << "the late packets did not restart the calm period";
  after = run(capped + calmFor(kCalmMs / 2) + lateAgain + calmFor(kCalmMs));
  // A full period after the late window lowers 200 by half its 180 ms excess, to 110.
  EXPECT_EQ(after.back(), 110u);

  const auto up = std::vector<LatencyWindow>{late(1, 10), calm(), late(1, 10)};  // 82
  after = run(up + calmFor(kCalmMs - kLatencyPollMs) +
              std::vector<LatencyWindow>{{0, 1, kLatencyPollMs / 2}});
  // The half-length window adds only 125 ms: 9,750 + 125 = 9,875, still short of kCalmMs.
  EXPECT_EQ(after.back(), 82u) << "a short window counts only its own length";
}

TEST(DescribeLatencyChange, NamesOldAndNewLatencyAndWhy) {
  LatencyState s;
  s.latencyMs = kFloor;
  const auto w = late(7, 12);
  // From 20 ms with jitter 12, the cover of 63 beats 20 + 10.
  const auto step = NextLatency(kFloor, s, w);
  EXPECT_EQ(DescribeLatencyChange(s, step, w),
            "jitter buffer latency raised from 20 ms to 63 ms: 7 packets came too late, jitter "
            "12 ms");
  LatencyState high;
  high.latencyMs = 60;
  high.calmMs = kCalmMs - kLatencyPollMs;
  high.sinceChangeMs = kCalmMs;
  // calmMs reaches 10,000 and sinceChangeMs 10,250, both meeting the default need. 60 drops by
  // half its 40 ms excess to 40, which is above the cover of 23.
  const auto down = NextLatency(kFloor, high, calm(2));
  ASSERT_EQ(down.change, LatencyChange::kLowered);
  EXPECT_EQ(DescribeLatencyChange(high, down, calm(2)),
            "jitter buffer latency lowered from 60 ms to 40 ms: no late packet for 10 s, jitter "
            "2 ms");
  // No change gives an empty string.
  EXPECT_EQ(DescribeLatencyChange(s, NextLatency(kFloor, s, calm()), calm()), "");
}

}  // namespace
}  // namespace vf::gstreamer
