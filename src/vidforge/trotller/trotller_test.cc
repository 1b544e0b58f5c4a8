#include "vidforge/trotller/trotller.h"

#include <gtest/gtest.h>

#include "tools/errors/errors.h"

namespace vf::trotller {
namespace {

TEST(RunWithTimeRegulate, PassesOnlyWhenStrictlyMoreThanTheIntervalPassed) {
  struct Case {
    int64_t last, now, interval;
    bool runs;
  } cases[] = {
      {1000, 1100, 100, false},     // exactly the interval: refused
      {1000, 1101, 100, true},      // one more millisecond: passes
      {1000, 1010, 1000, false},    // 10 ms later with 1000 ms
      {1000, 900, 100, false},      // clock stepped back
      {-999000, 1000, 1000, true},  // start-up stamp lets the first request pass
  };
  for (const auto& c : cases) {
    std::atomic<int64_t> stamp{c.last};
    int ran = 0;
    auto st = RunWithTimeRegulate(
        stamp, c.interval,
        [&] {
          ++ran;
          return absl::OkStatus();
        },
        [&] { return c.now; });
    EXPECT_EQ(ran, c.runs ? 1 : 0) << c.last << " " << c.now;
    if (c.runs) {
      EXPECT_TRUE(st.ok());
      EXPECT_EQ(stamp.load(), c.now);
    } else {
      EXPECT_EQ(st, errors::VeryOftenRtpRequests());
      EXPECT_EQ(st.message(), "very often rtp requests");
      EXPECT_EQ(stamp.load(), c.last);
    }
  }
}

TEST(RunWithTimeRegulate, ReturnsTheActionsError) {
  std::atomic<int64_t> stamp{0};
  auto st = RunWithTimeRegulate(
      stamp, 100, [] { return absl::InternalError("all nacks not found in buffer"); },
      [] { return int64_t{5000}; });
  EXPECT_EQ(st.message(), "all nacks not found in buffer");
  EXPECT_EQ(stamp.load(), 5000);  // the slot is taken even when the action fails
}

}  // namespace
}  // namespace vf::trotller
