/*
 * Drives PingPacer through scripted timelines of events and due checks at a 100 ms gap, comparing
 * each answer. It then checks the time Due reports and that a zero gap sends every event.
 */
#include "vidforge/transcoder/ping_pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vf::transcoder {
namespace {

using namespace std::chrono_literals;
using Clock = PingPacer::Clock;

// One step of the control loop: an event, or a look at whether the
// held-back ping is due, at a time in milliseconds from the start.
struct Step {
  int atMs;
  bool event;  // false: TakeDue
  bool sends;  // what the pacer answers
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// In the fifth case the held-back ping goes at 130 ms rather than its due 100 ms. The next gap
// therefore counts from 130, so the event at 200 waits until 230.
TEST(PingPacer, SendsAtMostOnePingPerGapAndHoldsBackTheRest) {
  // Gap 100 ms throughout.
  const Case cases[] = {
      {"the first event goes at once", {{0, true, true}}},
      {"events a gap apart each go at once",
       {{0, true, true}, {100, true, true}, {250, true, true}}},
      {"an event inside the gap waits for its end",
       {{0, true, true}, {30, true, false}, {99, false, false}, {100, false, true}}},
      {"a burst inside the gap becomes one held-back ping",
       {{0, true, true},
        {10, true, false},
        {20, true, false},
        {90, true, false},
        {100, false, true},
        {150, false, false}}},
      {"the held-back ping starts the next gap",
       {{0, true, true},
        {50, true, false},
        {130, false, true},
        {200, true, false},
        {229, false, false},
        {230, false, true}}},
      {"nothing is due without an event", {{0, false, false}, {500, false, false}}},
  };
  // Each case gets a fresh pacer, so no state from an earlier case carries over.
  for (const auto& c : cases) {
    PingPacer pacer(100ms);
    const Clock::time_point t0{};
    for (const auto& s : c.steps) {
      const auto now = t0 + std::chrono::milliseconds(s.atMs);
      const bool sent = s.event ? pacer.OnEvent(now) : pacer.TakeDue(now);
      EXPECT_EQ(sent, s.sends) << c.name << " at " << s.atMs << " ms";
    }
  }
}

TEST(PingPacer, DueTellsWhenTheHeldBackPingGoes) {
  PingPacer pacer(100ms);
  const Clock::time_point t0{};
  EXPECT_FALSE(pacer.Due());
  ASSERT_TRUE(pacer.OnEvent(t0 + 5ms));
  EXPECT_FALSE(pacer.Due());
  ASSERT_FALSE(pacer.OnEvent(t0 + 40ms));
  ASSERT_TRUE(pacer.Due());
  // The event at 40 ms falls inside the gap after the ping at 5 ms, so the held-back ping is due
  // at 5 + 100 = 105 ms.
  EXPECT_EQ(*pacer.Due(), t0 + 105ms);
  ASSERT_TRUE(pacer.TakeDue(t0 + 105ms));
  EXPECT_FALSE(pacer.Due());
}

TEST(PingPacer, AZeroGapNeverHoldsBack) {
  PingPacer pacer(0ms);
  const Clock::time_point t0{};
  // With a zero gap, now minus the last ping is always at least the gap, so even three events at
  // one instant each go at once.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pacer.OnEvent(t0));
  EXPECT_FALSE(pacer.Due());
}

}  // namespace
}  // namespace vf::transcoder
