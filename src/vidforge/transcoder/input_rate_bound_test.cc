#include "vidforge/transcoder/input_rate_bound.h"

#include <gtest/gtest.h>

namespace vf::transcoder {
namespace {

using namespace std::chrono_literals;

InputRateBound::TimePoint at(std::chrono::milliseconds ms) { return InputRateBound::TimePoint(ms); }

// How many datagrams of `bytes` pass at `now`, offered one after another
// until one is refused (at most `offered`).
int admitted(InputRateBound& bound, size_t bytes, InputRateBound::TimePoint now,
             int offered = 100000) {
  int n = 0;
  while (n < offered && bound.Admit(bytes, now)) ++n;
  return n;
}

TEST(InputRateBound, ABurstOfOneSecondPassesThenTheRate) {
  InputRateBound bound(1000, 0);
  EXPECT_EQ(admitted(bound, 1200, at(0ms)), 1000);
  EXPECT_FALSE(bound.Admit(1200, at(0ms)));
  EXPECT_EQ(admitted(bound, 1200, at(100ms)), 100);
  // Time that goes backwards adds nothing.
  EXPECT_EQ(admitted(bound, 1200, at(50ms)), 0);
  // The bucket holds one second at most, however long the input was quiet.
  EXPECT_EQ(admitted(bound, 1200, at(60s)), 1000);
}

TEST(InputRateBound, TheByteBoundRefusesWhatDoesNotFitAndChargesNothingForIt) {
  InputRateBound bound(0, 10000);
  EXPECT_EQ(admitted(bound, 3000, at(0ms)), 3);
  // 1000 bytes are left: a small datagram still fits, a large one does not.
  EXPECT_FALSE(bound.Admit(1200, at(0ms)));
  EXPECT_TRUE(bound.Admit(1000, at(0ms)));
  EXPECT_FALSE(bound.Admit(1, at(0ms)));
  EXPECT_EQ(admitted(bound, 1000, at(500ms)), 5);
}

TEST(InputRateBound, EitherBucketRunningDryRefuses) {
  struct Case {
    const char* name;
    double packets, bytes;
    size_t size;
    int want;
  } cases[] = {
      {"packets run out first", 10, 1e6, 100, 10},
      {"bytes run out first", 1000, 5000, 1000, 5},
      {"nothing bounded", 0, 0, 12000, 100000},
  };
  for (const Case& c : cases) {
    InputRateBound bound(c.packets, c.bytes);
    EXPECT_EQ(admitted(bound, c.size, at(0ms)), c.want) << c.name;
  }
}

TEST(InputRateBound, ADatagramLargerThanASecondOfBytesPassesOnAFullBucket) {
  InputRateBound bound(0, 1000);
  EXPECT_TRUE(bound.Admit(1500, at(0ms)));
  EXPECT_FALSE(bound.Admit(1, at(0ms)));
  // The debt is paid off before the next one: 1.5 s to fill up again.
  EXPECT_FALSE(bound.Admit(1500, at(1000ms)));
  EXPECT_TRUE(bound.Admit(1500, at(1500ms)));
}

// A wait in milliseconds, for comparisons that allow for rounding.
double ms(std::chrono::nanoseconds wait) {
  return std::chrono::duration<double, std::milli>(wait).count();
}

TEST(InputRateBound, TellsHowLongUntilABatchFits) {
  InputRateBound bound(1000, 0);
  EXPECT_EQ(bound.UntilRoomFor(32, 1200, at(0ms)), 0ns);
  admitted(bound, 1200, at(0ms));
  EXPECT_NEAR(ms(bound.UntilRoomFor(32, 1200, at(0ms))), 32, 0.001);
  EXPECT_NEAR(ms(bound.UntilRoomFor(32, 1200, at(10ms))), 22, 0.001);

  InputRateBound bytes(0, 1000);
  admitted(bytes, 100, at(0ms));
  // Never more than a second, even when a batch is more than a second's worth.
  EXPECT_NEAR(ms(bytes.UntilRoomFor(32, 1200, at(0ms))), 1000, 0.001);

  InputRateBound none(0, 0);
  EXPECT_EQ(none.UntilRoomFor(32, 12000, at(0ms)), 0ns);
}

}  // namespace
}  // namespace vf::transcoder
