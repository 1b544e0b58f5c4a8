// The worker's repeat-last element through GStreamer's test harness: the
// harness pushes pictures into it on the test's thread, collects what it
// sends and owns its clock. A picture must leave within its own push (no
// clock-timed slot), a quiet input must bring repeats of the last picture at
// the stated rate, and a new picture must end them at once.

#include "pipeworker/gstreamer/repeat_last.h"

#include <gst/check/gstharness.h>
#include <gst/check/gsttestclock.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>

namespace vf::gstreamer {
namespace {

constexpr const char* kCaps = "video/x-raw,format=GRAY8,width=4,height=4,framerate=0/1";

class RepeatLastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(RegisterRepeatLast());
  }
  void TearDown() override {
    if (h_ != nullptr) gst_harness_teardown(h_);
  }
  // The element at `fps` frames a second, with 4x4 grey input caps.
  void Start(int fps) {
    h_ = gst_harness_new_parse(
        (std::string(kRepeatLastElement) + " framerate=" + std::to_string(fps) + "/1").c_str());
    ASSERT_NE(h_, nullptr);
    gst_harness_set_src_caps_str(h_, kCaps);
  }
  // A 16-byte picture; its memory tells it apart from any other.
  static GstBuffer* Picture() { return gst_buffer_new_allocate(nullptr, 16, nullptr); }
  static GstMemory* MemoryOf(GstBuffer* b) { return gst_buffer_peek_memory(b, 0); }

  GstHarness* h_ = nullptr;
};

TEST_F(RepeatLastTest, PassesEachPictureOnWithinItsPushAndStatesTheRate) {
  Start(100);
  GstClockTime lastPts = GST_CLOCK_TIME_NONE;
  for (int i = 0; i < 5; ++i) {
    GstBuffer* in = Picture();
    GstMemory* mem = MemoryOf(in);
    ASSERT_EQ(gst_harness_push(h_, in), GST_FLOW_OK);
    // Already sent when the push returned: nothing waits for a slot.
    GstBuffer* out = gst_harness_try_pull(h_);
    ASSERT_NE(out, nullptr) << "picture " << i << " was held";
    EXPECT_EQ(MemoryOf(out), mem);
    EXPECT_EQ(GST_BUFFER_DURATION(out), GST_SECOND / 100);
    if (GST_CLOCK_TIME_IS_VALID(lastPts)) {
      EXPECT_GT(GST_BUFFER_PTS(out), lastPts);
    }
    lastPts = GST_BUFFER_PTS(out);
    gst_buffer_unref(out);
  }
  GstCaps* caps = gst_pad_get_current_caps(h_->sinkpad);
  ASSERT_NE(caps, nullptr);
  int n = 0, d = 0;
  ASSERT_TRUE(gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &n, &d));
  EXPECT_EQ(n, 100);
  EXPECT_EQ(d, 1);
  gst_caps_unref(caps);
}

// The harness's test clock times the repeats: each crank lets the
// element's next clock wait end.
TEST_F(RepeatLastTest, RepeatsTheLastPictureAtTheRateOnlyWhileNoneComes) {
  Start(100);  // 10 ms frames
  constexpr GstClockTime kFrame = 10 * GST_MSECOND;
  GstTestClock* clock = gst_harness_get_testclock(h_);
  ASSERT_NE(clock, nullptr);
  gst_test_clock_set_time(clock, 1 * GST_SECOND);

  GstBuffer* first = Picture();
  GstMemory* firstMem = MemoryOf(first);
  ASSERT_EQ(gst_harness_push(h_, first), GST_FLOW_OK);
  GstBuffer* out = gst_harness_try_pull(h_);
  ASSERT_NE(out, nullptr);
  const GstClockTime firstPts = GST_BUFFER_PTS(out);
  gst_buffer_unref(out);

  // The input stays quiet: the first repeat one and a half frames after the
  // picture,
  // then one a frame, each the same picture.
  for (GstClockTime i = 0; i < 3; ++i) {
    ASSERT_TRUE(gst_harness_crank_single_clock_wait(h_)) << "repeat " << i;
    EXPECT_EQ(gst_clock_get_time(GST_CLOCK(clock)), 1 * GST_SECOND + kFrame / 2 + (1 + i) * kFrame);
    out = gst_harness_pull(h_);  // the task sends on its own thread
    ASSERT_NE(out, nullptr) << "no repeat " << i;
    EXPECT_EQ(MemoryOf(out), firstMem);
    EXPECT_EQ(GST_BUFFER_PTS(out), firstPts + kFrame / 2 + (1 + i) * kFrame);
    gst_buffer_unref(out);
  }

  // A new picture goes out within its push, and the repeat that was due
  // next is called off: the next one is timed from the new picture.
  ASSERT_TRUE(gst_harness_wait_for_clock_id_waits(h_, 1, 60));
  gst_test_clock_set_time(clock, 1 * GST_SECOND + 4 * kFrame + kFrame / 2 - 1);
  GstBuffer* second = Picture();
  GstMemory* secondMem = MemoryOf(second);
  ASSERT_EQ(gst_harness_push(h_, second), GST_FLOW_OK);
  out = gst_harness_try_pull(h_);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(MemoryOf(out), secondMem);
  const GstClockTime secondPts = GST_BUFFER_PTS(out);
  gst_buffer_unref(out);
  ASSERT_TRUE(gst_harness_crank_single_clock_wait(h_));
  EXPECT_EQ(gst_clock_get_time(GST_CLOCK(clock)), 1 * GST_SECOND + 6 * kFrame - 1);
  out = gst_harness_pull(h_);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(MemoryOf(out), secondMem);
  EXPECT_EQ(GST_BUFFER_PTS(out), secondPts + kFrame + kFrame / 2);
  gst_buffer_unref(out);
  EXPECT_EQ(gst_harness_try_pull(h_), nullptr);
  gst_object_unref(clock);
}

TEST_F(RepeatLastTest, NewCapsForgetTheHeldPicture) {
  Start(100);
  GstTestClock* clock = gst_harness_get_testclock(h_);
  ASSERT_NE(clock, nullptr);
  ASSERT_EQ(gst_harness_push(h_, Picture()), GST_FLOW_OK);
  GstBuffer* out = gst_harness_try_pull(h_);
  ASSERT_NE(out, nullptr);
  gst_buffer_unref(out);
  ASSERT_TRUE(gst_harness_wait_for_clock_id_waits(h_, 1, 60));
  // A picture of another size is on its way: the old one must not go out
  // again under its caps, so nothing is left to wait for.
  gst_harness_set_src_caps_str(h_, "video/x-raw,format=GRAY8,width=8,height=8,framerate=0/1");
  EXPECT_EQ(gst_test_clock_peek_id_count(clock), 0u);
  EXPECT_EQ(gst_harness_try_pull(h_), nullptr);

  GstBuffer* bigger = gst_buffer_new_allocate(nullptr, 64, nullptr);
  GstMemory* mem = MemoryOf(bigger);
  ASSERT_EQ(gst_harness_push(h_, bigger), GST_FLOW_OK);
  out = gst_harness_try_pull(h_);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(MemoryOf(out), mem);
  gst_buffer_unref(out);
  // Repeats resume with the new picture.
  ASSERT_TRUE(gst_harness_crank_single_clock_wait(h_));
  out = gst_harness_pull(h_);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(MemoryOf(out), mem);
  gst_buffer_unref(out);
  gst_object_unref(clock);
}

}  // namespace
}  // namespace vf::gstreamer
