// The media benchmark's own measuring tools: numbered frames must read back
// as the number drawn, also after lossy coding and scaling, and the
// sender -> receiver path must pair each frame read with the moment its
// packets left.
#include "media.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace vf::mediabench {
namespace {

using namespace std::chrono_literals;

class MediaBenchTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(MediaBenchTools, DrawnNumbersReadBackAtEverySize) {
  const int64_t numbers[] = {0, 1, 2, 0x5555, 0xaaaa, 0x8001, 1234, 65535};
  const std::pair<int, int> sizes[] = {{640, 360}, {1280, 720}, {320, 180}, {176, 144}};
  for (auto [w, h] : sizes) {
    std::vector<uint8_t> frame(I420Size(w, h));
    for (int64_t k : numbers) {
      RenderFrame(k, w, h, frame.data());
      EXPECT_EQ(ReadFrameNumber(frame.data(), w, w, h), k) << w << "x" << h << " frame " << k;
    }
  }
}

TEST_F(MediaBenchTools, ContentMovesFromFrameToFrame) {
  // Encoders must work as on real video: the picture below the band differs
  // between consecutive frames, and the same frame is drawn the same way.
  const int w = 640, h = 360;
  std::vector<uint8_t> a(I420Size(w, h)), b(I420Size(w, h)), a2(I420Size(w, h));
  RenderFrame(10, w, h, a.data());
  RenderFrame(11, w, h, b.data());
  RenderFrame(10, w, h, a2.data());
  EXPECT_EQ(a, a2);
  const size_t below = size_t(w) * 60;  // past the band
  size_t changed = 0;
  for (size_t i = below; i < size_t(w) * size_t(h); ++i) changed += a[i] != b[i];
  EXPECT_GT(changed, size_t(w) * size_t(h) / 4);
}

TEST_F(MediaBenchTools, UnclearBandReadsAsNothing) {
  const int w = 640, h = 360;
  std::vector<uint8_t> frame(I420Size(w, h));
  RenderFrame(4242, w, h, frame.data());
  struct Case {
    const char* name;
    std::function<void(uint8_t*)> spoil;
  };
  const Case cases[] = {
      {"grey picture", [&](uint8_t* y) { std::memset(y, 128, size_t(w) * size_t(h)); }},
      {"inverse row grey",  // one row of the band lost, as a half-decoded picture
       [&](uint8_t* y) { std::memset(y + size_t(w) * 30, 128, size_t(w) * 30); }},
      {"one block washed out",
       [&](uint8_t* y) {
         for (int r = 0; r < 60; ++r) std::memset(y + size_t(r) * size_t(w) + 200, 128, 40);
       }},
  };
  for (const auto& c : cases) {
    auto copy = frame;
    c.spoil(copy.data());
    EXPECT_EQ(ReadFrameNumber(copy.data(), w, w, h), std::nullopt) << c.name;
  }
}

TEST_F(MediaBenchTools, StrideIsHonoured) {
  const int w = 320, h = 180, stride = 384;
  std::vector<uint8_t> frame(I420Size(w, h));
  RenderFrame(777, w, h, frame.data());
  std::vector<uint8_t> padded(size_t(stride) * size_t(h), 0);
  for (int r = 0; r < h; ++r)
    std::memcpy(padded.data() + size_t(r) * stride, frame.data() + size_t(r) * w, size_t(w));
  EXPECT_EQ(ReadFrameNumber(padded.data(), stride, w, h), 777);
}

// The live path through real encoders and decoders on loopback: every frame
// read is one that was sent, read after its packets left, and the frames
// arrive in the numbers' order.
TEST_F(MediaBenchTools, SenderToReceiverPairsFramesWithTheirSendTimes) {
  for (const char* name : {"vp8", "h264", "vp9", "h265"}) {
    SCOPED_TRACE(name);
    const Codec* codec = CodecByName(name);
    ASSERT_NE(codec, nullptr);
    Receiver rx(*codec, "", 0);
    ASSERT_TRUE(rx.Ok());
    Sender tx({codec, 320, 180, 25, 600, 25}, rx.Port());
    ASSERT_TRUE(tx.Ok());
    ASSERT_TRUE(rx.WaitFirst(10s));
    rx.StartWindow();
    std::this_thread::sleep_for(1200ms);
    rx.EndWindow();
    tx.Stop();
    auto w = rx.Result();
    EXPECT_GE(w.frames.size(), 20u);  // 30 sent in the window at 25 fps
    EXPECT_EQ(w.unreadable, 0);
    EXPECT_GT(w.payloadBytes, 0);
    Clock::time_point prev{};
    for (const auto& [k, readAt] : w.frames) {
      auto sent = tx.SentAt(k);
      ASSERT_TRUE(sent.has_value()) << "frame " << k << " read but never sent";
      EXPECT_LE(*sent, readAt) << "frame " << k;
      EXPECT_LT(readAt - *sent, 1s) << "frame " << k;
      EXPECT_GE(readAt, prev) << "frame " << k;
      prev = readAt;
    }
    // The frames read are the run of numbers sent, none skipped on loopback.
    if (!w.frames.empty()) {
      EXPECT_EQ(w.frames.rbegin()->first - w.frames.begin()->first + 1, int64_t(w.frames.size()));
    }
  }
}

TEST_F(MediaBenchTools, RelayForwardsAndDropsByItsFilter) {
  const Codec* codec = CodecByName("vp8");
  Receiver rx(*codec, "", 0);
  ASSERT_TRUE(rx.Ok());
  int seen = 0;
  // Every packet passes except those of a stretch in the middle.
  UdpRelay relay(rx.Port(), [&](std::vector<uint8_t>& p) {
    ++seen;
    return p.size() < 12 || seen < 40 || seen > 60;
  });
  Sender tx({codec, 320, 180, 25, 600, 25}, relay.Port());
  ASSERT_TRUE(rx.WaitFirst(10s));
  std::this_thread::sleep_for(1500ms);
  tx.Stop();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(relay.Dropped(), 21);
  EXPECT_GT(relay.Forwarded(), 40);
}

// What the robustness rows do to the input: a sender restarted with
// another SSRC and numbering that goes on, a pause, a size change.
TEST_F(MediaBenchTools, SenderRestartsPausesAndResizes) {
  for (const char* name : {"vp8", "h264"}) {
    SCOPED_TRACE(name);
    const Codec* codec = CodecByName(name);
    Receiver rx(*codec, "", 0);
    ASSERT_TRUE(rx.Ok());
    std::mutex mu;
    std::set<uint32_t> ssrcs;
    UdpRelay relay(rx.Port(), [&](std::vector<uint8_t>& p) {
      if (p.size() >= 12) {
        std::lock_guard lock(mu);
        ssrcs.insert(uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11]);
      }
      return true;
    });
    auto tx = std::make_unique<Sender>(Sender::Options{codec, 320, 180, 25, 600, 25}, relay.Port());
    ASSERT_TRUE(rx.WaitFirst(10s));
    std::this_thread::sleep_for(400ms);

    // Pause: the frames of the pause are never sent, the ones after are.
    tx->Pause(600ms);
    const int64_t pausedFrom = tx->NextFrame();
    std::this_thread::sleep_for(1000ms);
    for (int64_t k = pausedFrom + 2; k < pausedFrom + 12; ++k)
      EXPECT_FALSE(tx->SentAt(k).has_value()) << "frame " << k << " sent in the pause";
    const int64_t resumed = tx->NextFrame();
    EXPECT_GE(resumed, pausedFrom + 20);

    // Size change: the frames after it decode at the new size.
    tx->Resize(480, 270);
    const int64_t resizedFrom = tx->NextFrame();
    std::this_thread::sleep_for(800ms);
    EXPECT_TRUE(rx.ReadAt(resizedFrom + 10).has_value()) << "no frame read after the size change";
    EXPECT_EQ(rx.LastSize(), std::make_pair(480, 270));

    // Restart: another SSRC, the numbering going on from where it was.
    const int64_t next = tx->NextFrame() + 5;
    tx.reset();
    tx = std::make_unique<Sender>(Sender::Options{codec, 320, 180, 25, 600, 25, 777, next},
                                  relay.Port());
    std::this_thread::sleep_for(800ms);
    tx->Stop();
    EXPECT_TRUE(tx->SentAt(next).has_value());
    EXPECT_FALSE(tx->SentAt(next - 1).has_value());
    EXPECT_TRUE(rx.ReadAt(next + 5).has_value()) << "no frame read after the restart";
    std::lock_guard lock(mu);
    EXPECT_EQ(ssrcs, (std::set<uint32_t>{4242, 777}));
  }
}

}  // namespace
}  // namespace vf::mediabench
