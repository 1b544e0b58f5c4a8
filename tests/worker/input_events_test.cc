// The worker's output through changes of its live input, under each media
// profile: the sender restarts with a new SSRC, new sequence numbers and new
// timestamps; it changes its picture size; it pauses for 2 s; it loses 2% of
// its packets; its packets come with up to 30 ms of jitter, reordered. The
// worker must stay up, its output must decode again at the requested size,
// and it must ask for a key frame when the source changed. Under jitter its
// output must also, after a short adaptation, carry whole pictures while the
// jitter lasts. The waits are generous: this checks correctness, not speed.
// Each case prints the longest gap between decoded output frames and the
// time from the end of the event to the end of that gap.

#include <fmt/format.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "configs/gstconfig.h"
#include "harness.h"
#include "vidforge/vidforge.pb.h"

namespace vf::workertest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kOutWidth = 320;
constexpr int kOutHeight = 240;
constexpr int kFramerate = 25;
// Frames wanted before the event, and after it.
constexpr int kFramesBefore = 25;
constexpr int kFramesAfter = 25;
constexpr auto kMediaDeadline = 20s;

// An in-process pipeline playing from Play to destruction, with its elements
// reachable by name.
class Pipeline {
 public:
  explicit Pipeline(const std::string& text) {
    gst_init(nullptr, nullptr);
    GError* err = nullptr;
    GstElement* p = gst_parse_launch(text.c_str(), &err);
    if (p != nullptr) p = GST_ELEMENT(gst_object_ref_sink(p));
    if (err != nullptr) {
      error_ = err->message;
      g_error_free(err);
      if (p != nullptr) gst_object_unref(p);
      return;
    }
    pipeline_ = p;
  }
  ~Pipeline() {
    if (pipeline_ == nullptr) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  const std::string& Error() const { return error_; }
  bool Play() {
    return pipeline_ != nullptr &&
           gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }
  // The element named `name`, borrowed (the pipeline keeps it alive).
  GstElement* Get(const char* name) const {
    GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline_), name);
    if (e != nullptr) gst_object_unref(e);
    return e;
  }

 private:
  GstElement* pipeline_ = nullptr;
  std::string error_;
};

// A live VP8 sender to a loopback port. Its encoder makes a key frame at the
// start, on a size change and when asked, and no other: a receiver that
// recovers must have asked for one.
class Sender {
 public:
  Sender(int port, uint32_t ssrc, int seq, uint32_t timestamp)
      : pipeline_(
            fmt::format("videotestsrc is-live=true pattern=ball ! capsfilter name=caps "
                        "caps=video/x-raw,width=320,height=240,framerate={}/1 ! valve name=valve ! "
                        "vp8enc name=enc deadline=1 cpu-used=8 keyframe-max-dist=100000 ! "
                        "rtpvp8pay name=pay pt=96 "
                        "ssrc={} seqnum-offset={} timestamp-offset={} ! netsim name=net ! "
                        "udpsink name=sink host=127.0.0.1 port={}",
                        kFramerate, ssrc, seq, timestamp, port)) {}

  bool Start() {
    if (!pipeline_.Error().empty()) return false;
    GstPad* pad = gst_element_get_static_pad(pipeline_.Get("sink"), "sink");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer self) {
          auto* sender = static_cast<Sender*>(self);
          int64_t none = 0;
          sender->firstSent_.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
          sender->countGap(gst_pad_probe_info_get_buffer(info));
          return GST_PAD_PROBE_OK;
        },
        this, nullptr);
    gst_object_unref(pad);
    return pipeline_.Play();
  }
  const std::string& Error() const { return pipeline_.Error(); }
  // When the first packet went out; nothing before it did, within `timeout`.
  std::optional<Clock::time_point> FirstSent(std::chrono::milliseconds timeout) {
    for (auto until = Clock::now() + timeout; firstSent_.load() == 0 && Clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    const int64_t t = firstSent_.load();
    if (t == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(t));
  }
  void Resize(int width, int height) {
    GstCaps* caps =
        gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, width, "height", G_TYPE_INT, height,
                            "framerate", GST_TYPE_FRACTION, kFramerate, 1, nullptr);
    g_object_set(pipeline_.Get("caps"), "caps", caps, nullptr);
    gst_caps_unref(caps);
  }
  void Hold(bool hold) { g_object_set(pipeline_.Get("valve"), "drop", hold, nullptr); }
  void Lose(double probability) {
    g_object_set(pipeline_.Get("net"), "drop-probability", probability, nullptr);
  }
  void Jitter(int maxMs) {
    // A sink that waits for each packet's time stamp would send the packets
    // of one frame together again, undoing the jitter.
    g_object_set(pipeline_.Get("sink"), "sync", FALSE, nullptr);
    g_object_set(pipeline_.Get("net"), "delay-probability", 1.0, "min-delay", 0, "max-delay", maxMs,
                 "allow-reordering", TRUE, nullptr);
  }
  // Cuts frames into packets of at most `mtu` bytes from now on.
  void PacketSize(int mtu) { g_object_set(pipeline_.Get("pay"), "mtu", mtu, nullptr); }
  // Packets lost on the way so far: gaps in the sequence numbers that left.
  int Lost() const { return lost_.load(); }
  // Asks the encoder for a key frame, as the worker asks its encoder.
  void KeyFrame() {
    GstPad* pad = gst_element_get_static_pad(pipeline_.Get("enc"), "src");
    GstStructure* s =
        gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE, nullptr);
    gst_pad_send_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
    gst_object_unref(pad);
  }

 private:
  // Streaming thread only, apart from lost_.
  void countGap(GstBuffer* packet) {
    uint8_t seq[2];
    if (packet == nullptr || gst_buffer_extract(packet, 2, seq, 2) != 2) return;
    const int s = seq[0] << 8 | seq[1];
    if (lastSeq_ >= 0) lost_ += (s - lastSeq_ - 1 + 65536) % 65536;
    lastSeq_ = s;
  }

  Pipeline pipeline_;
  std::atomic<int64_t> firstSent_{0};  // steady-clock ticks; 0 until a packet went out
  int lastSeq_ = -1;
  std::atomic<int> lost_{0};
};

// Receives the worker's H.264 output on a loopback port and notes when each
// frame was decoded and whether it had the requested size.
class OutputReceiver {
 public:
  OutputReceiver()
      : pipeline_(
            "udpsrc name=src address=127.0.0.1 port=0 "
            "caps=\"application/x-rtp,media=(string)video,clock-rate=(int)90000,"
            "encoding-name=(string)H264,payload=(int)96\" ! rtph264depay ! h264parse ! "
            "avdec_h264 name=decoder thread-type=slice ! fakesink sync=false") {}

  bool Start() {
    if (!pipeline_.Error().empty()) return false;
    GstPad* pad = gst_element_get_static_pad(pipeline_.Get("decoder"), "src");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad* p, GstPadProbeInfo* info, gpointer self) {
          static_cast<OutputReceiver*>(self)->onFrame(p, gst_pad_probe_info_get_buffer(info));
          return GST_PAD_PROBE_OK;
        },
        this, nullptr);
    gst_object_unref(pad);
    if (!pipeline_.Play()) return false;
    gint port = 0;
    g_object_get(pipeline_.Get("src"), "port", &port, nullptr);
    port_ = port;
    return port_ != 0;
  }
  int Port() const { return port_; }

  // True once `n` frames were decoded after `since`; false at `deadline`.
  bool WaitFrames(int n, Clock::time_point since, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] {
      return std::count_if(frames_.begin(), frames_.end(), [&](auto t) { return t > since; }) >= n;
    });
  }
  std::vector<Clock::time_point> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // The bright pixels of each frame, in the order of Frames().
  std::vector<int> Bright() {
    std::lock_guard lock(mu_);
    return bright_;
  }
  int WrongSize() {
    std::lock_guard lock(mu_);
    return wrongSize_;
  }

 private:
  void onFrame(GstPad* pad, GstBuffer* buffer) {
    int width = 0, height = 0;
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      gst_structure_get_int(s, "width", &width);
      gst_structure_get_int(s, "height", &height);
      gst_caps_unref(caps);
    }
    // The bright pixels of the picture (the sender's ball), -1 when unknown:
    // the luma plane comes first (I420). A damaged picture (decoded from a
    // reference that missed packets) smears or loses the ball.
    int bright = -1;
    GstMapInfo map;
    if (buffer != nullptr && width > 0 && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      const size_t stride = GST_ROUND_UP_4(width);
      if (map.size >= stride * height) {
        bright = 0;
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x) bright += map.data[y * stride + x] > 128;
      }
      gst_buffer_unmap(buffer, &map);
    }
    std::lock_guard lock(mu_);
    frames_.push_back(Clock::now());
    bright_.push_back(bright);
    if (width != kOutWidth || height != kOutHeight) ++wrongSize_;
    cv_.notify_all();
  }

  Pipeline pipeline_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> frames_;  // guarded by mu_
  std::vector<int> bright_;                // guarded by mu_
  int wrongSize_ = 0;                      // guarded by mu_
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

enum class Event { kRestart, kResize, kPause, kLoss, kJitter };

struct EventCase {
  Event event;
  const char* name;
  // Whether the text holds the last picture while the input is away (the
  // service's default); without it, output frames come only from input.
  bool imagefreeze;
  // Whether the worker must ask for a key frame because of the event.
  bool asksKeyFrame;
  // The longest gap allowed between output frames from the event on; zero
  // for no bound.
  std::chrono::milliseconds maxGap;
  // Whether the output must flow whole during the event itself once the
  // worker had kAdaptWindow to adjust to it: at least half the frame rate,
  // no gap longer than kSteadyMaxGap, and nine pictures in ten undamaged.
  // Only for texts without imagefreeze, whose output frames all come from
  // input frames.
  bool steadyDuringEvent = false;
  // The sender's packet size during the event; zero keeps the payloader's.
  // Small packets make several per frame, as a larger picture would: only
  // packets of one frame, sent together, overtake each other by more than a
  // short jitter buffer waits.
  int mtu = 0;
};

// How long the worker may take to adjust to a lasting event (a jittery
// network) before its output must flow again.
constexpr auto kAdaptWindow = 2s;
constexpr auto kSteadyMaxGap = 500ms;

constexpr EventCase kEvents[] = {
    {Event::kRestart, "SenderRestartsWithNewSsrc", false, true, 0ms},
    {Event::kRestart, "SenderRestartsWithNewSsrcFrozen", true, true, 0ms},
    {Event::kResize, "SizeChangesTo640x480", true, false, 0ms},
    {Event::kPause, "PausesTwoSeconds", false, false, 0ms},
    // Generous: the held picture comes every 40 ms.
    {Event::kPause, "PausesTwoSecondsFrozen", true, false, 1000ms},
    // Several packets a frame, so that a lost one leaves a frame the
    // depayloader sees damaged (a frame lost whole can pass unnoticed).
    {Event::kLoss, "LosesTwoPercent", true, false, 0ms, false, 300},
    {Event::kJitter, "Jitter30msReordered", true, false, 0ms},
    {Event::kJitter, "Jitter30msReorderedWhole", false, false, 0ms, true, 150},
};

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

using Profile = configs::MediaProfile;
using Param = std::tuple<EventCase, Profile>;

const char* profileName(Profile p) { return p == Profile::kRealtime ? "realtime" : "standard"; }

class WorkerInputEvents : public ::testing::TestWithParam<Param> {};

TEST_P(WorkerInputEvents, KeepsRunningAndOutputResumes) {
  const auto& [ev, profile] = GetParam();
  OutputReceiver receiver;
  ASSERT_TRUE(receiver.Start());
  const int inPort = FreePort(SOCK_DGRAM);
  auto sender = std::make_unique<Sender>(inPort, 0x11111111u, 100, 1000u);
  std::mutex senderMu;  // the callback answers from a gRPC thread
  // Declared after the sender: its server ends, and its calls with it,
  // before the sender goes.
  FakeCallback callback;
  callback.OnCall([&] {
    std::lock_guard lock(senderMu);
    if (sender) sender->KeyFrame();
  });

  vidforge::Quality quality;
  quality.set_width(kOutWidth);
  quality.set_height(kOutHeight);
  quality.set_framerate(kFramerate);
  quality.set_bitratekbitsec(300);
  std::string text =
      configs::BuildGstCommand(quality, vidforge::VP8, vidforge::H264, inPort, receiver.Port(), 96,
                               1234, 90000, ev.imagefreeze, "127.0.0.1", profile);
  // The service binds the input on all interfaces; the test on loopback only.
  const std::string udpsrc = "udpsrc name=udpsrc ";
  ASSERT_NE(text.find(udpsrc), std::string::npos) << text;
  text.insert(text.find(udpsrc) + udpsrc.size(), "address=127.0.0.1 ");

  auto worker = StartWorker(FreePort(SOCK_STREAM), text, 0, callback.Address());
  ASSERT_TRUE(sender->Start()) << sender->Error();

  ASSERT_TRUE(
      receiver.WaitFrames(kFramesBefore, Clock::time_point{}, Clock::now() + kMediaDeadline))
      << worker->Stdout();
  // The worker's first periodic key-frame request is behind us.
  ASSERT_TRUE(callback.WaitCalls(1, 5s)) << worker->Stdout();
  // For comparison: how long the first input packet took to show as output.
  const auto firstSent = sender->FirstSent(0ms);
  ASSERT_TRUE(firstSent.has_value());
  const auto startup = receiver.Frames().front() - *firstSent;
  const size_t callsBefore = callback.Calls().size();

  const auto eventAt = Clock::now();
  // Where the event ends: its last step, or the restarted sender's first
  // packet.
  std::optional<Clock::time_point> eventEnd;
  switch (ev.event) {
    case Event::kRestart: {
      {
        std::lock_guard lock(senderMu);
        sender.reset();
      }
      std::this_thread::sleep_for(100ms);
      auto restarted = std::make_unique<Sender>(inPort, 0x22222222u, 40000, 3000000000u);
      ASSERT_TRUE(restarted->Start()) << restarted->Error();
      eventEnd = restarted->FirstSent(5s);
      ASSERT_TRUE(eventEnd.has_value()) << "the restarted sender sends nothing";
      std::lock_guard lock(senderMu);
      sender = std::move(restarted);
      break;
    }
    case Event::kResize:
      sender->Resize(640, 480);
      break;
    case Event::kPause:
      sender->Hold(true);
      std::this_thread::sleep_for(2s);
      sender->Hold(false);
      break;
    case Event::kLoss: {
      if (ev.mtu > 0) sender->PacketSize(ev.mtu);
      sender->Lose(0.02);
      std::this_thread::sleep_for(4s);
      // At least one packet lost, however the dice fell.
      for (auto until = Clock::now() + 20s; sender->Lost() == 0 && Clock::now() < until;) {
        std::this_thread::sleep_for(100ms);
      }
      ASSERT_GT(sender->Lost(), 0) << "the input lost nothing";
      break;
    }
    case Event::kJitter:
      if (ev.mtu > 0) sender->PacketSize(ev.mtu);
      sender->Jitter(30);
      std::this_thread::sleep_for(4s);
      break;
  }
  if (!eventEnd) eventEnd = Clock::now();

  const bool resumed = receiver.WaitFrames(kFramesAfter, *eventEnd, *eventEnd + kMediaDeadline);
  EXPECT_TRUE(resumed) << "no output after the event\n" << worker->Stdout();
  EXPECT_TRUE(worker->Running()) << worker->Stdout();
  EXPECT_EQ(receiver.WrongSize(), 0) << "output frames not of the requested size";
  if (ev.asksKeyFrame) {
    EXPECT_TRUE(callback.WaitCalls(callsBefore + 1, 3s))
        << "no key-frame request after the source changed\n"
        << worker->Stdout();
  }
  // Under realtime a lost packet asks the sender for a key frame, which
  // repairs the damaged picture.
  if (ev.event == Event::kLoss && profile == Profile::kRealtime) {
    EXPECT_TRUE(callback.WaitCalls(callsBefore + 1, 3s))
        << "no key-frame request after " << sender->Lost() << " lost packets\n"
        << worker->Stdout();
  }

  // The longest gap between output frames from the event on, and when it
  // ended.
  const auto frames = receiver.Frames();
  Clock::duration longest{};
  Clock::time_point gapEnd = eventAt;
  for (size_t i = 1; i < frames.size(); ++i) {
    if (frames[i] <= eventAt) continue;
    if (frames[i] - frames[i - 1] > longest) {
      longest = frames[i] - frames[i - 1];
      gapEnd = frames[i];
    }
  }
  // The frames decoded during the event, once the adaptation window is over,
  // the longest gap between them (the window's bounds included), and how
  // many of them show the ball whole: within a quarter of its median size
  // before the event.
  const auto bright = receiver.Bright();
  std::vector<int> before;
  for (size_t i = 0; i < frames.size() && frames[i] <= eventAt; ++i) {
    if (bright[i] > 0) before.push_back(bright[i]);
  }
  std::sort(before.begin(), before.end());
  const int ball = before.empty() ? 0 : before[before.size() / 2];
  const auto steadyFrom = eventAt + kAdaptWindow;
  int steadyFrames = 0;
  int wholeFrames = 0;
  Clock::duration steadyGap{};
  Clock::time_point previous = steadyFrom;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i] <= steadyFrom || frames[i] > *eventEnd) continue;
    ++steadyFrames;
    if (ball > 0 && std::abs(bright[i] - ball) <= ball / 4) ++wholeFrames;
    steadyGap = std::max(steadyGap, frames[i] - previous);
    previous = frames[i];
  }
  steadyGap = std::max(steadyGap, *eventEnd - previous);
  const auto steadyWanted =
      std::chrono::duration_cast<std::chrono::milliseconds>(*eventEnd - steadyFrom).count() *
      kFramerate / 1000 / 2;
  // The held picture's pace is a real-time claim: a sanitizer build's worker
  // runs several times slower and, beside other tests, misses it for reasons
  // of its own. There the event still must not end the worker.
  if (ev.maxGap > 0ms && !kSanitized) {
    EXPECT_LE(longest, ev.maxGap) << "the output stalled";
  }
  if (ev.steadyDuringEvent && !kSanitized) {
    EXPECT_GE(steadyFrames, steadyWanted) << "too few output frames during the event\n"
                                          << worker->Stdout();
    EXPECT_LE(steadyGap, kSteadyMaxGap) << "the output stalled during the event";
    EXPECT_GT(ball, 0) << "no ball in the output before the event";
    EXPECT_GE(wholeFrames * 10, steadyFrames * 9) << "damaged pictures during the event\n"
                                                  << worker->Stdout();
  }
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::printf(
      "%s %s: worker %s, key-frame requests after the event %zu, longest output gap %lld "
      "ms, ended %lld ms after the event's end\n",
      ev.name, profileName(profile), worker->Running() ? "up" : "exited",
      callback.Calls().size() - callsBefore, static_cast<long long>(ms(longest)),
      static_cast<long long>(ms(gapEnd - *eventEnd)));
  if (ev.steadyDuringEvent) {
    std::printf(
        "  during the event after %lld ms: %d frames, %d with the ball whole (%d pixels), "
        "longest gap %lld ms\n",
        static_cast<long long>(ms(kAdaptWindow)), steadyFrames, wholeFrames, ball,
        static_cast<long long>(ms(steadyGap)));
  }
  std::printf(
      "  (at the start, the first output frame came %lld ms after the first input packet)\n",
      static_cast<long long>(ms(startup)));
}

INSTANTIATE_TEST_SUITE_P(EventsByProfile, WorkerInputEvents,
                         ::testing::Combine(::testing::ValuesIn(kEvents),
                                            ::testing::Values(Profile::kStandard,
                                                              Profile::kRealtime)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  profileName(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace vf::workertest
