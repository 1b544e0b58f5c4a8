/*
 * Tests LineLimiter and KindLimiter against a clock the test sets by hand. A table of
 * single-threaded steps checks which calls pass and what count each passing call carries. A
 * threaded test checks that a burst lets one line through and loses no weight. A last test checks
 * that kinds past the bound share one limiter.
 */
#include "tools/logger/line_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vf::logger {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// A clock that moves only when the test moves it.
struct ManualClock {
  // Atomic because limiter calls read it from several threads in the concurrent test.
  std::atomic<int64_t> nowMs{0};
  LineLimiter::Clock Fn() {
    // The returned clock captures this ManualClock, so the clock must outlive any limiter built on
    // it.
    return [this] { return TimePoint(std::chrono::milliseconds(nowMs.load())); };
  }
};

TEST(LineLimiter, LetsOneLinePerIntervalThroughAndCountsTheRest) {
  struct Step {
    int64_t atMs;
    uint64_t weight;
    std::optional<uint64_t> want;  // nothing: held back
  };
  struct Case {
    std::string name;
    int64_t startMs;
    std::vector<Step> steps;
  };
  // With a 1 s interval, "weights add up" passes 17 at 0 ms and holds 17 + 3 = 20 until 1500 ms.
  // The weight 5 of the passing line is not part of the count it returns.
  const std::vector<Case> cases = {
      {"the first line passes with nothing held back", 0, {{0, 1, 0}}},
      {"a clock starting far below zero", -1'000'000'000, {{-1'000'000'000, 1, 0}}},
      {"a flood inside one interval is one line",
       0,
       {{0, 1, 0}, {1, 1, std::nullopt}, {500, 1, std::nullopt}, {999, 1, std::nullopt}}},
      {"the line after the interval carries what was held back",
       0,
       {{0, 1, 0}, {10, 1, std::nullopt}, {20, 1, std::nullopt}, {1000, 1, 2}}},
      {"weights add up",
       0,
       {{0, 17, 0}, {1, 17, std::nullopt}, {2, 3, std::nullopt}, {1500, 5, 20}}},
      {"the count starts again after each line",
       0,
       {{0, 1, 0},
        {1, 1, std::nullopt},
        {1000, 1, 1},
        {1001, 1, std::nullopt},
        {1002, 1, std::nullopt},
        {2000, 1, 2},
        {5000, 1, 0}}},
      {"the interval runs from the last line written, not from the last attempt",
       0,
       {{0, 1, 0}, {999, 1, std::nullopt}, {1000, 1, 1}, {1999, 1, std::nullopt}, {2000, 1, 1}}},
      {"a quiet spell lets the next line through at once",
       0,
       {{0, 1, 0}, {60'000, 1, 0}, {60'001, 1, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    clock.nowMs = c.startMs;
    LineLimiter limiter(1s, clock.Fn());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      // The time is set before each call, so each step sees exactly its own instant.
      clock.nowMs = c.steps[i].atMs;
      EXPECT_EQ(limiter.Admit(c.steps[i].weight), c.steps[i].want) << "step " << i;
    }
  }
}

TEST(LineLimiter, OfManyThreadsAtOnceOnlyOneWritesAndNoCountIsLost) {
  ManualClock clock;
  LineLimiter limiter(1s, clock.Fn());
  // Every thread calls at time 0, so exactly one of the 80000 calls passes. The other 79999 calls
  // each add a weight of 2.
  constexpr int kThreads = 8, kEach = 10000;
  std::atomic<int> passed{0};
  std::atomic<uint64_t> reported{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (auto held = limiter.Admit(2)) {
          ++passed;
          reported += *held;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(reported.load(), 0u);
  clock.nowMs = 1000;
  // After the interval, the next line reports 2 × 79999 = 159998.
  EXPECT_EQ(limiter.Admit(), std::optional<uint64_t>(2u * (kThreads * kEach - 1)));
}

TEST(KindLimiter, EachKindHasItsOwnIntervalAndNewKindsBeyondTheBoundShareOne) {
  ManualClock clock;
  // With a bound of two, "a" and "b" get limiters of their own, and every later kind uses the
  // shared one.
  KindLimiter kinds(1s, clock.Fn(), 2);
  EXPECT_EQ(kinds.Admit("a"), 0u);
  EXPECT_EQ(kinds.Admit("b"), 0u);  // another kind: a line of its own
  EXPECT_EQ(kinds.Admit("a"), std::nullopt);
  EXPECT_EQ(kinds.Admit("a", 5), std::nullopt);
  // Past the bound of two kinds, every new kind shares one limiter.
  EXPECT_EQ(kinds.Admit("c"), 0u);
  EXPECT_EQ(kinds.Admit("d"), std::nullopt);
  EXPECT_EQ(kinds.Admit("e"), std::nullopt);
  clock.nowMs = 1000;
  // "a" held back 1 + 5 = 6 during the first second.
  EXPECT_EQ(kinds.Admit("a"), 6u);
  // "b" held nothing back, so it passes with 0.
  EXPECT_EQ(kinds.Admit("b"), 0u);
  EXPECT_EQ(kinds.Admit("f"), 2u);  // what "d" and "e" held back
}

}  // namespace
}  // namespace vf::logger
