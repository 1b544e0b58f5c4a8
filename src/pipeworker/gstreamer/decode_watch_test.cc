/*
 * Runs tables of polls through DecodeWatch with a 5000 ms span and checks the change each poll
 * returns, covering steady pictures, a single stall report and its recovery, a picture or an input
 * pause restarting the span, and silence. A second test checks the packet count since the span
 * began.
 */
#include "pipeworker/gstreamer/decode_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vf::gstreamer {
namespace {

using namespace std::chrono_literals;
using C = DecodeWatch::Change;

// In the restart case the picture at 4500 opens a new span, so 9000 (4500 ms later) stays kNone
// and 9500 (5000 ms) reports kStalled.
TEST(DecodeWatch, ReportsInputThatDecodesToNothingOnceAndItsRecovery) {
  struct Poll {
    int64_t atMs;
    uint64_t packets, pictures;
    C want;
  };
  struct Case {
    std::string name;
    std::vector<Poll> polls;
  };
  const std::vector<Case> cases = {
      {"pictures keep coming",
       {{0, 0, 0, C::kNone}, {1000, 50, 10, C::kNone}, {9000, 400, 90, C::kNone}}},
      {"packets without a picture for the span: one report, then its end",
       {{0, 0, 0, C::kNone},
        {1000, 50, 0, C::kNone},
        {4000, 200, 0, C::kNone},
        {5000, 250, 0, C::kStalled},
        {6000, 300, 0, C::kNone},
        {7000, 350, 0, C::kNone},
        {8000, 400, 1, C::kRecovered},
        {9000, 450, 2, C::kNone}}},
      {"a picture restarts the span",
       {{0, 0, 0, C::kNone},
        {4000, 200, 0, C::kNone},
        {4500, 220, 1, C::kNone},
        {9000, 400, 1, C::kNone},
        {9500, 420, 1, C::kStalled}}},
      {"a paused input is no stall, and the span starts again when it resumes",
       {{0, 0, 0, C::kNone},
        {4000, 200, 0, C::kNone},
        {8000, 200, 0, C::kNone},
        {12000, 300, 0, C::kNone},
        {13000, 350, 0, C::kStalled}}},
      {"no input at all is no stall", {{0, 0, 0, C::kNone}, {60000, 0, 0, C::kNone}}},
  };
  // Each case gets a fresh watch, so no span or stall carries over between cases.
  for (const Case& c : cases) {
    DecodeWatch watch(5000ms);
    for (const Poll& p : c.polls) {
      EXPECT_EQ(watch.Poll(p.packets, p.pictures, std::chrono::milliseconds(p.atMs)), p.want)
          << c.name << " at " << p.atMs;
    }
  }
}

TEST(DecodeWatch, CountsThePacketsSinceTheLastPicture) {
  DecodeWatch watch(5000ms);
  watch.Poll(100, 5, 0ms);
  watch.Poll(150, 5, 1000ms);
  // The first poll marked 100 packets at 0 ms and no picture followed, so at 6000 ms it is stalled
  // with 400 − 100 = 300 packets.
  watch.Poll(400, 5, 6000ms);
  EXPECT_TRUE(watch.Stalled());
  EXPECT_EQ(watch.PacketsWithoutPicture(), 300u);
}

}  // namespace
}  // namespace vf::gstreamer
