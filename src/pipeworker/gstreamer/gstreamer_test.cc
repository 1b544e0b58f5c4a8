#include "pipeworker/gstreamer/gstreamer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace vf::gstreamer {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Keeps the tab-encoded lines and reads their messages (the text after the
// call site).
class CaptureSink : public testsupport::CaptureSink {
 public:
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      auto tab = l.find('\t');
      out.push_back(l.substr(tab + 1, l.size() - tab - 2));
    }
    return out;
  }
  // How many lines carry exactly the message `msg`.
  int CountMessage(std::string_view msg) {
    int n = 0;
    for (const auto& m : Messages()) n += m == msg;
    return n;
  }
  bool Matches(const std::string& re) {
    std::regex r(re);
    for (const auto& l : Lines())
      if (std::regex_search(l, r)) return true;
    return false;
  }
};

struct Harness {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  logger::Logger log = logger::Logger::Make({sink}, -1, logger::Encoding::Tab);
  std::atomic<int64_t> clock{1'000'000};
  std::unique_ptr<Gstreamer> gst;
  std::thread runner;
  absl::Status runStatus;

  void Make(const std::string& text, bool collect, Timeouts t = {},
            std::optional<bool> endWindowWhenAnswered = std::nullopt) {
    Options o;
    o.timeouts = t;
    o.endKeyFrameWindowWhenAnswered = endWindowWhenAnswered;
    o.nowUnixMs = [this] { return clock.load(); };
    auto g = NewGstreamer(text, log, collect, o);
    ASSERT_TRUE(g.ok()) << g.status();
    gst = std::move(*g);
  }
  void Start() {
    runner = std::thread([this] { runStatus = gst->Run(); });
  }
  // Waits until the pipeline's pads are active (PAUSED or beyond).
  void WaitActive() {
    for (int i = 0; i < 500; ++i) {
      GstState cur;
      gst_element_get_state(gst->Pipeline(), &cur, nullptr, 0);
      if (cur >= GST_STATE_PAUSED) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "pipeline never became active";
  }
  GstElement* Element(const char* name) {
    GstElement* e = gst_bin_get_by_name(GST_BIN(gst->Pipeline()), name);
    if (e != nullptr) gst_object_unref(e);  // the pipeline keeps it alive
    return e;
  }
  ~Harness() {
    if (gst) gst->Stop();
    if (runner.joinable()) runner.join();
    gst.reset();
  }
};

TEST(NewGstreamer, RefusesBadDescriptions) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"videotestsrc", "Given string is too short for a pipeline: videotestsrc"},
      {"videotestsrc ! nosuchelement", "no element \"nosuchelement\""},
      // The parser returns a pipeline together with this error.
      {"videotestsrc nosuchproperty=1 ! fakesink", "nosuchproperty"},
      {"videotestsrc ! fakesink ! fakesink", ""},
  };
  for (const auto& c : cases) {
    Harness h;
    auto g = NewGstreamer(c.text, h.log, false);
    ASSERT_FALSE(g.ok()) << c.text;
    EXPECT_THAT(std::string(g.status().message()), HasSubstr(c.error));
    auto msgs = h.sink->Messages();
    ASSERT_EQ(msgs.size(), 2u) << c.text;
    EXPECT_EQ(msgs[0], "ERROR create pipeline!" + std::string(g.status().message()));
    EXPECT_EQ(msgs[1], "end NewGstreamer");
  }
}

TEST(NewGstreamer, CollectorNeedsUdpSrcWithSrcPad) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"videotestsrc ! fakesink", "Could not find element with name udpsrc"},
      {"fakesrc ! fakesink name=udpsrc", "nill srcPad udpSrc"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto g = NewGstreamer(c.text, h.log, true);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.status().message(), c.error);
    EXPECT_THAT(h.sink->Messages(),
                ::testing::ElementsAre("ERROR start keyFrames collector err=" + c.error + "!",
                                       "end NewGstreamer"));
    // Without collection the same texts are fine.
    EXPECT_TRUE(NewGstreamer(c.text, h.log, false).ok());
  }
}

// Pushes an event from the fake sink upstream into the udpsrc's src pad.
void pushUpstream(Harness& h, const char* name) {
  GstPad* pad = gst_element_get_static_pad(h.Element("sink"), "sink");
  gst_pad_push_event(
      pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new_empty(name)));
  gst_object_unref(pad);
}

constexpr const char* kUdpText =
    "udpsrc name=udpsrc address=127.0.0.1 port=0 ! fakesink name=sink async=false";

int drain(Gstreamer& gst, std::chrono::milliseconds wait) {
  int n = 0;
  while (gst.RequestKeyFrameFromGST.TakeFor(wait)) ++n;
  return n;
}

TEST(GstreamerKeyUnitProbe, OneRequestPerWindow) {
  Harness h;
  Timeouts t;
  t.keyFrameHandOff = 10s;  // every raised request waits for the taker below
  t.firstKeyFrame = 1h;     // keep the periodic request out of the way
  h.Make(kUdpText, true, t);
  h.Start();
  h.WaitActive();

  const int64_t t0 = h.clock.load();
  struct Step {
    int64_t at;
    const char* name;
    bool downstream;
  } steps[] = {
      {0, "GstForceKeyUnit", false},     // accepted
      {500, "GstForceKeyUnit", false},   // dropped
      {999, "GstForceKeyUnit", false},   // dropped
      {1500, "SomethingElse", false},    // other structure: ignored
      {1500, "GstForceKeyUnit", true},   // downstream: ignored
      {1000, "GstForceKeyUnit", false},  // accepted (window restarted at t0)
      {1999, "GstForceKeyUnit", false},  // dropped
      {2000, "GstForceKeyUnit", false},  // accepted
  };
  for (const auto& s : steps) {
    h.clock = t0 + s.at;
    if (s.downstream) {
      GstPad* pad = gst_element_get_static_pad(h.Element("udpsrc"), "src");
      gst_pad_push_event(
          pad, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM, gst_structure_new_empty(s.name)));
      gst_object_unref(pad);
    } else {
      pushUpstream(h, s.name);
    }
  }
  EXPECT_EQ(h.sink->CountMessage("keyFrame from Gst request!"), 3);
  EXPECT_EQ(drain(*h.gst, 300ms), 3);
}

// Frames leaving the element named "rtpdepay": buffers pushed out of its
// "src" pad, after the events a stream starts with.
class DepayOutput {
 public:
  explicit DepayOutput(GstElement* depay) : pad_(gst_element_get_static_pad(depay, "src")) {
    gst_pad_push_event(pad_, gst_event_new_stream_start("depay-test"));
    gst_pad_push_event(pad_, gst_event_new_caps(gst_caps_new_empty_simple("video/x-test")));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(pad_, gst_event_new_segment(&segment));
  }
  ~DepayOutput() { gst_object_unref(pad_); }
  DepayOutput(const DepayOutput&) = delete;
  DepayOutput& operator=(const DepayOutput&) = delete;

  void Push(GstBufferFlags flags) {
    GstBuffer* b = gst_buffer_new();
    GST_BUFFER_FLAG_SET(b, flags);
    gst_pad_push(pad_, b);
  }

 private:
  GstPad* pad_;
};

// The window ends early once the sender answered: a whole key frame out of
// the depayloader after a request lets the next key-unit event through (at
// least 100 ms after that request), and a sender known to answer is asked
// again when its answer is overdue (twice the last answer's time, at least
// 100 ms). An event held back so raises its request when the wait is over.
TEST(GstreamerKeyUnitProbe, AnsweredRequestsEndTheWindow) {
  enum Kind { kEvent, kKeyFrame, kKeyFrameAfterGap, kDeltaFrame, kLater };
  struct Step {
    int64_t at;
    Kind kind;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    int asked;       // requests raised by an event
    int askedAgain;  // requests raised when a held-back event's wait was over
    // Whether the depayloader asks on loss; the standard texts' do not.
    bool asksOnLoss = true;
  } cases[] = {
      {"a key frame answers, so the next loss asks at once",
       {{0, kEvent}, {100, kEvent}, {150, kKeyFrame}, {200, kEvent}, {210, kEvent}},
       2,
       0},
      {"a key frame after a gap answers nothing; the overdue answer is asked again",
       {{0, kEvent},
        {150, kKeyFrame},
        {200, kEvent},
        {250, kKeyFrameAfterGap},
        {300, kEvent},
        {500, kLater}},
       2,
       1},
      {"a whole key frame before the answer is overdue needs no second request",
       {{0, kEvent},
        {150, kKeyFrame},
        {200, kEvent},
        {300, kEvent},
        {350, kKeyFrame},
        {500, kLater},
        {600, kEvent}},
       3,
       0},
      {"an answered request still keeps the next one 100 ms away",
       {{0, kEvent}, {50, kKeyFrame}, {60, kEvent}, {100, kLater}},
       1,
       1},
      {"a whole key frame repairs a loss held back by those 100 ms",
       {{0, kEvent}, {50, kKeyFrame}, {60, kEvent}, {70, kKeyFrame}, {100, kLater}},
       1,
       0},
      {"a sender that never answered keeps the plain window",
       {{0, kEvent}, {100, kDeltaFrame}, {500, kEvent}, {999, kLater}, {1000, kEvent}},
       2,
       0},
      {"a depayloader that does not ask on loss keeps the plain window, answered or not",
       {{0, kEvent}, {50, kKeyFrame}, {200, kEvent}, {999, kLater}, {1000, kEvent}},
       2,
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Timeouts t;
    t.keyFrameHandOff = 10s;  // every raised request waits for the taker below
    t.firstKeyFrame = 1h;     // keep the periodic request out of the way
    t.keyFrameMinGapMs = 100;
    h.Make(
        "udpsrc name=udpsrc address=127.0.0.1 port=0 ! identity name=rtpdepay ! "
        "fakesink name=sink async=false",
        true, t, c.asksOnLoss);
    h.Start();
    h.WaitActive();
    DepayOutput depay(h.Element("rtpdepay"));
    const int64_t t0 = h.clock.load();
    for (const auto& s : c.steps) {
      h.clock = t0 + s.at;
      switch (s.kind) {
        case kEvent:
          pushUpstream(h, "GstForceKeyUnit");
          break;
        case kKeyFrame:
          depay.Push(GstBufferFlags(0));
          break;
        case kKeyFrameAfterGap:
          depay.Push(GST_BUFFER_FLAG_DISCONT);
          break;
        case kDeltaFrame:
          depay.Push(GST_BUFFER_FLAG_DELTA_UNIT);
          break;
        case kLater:
          // Room for a retry that falls due by now (it waits in real time).
          std::this_thread::sleep_for(500ms);
          break;
      }
    }
    EXPECT_EQ(drain(*h.gst, 300ms), c.asked + c.askedAgain);
    EXPECT_EQ(h.sink->CountMessage("keyFrame from Gst request!"), c.asked);
    EXPECT_EQ(h.sink->CountMessage("keyFrame from Gst request held back until now"), c.askedAgain);
  }
}

// The realtime texts' depayloaders ask for a key frame on every loss, the
// standard texts' do not; elements without the property never do.
TEST(GstreamerKeyUnitProbe, OnlyDepayloadersThatAskOnLossEndTheWindowEarly) {
  gst_init(nullptr, nullptr);
  const struct {
    const char* element;
    bool asks;
  } cases[] = {
      {"rtpvp8depay request-keyframe=true", true},
      {"rtph264depay request-keyframe=true", true},
      {"rtpvp8depay", false},
      {"rtph264depay", false},
      {"rtph265depay", false},
      {"identity", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    GstElement* parsed = gst_parse_launch(c.element, nullptr);
    ASSERT_NE(parsed, nullptr);
    ElementPtr element(GST_ELEMENT(gst_object_ref_sink(parsed)));
    EXPECT_EQ(AsksForKeyFramesOnLoss(element.get()), c.asks);
  }
}

TEST(GstreamerKeyUnitProbe, NothingWithoutCollection) {
  Harness h;
  Timeouts t;
  t.firstKeyFrame = 10ms;
  h.Make(kUdpText, false, t);
  h.Start();
  h.WaitActive();
  pushUpstream(h, "GstForceKeyUnit");
  EXPECT_EQ(drain(*h.gst, 300ms), 0);
  EXPECT_FALSE(h.sink->Contains("keyFrame from Gst request"));
}

TEST(GstreamerPeriodicKeyFrame, HandsOverAndRestartsTheWindow) {
  Harness h;
  Timeouts t;
  t.firstKeyFrame = 20ms;
  t.keyFramePeriod = 1h;
  t.keyFrameHandOff = 5s;
  h.Make(kUdpText, true, t);
  h.Start();
  h.WaitActive();
  ASSERT_TRUE(h.gst->RequestKeyFrameFromGST.TakeFor(5s));
  // The log line follows the hand-over.
  for (int i = 0; i < 100 && h.sink->CountMessage("keyFrame from Gst request by default") == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(h.sink->CountMessage("keyFrame from Gst request by default"), 1);

  const int64_t t0 = h.clock.load();
  h.clock = t0 + 999;
  pushUpstream(h, "GstForceKeyUnit");
  EXPECT_EQ(h.sink->CountMessage("keyFrame from Gst request!"), 0);
  h.clock = t0 + 1000;
  pushUpstream(h, "GstForceKeyUnit");
  EXPECT_EQ(h.sink->CountMessage("keyFrame from Gst request!"), 1);
  EXPECT_EQ(drain(*h.gst, 300ms), 1);
}

TEST(GstreamerPeriodicKeyFrame, UntakenRequestIsDropped) {
  Harness h;
  Timeouts t;
  t.firstKeyFrame = 10ms;
  t.keyFramePeriod = 1h;
  t.keyFrameHandOff = 50ms;
  h.Make(kUdpText, true, t);
  h.Start();
  std::this_thread::sleep_for(300ms);  // first request offered and withdrawn by now
  EXPECT_FALSE(h.gst->RequestKeyFrameFromGST.TakeFor(100ms));
  EXPECT_FALSE(h.sink->Contains("keyFrame from Gst request by default"));
}

TEST(GstreamerInsertKeyFrame, EncoderEmitsAKeyFrame) {
  Harness h;
  h.Make(
      "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! "
      "vp8enc name=encoder deadline=1 keyframe-max-dist=100000 ! fakesink name=sink",
      false);
  // Not yet playing: the encoder's pad is flushing and refuses the event.
  EXPECT_EQ(h.gst->InsertKeyFrame().message(), "send EventTypeCustomUpstream res=false");

  struct Counter {
    std::atomic<int> buffers{0}, keyFrames{0};
  } counter;
  GstPad* pad = gst_element_get_static_pad(h.Element("sink"), "sink");
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer p) {
        auto* c = static_cast<Counter*>(p);
        c->buffers++;
        if (!GST_BUFFER_FLAG_IS_SET(gst_pad_probe_info_get_buffer(info),
                                    GST_BUFFER_FLAG_DELTA_UNIT))
          c->keyFrames++;
        return GST_PAD_PROBE_OK;
      },
      &counter, nullptr);
  gst_object_unref(pad);

  h.Start();
  for (int i = 0; i < 500 && counter.buffers < 5; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(counter.buffers, 5);
  ASSERT_EQ(counter.keyFrames, 1);  // only the first frame so far
  ASSERT_TRUE(h.gst->InsertKeyFrame().ok());
  EXPECT_EQ(h.sink->CountMessage("inserted keyFrame EventTypeCustomUpstream"), 1);
  for (int i = 0; i < 300 && counter.keyFrames < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(counter.keyFrames, 2);
}

TEST(GstreamerChangeBitrate, ChoosesThePropertyByTheText) {
  struct Case {
    std::string text;
    int64_t value;
    const char* property;
    unsigned want;
  } cases[] = {
      {"videotestsrc ! vp8enc name=encoder target-bitrate=100000 ! fakesink", 800000,
       "target-bitrate", 800000},
      {"videotestsrc ! x264enc name=encoder bitrate=100 ! fakesink", 1500, "bitrate", 1500},
      // A value the property cannot take still reports success.
      {"videotestsrc ! x264enc name=encoder bitrate=100 ! fakesink", -5, "bitrate", 100},
  };
  for (const auto& c : cases) {
    Harness h;
    h.Make(c.text, false);
    EXPECT_TRUE(h.gst->ChangeBitrate(c.value).ok());
    EXPECT_EQ(h.sink->CountMessage("inserted bitrate EventTypeCustomDownstream"), 1);
    guint v = 0;
    g_object_get(h.Element("encoder"), c.property, &v, nullptr);
    EXPECT_EQ(v, c.want) << c.text;
  }
}

TEST(GstreamerEncoderOperations, FailWithoutEncoder) {
  Harness h;
  h.Make("videotestsrc ! fakesink", false);
  EXPECT_EQ(h.gst->InsertKeyFrame().message(), "Could not find element with name encoder");
  EXPECT_EQ(h.gst->ChangeBitrate(1).message(), "Could not find element with name encoder");
}

// A UDP socket on 127.0.0.1 that receives what a pipeline's UDP sink sends.
class UdpReceiver {
 public:
  UdpReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpReceiver() { ::close(fd_); }
  int Port() const { return port_; }
  // Reads every datagram waiting now: their number and their bytes.
  std::pair<uint64_t, uint64_t> Drain() {
    uint64_t n = 0, bytes = 0;
    std::vector<char> buf(65536);
    for (;;) {
      ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
      if (got < 0) break;
      ++n;
      bytes += static_cast<uint64_t>(got);
    }
    return {n, bytes};
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A buffer of `size` bytes, filled.
GstBuffer* bufferOf(size_t size) {
  GstBuffer* b = gst_buffer_new_allocate(nullptr, size, nullptr);
  gst_buffer_memset(b, 0, 0x5a, size);
  return b;
}

// What the encoder sent on and what the UDP sink was handed, against what
// arrived on loopback: single buffers and buffer lists alike, from a real
// encoder and payloader, and nothing from pipelines without those elements.
TEST(GstreamerSent, CountsEncodedFramesAndSentPackets) {
  struct Case {
    const char* name;
    std::string text;                         // {port}: the receiver's port
    std::vector<std::vector<size_t>> pushes;  // through "src": one buffer, or a list of them
    uint64_t wantFrames;
    bool sends;  // the pipeline has a counted UDP sink
  } cases[] = {
      {"single buffers",
       "appsrc name=src ! queue name=encoder ! udpsink name=udpsink "
       "host=127.0.0.1 port={port}",
       {{100}, {1200}, {1}},
       3,
       true},
      {"buffer lists",
       "appsrc name=src ! queue name=encoder ! udpsink name=udpsink "
       "host=127.0.0.1 port={port}",
       {{100, 200, 300}, {1000}, {50, 60}},
       6,
       true},
      {"real encoder and payloader",
       "videotestsrc num-buffers=12 ! video/x-raw,width=320,height=240,framerate=30/1 ! "
       "vp8enc name=encoder deadline=1 ! rtpvp8pay mtu=300 ! udpsink name=udpsink "
       "host=127.0.0.1 port={port}",
       {},
       12,
       true},
      {"other element names",
       "videotestsrc num-buffers=5 ! vp8enc deadline=1 ! rtpvp8pay ! "
       "udpsink host=127.0.0.1 port={port}",
       {},
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpReceiver rx;
    std::string text = c.text;
    text.replace(text.find("{port}"), 6, std::to_string(rx.Port()));
    Harness h;
    h.Make(text, false);
    EXPECT_EQ(h.gst->Sent().packets, 0u);
    if (!c.pushes.empty()) {
      // appsrc keeps what is pushed before the pipeline plays.
      h.Start();
      GstElement* src = h.Element("src");
      for (const auto& push : c.pushes) {
        GstFlowReturn ret = GST_FLOW_OK;
        if (push.size() == 1) {
          g_signal_emit_by_name(src, "push-buffer", bufferOf(push[0]), &ret);
        } else {
          GstBufferList* list = gst_buffer_list_new();
          for (size_t size : push) gst_buffer_list_add(list, bufferOf(size));
          g_signal_emit_by_name(src, "push-buffer-list", list, &ret);
          gst_buffer_list_unref(list);
        }
        ASSERT_EQ(ret, GST_FLOW_OK);
      }
      GstFlowReturn ret = GST_FLOW_OK;
      g_signal_emit_by_name(src, "end-of-stream", &ret);
    } else {
      h.Start();
    }
    for (int i = 0; i < 1000 && !h.gst->Done.IsClosed(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(h.gst->Done.IsClosed()) << "no end of stream";
    auto [packets, bytes] = rx.Drain();
    const SentCounts sent = h.gst->Sent();
    EXPECT_EQ(sent.frames, c.wantFrames);
    if (c.sends) {
      EXPECT_GT(packets, 0u);
      EXPECT_EQ(sent.packets, packets);
      EXPECT_EQ(sent.bytes, bytes);
    } else {
      EXPECT_GT(packets, 0u) << "the pipeline sent nothing at all";
      EXPECT_EQ(sent.packets, 0u);
      EXPECT_EQ(sent.bytes, 0u);
    }
    if (!c.pushes.empty()) {
      uint64_t pushedPackets = 0, pushedBytes = 0;
      for (const auto& push : c.pushes)
        for (size_t size : push) ++pushedPackets, pushedBytes += size;
      EXPECT_EQ(sent.packets, pushedPackets);
      EXPECT_EQ(sent.bytes, pushedBytes);
    } else if (c.sends) {
      // A payloader cuts each frame into at least one packet.
      EXPECT_GE(sent.packets, sent.frames);
    }
  }
}

TEST(GstreamerRun, EndOfStreamStopsTheRunner) {
  Harness h;
  h.Make("videotestsrc num-buffers=5 ! video/x-raw,width=320,height=240 ! fakesink", false);
  EXPECT_TRUE(h.gst->Run().ok());
  EXPECT_TRUE(h.gst->Done.IsClosed());
  // Pipelines are numbered across the process: pipeline0, pipeline1...
  EXPECT_TRUE(
      h.sink->Matches("\tGot EOS message, will quit, msg=\\[pipeline[0-9]+\\] EOS - "
                      "End-of-stream reached in the pipeline\n"));
  EXPECT_TRUE(
      h.sink->Matches("\tmsg from pipeline \\[pipeline[0-9]+\\] STATE-CHANGED - "
                      "State changed from NULL to READY\n"));
  EXPECT_EQ(h.sink->CountMessage("gstreamer stopped"), 1);
  GstState cur;
  gst_element_get_state(h.gst->Pipeline(), &cur, nullptr, 0);
  EXPECT_EQ(cur, GST_STATE_NULL);
}

TEST(GstreamerRun, ErrorMessageStopsTheRunner) {
  Harness h;
  h.Make("videotestsrc ! video/x-raw,width=320,height=240 ! identity error-after=3 ! fakesink",
         false);
  EXPECT_TRUE(h.gst->Run().ok());
  EXPECT_TRUE(h.gst->Done.IsClosed());
  EXPECT_TRUE(
      h.sink->Matches("\tGot Error message, will quit, msg=\\[identity[0-9]+\\] ERROR - .+\n"));
}

// The runner's callbacks on the default main context go with the runner,
// even when the loop ends before the start-up check for an early Stop has
// run: a source left behind would call into a destroyed runner the next
// time anyone runs that context.
TEST(GstreamerRun, LeavesNoCallbackOnTheMainContext) {
  Harness h;
  h.Make("videotestsrc num-buffers=5 ! video/x-raw,width=320,height=240 ! fakesink", false);
  // A source that is always ready at the bus watch's priority holds back the
  // idle sources until the pipeline has ended.
  SourcePtr busy(g_idle_source_new());
  g_source_set_priority(busy.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(
      busy.get(),
      [](gpointer) -> gboolean {
        g_usleep(1000);
        return G_SOURCE_CONTINUE;
      },
      nullptr, nullptr);
  g_source_attach(busy.get(), nullptr);
  auto st = h.gst->Run();
  busy.reset();
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(h.gst->Done.IsClosed());

  const void* runner = h.gst.get();
  h.gst.reset();
  // Compares the address only; nothing is read through it.
  EXPECT_EQ(g_main_context_find_source_by_user_data(nullptr, const_cast<void*>(runner)), nullptr);
}

TEST(GstreamerRun, PipelineThatCannotPlay) {
  Harness h;
  h.Make("filesrc location=/nonexistent/file ! fakesink", false);
  auto st = h.gst->Run();
  EXPECT_EQ(st.message(), "Failed to change state to PLAYING");
  EXPECT_TRUE(h.gst->PlayRequested.IsClosed());
  EXPECT_EQ(h.sink->CountMessage("ERROR start main loop! err=Failed to change state to PLAYING"),
            1);
  EXPECT_FALSE(h.gst->Done.IsClosed());
}

TEST(GstreamerStop, ActsOnceFromConcurrentCallers) {
  Harness h;
  h.Make(kUdpText, false);
  EXPECT_FALSE(h.gst->PlayRequested.IsClosed());
  h.Start();
  EXPECT_TRUE(h.gst->PlayRequested.WaitFor(5s));
  h.WaitActive();
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { h.gst->Stop(); });
  for (auto& c : callers) c.join();
  h.runner.join();
  EXPECT_TRUE(h.runStatus.ok());
  EXPECT_EQ(h.sink->CountMessage("gstreamer stopped"), 1);
}

TEST(GstreamerStop, BeforeRunKeepsThePipelineDown) {
  Harness h;
  h.Make(kUdpText, false);
  h.gst->Stop();
  EXPECT_FALSE(h.gst->PlayRequested.IsClosed());
  EXPECT_TRUE(h.gst->Run().ok());
  EXPECT_TRUE(h.gst->PlayRequested.IsClosed());  // the control server need not wait
  GstState cur;
  gst_element_get_state(h.gst->Pipeline(), &cur, nullptr, 0);
  EXPECT_EQ(cur, GST_STATE_NULL);
}

// ---- input source changes ----

// A live VP8 RTP sender on loopback with a fixed SSRC; plays from
// construction to destruction.
class RtpSender {
 public:
  RtpSender(int port, uint32_t ssrc, int seq) {
    std::string text =
        "videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=25/1 ! "
        "vp8enc deadline=1 ! rtpvp8pay pt=96 ssrc=" +
        std::to_string(ssrc) + " seqnum-offset=" + std::to_string(seq) +
        " ! udpsink host=127.0.0.1 port=" + std::to_string(port);
    pipeline_ = gst_parse_launch(text.c_str(), nullptr);
    if (pipeline_ != nullptr) {
      gst_object_ref_sink(pipeline_);
      gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
  }
  ~RtpSender() {
    if (pipeline_ == nullptr) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  bool Ok() const { return pipeline_ != nullptr; }

 private:
  GstElement* pipeline_ = nullptr;
};

TEST(GstreamerInputSource, FollowsEachNewSenderAndAsksForAKeyFrame) {
  Harness h;
  Timeouts t;
  t.firstKeyFrame = 1h;  // only the source changes ask
  t.keyFrameHandOff = 5s;
  h.Make(
      "rtpbin name=rtpbin latency=20 udpsrc name=udpsrc address=127.0.0.1 port=0 "
      "caps=application/x-rtp,media=(string)video,clock-rate=(int)90000,encoding-name=VP8 ! "
      "rtpbin. rtpbin. ! rtpvp8depay name=rtpdepay ! fakesink name=sink async=false",
      true, t);
  h.Start();
  h.WaitActive();
  gint port = 0;
  g_object_get(h.Element("udpsrc"), "port", &port, nullptr);
  ASSERT_NE(port, 0);

  std::atomic<int> depayed{0};
  GstPad* out = gst_element_get_static_pad(h.Element("rtpdepay"), "src");
  gst_pad_add_probe(
      out, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer n) {
        ++*static_cast<std::atomic<int>*>(n);
        return GST_PAD_PROBE_OK;
      },
      &depayed, nullptr);
  gst_object_unref(out);
  const auto waitFrames = [&](int n) {
    const int until = depayed.load() + n;
    for (int i = 0; i < 500 && depayed.load() < until; ++i) std::this_thread::sleep_for(10ms);
    return depayed.load() >= until;
  };

  // Each sender restarts with a new SSRC and new sequence numbers while the
  // one before still sends: the old source's data is dropped, the newest
  // one's reaches the depayloader, and every change asks for a key frame.
  struct Step {
    uint32_t ssrc;
    int seq;
    bool asks;  // the first source is linked by the parser and asks nothing
  } steps[] = {{111, 100, false}, {222, 40000, true}, {333, 7, true}};
  std::vector<std::unique_ptr<RtpSender>> senders;
  for (const auto& s : steps) {
    senders.push_back(std::make_unique<RtpSender>(port, s.ssrc, s.seq));
    ASSERT_TRUE(senders.back()->Ok());
    EXPECT_EQ(h.gst->RequestKeyFrameFromGST.TakeFor(s.asks ? 5s : 300ms).has_value(), s.asks)
        << s.ssrc;
    EXPECT_TRUE(waitFrames(10)) << s.ssrc;
    if (senders.size() > 2) senders.erase(senders.begin());  // the oldest stops
    EXPECT_FALSE(h.gst->Done.IsClosed()) << s.ssrc << "\n" << h.sink->Text();
  }
  EXPECT_EQ(h.sink->CountMessage("input source changed to recv_rtp_src_0_222_96"), 1);
  EXPECT_EQ(h.sink->CountMessage("input source changed to recv_rtp_src_0_333_96"), 1);
  EXPECT_EQ(h.sink->CountMessage("keyFrame from Gst request for the new input source"), 2);
  std::this_thread::sleep_for(200ms);  // what the old source still held is dropped, no error
  EXPECT_FALSE(h.gst->Done.IsClosed()) << h.sink->Text();
}

}  // namespace
}  // namespace vf::gstreamer
