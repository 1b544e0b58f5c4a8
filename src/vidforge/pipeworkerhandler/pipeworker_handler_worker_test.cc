// The handler driving the real worker program with a real pipeline.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tools/workerproto/exit_status.h"
#include "vidforge/pipeworkerhandler/handler_test_support.h"
#include "vidforge/pipeworkerhandler/pipeworker_handler.h"

namespace vf::pipeworkerhandler {
namespace {

using testsupport::Entry;
using testsupport::freePort;
using namespace std::chrono_literals;

const std::string kWorker = VF_BINARY_DIR "/cmd/pipeworker/pipeworker";

// VP8 in, H.264 out, 640x360 at 25 fps and 800 kbit/s, without image freeze.
std::string vp8ToH264Pipeline(int32_t inPort, int32_t outPort) {
  return "rtpbin name=rtpbin udpsrc name=udpsrc port=" + std::to_string(inPort) +
         " caps=application/x-rtp,media=(string)video,clock-rate=(int)90000,encoding-name=VP8 ! "
         "rtpbin. rtpbin. ! rtpvp8depay name=rtpdepay ! vp8dec name=decoder ! queue ! "
         "videoconvert ! videoscale add-borders=true ! videorate ! "
         "video/x-raw,width=640,height=360,pixel-aspect-ratio=1/1,framerate=25/1 ! queue ! "
         "x264enc name=encoder speed-preset=ultrafast tune=zerolatency bitrate=800 aud=false "
         "key-int-max=108000 vbv-buf-capacity=200 "
         "option-string=slice-max-size=1300:scenecut=100 ! video/x-h264,profile=baseline ! "
         "rtph264pay pt=96 ! "
         "application/x-rtp,media=(string)video,clock-rate=(int)90000,ssrc=(uint)1234,"
         "encoding-name=(string)H264 ! udpsink name=udpsink host=127.0.0.1 port=" +
         std::to_string(outPort);
}

struct Worker : testsupport::HandlerUnderTest {
  Worker(int32_t pingTimeoutMS, bool withCallback)
      : HandlerUnderTest(vp8ToH264Pipeline(freePort(SOCK_DGRAM), freePort(SOCK_DGRAM)), kWorker,
                         withCallback ? freePort() : 0, pingTimeoutMS) {}
};

TEST(PipeworkerHandlerWithWorker, ControlsARunningPipelineAndHearsItsKeyFrameRequests) {
  Worker w(5000, true);
  ASSERT_TRUE(w.handler);
  // The owner's loop: takes the worker's key-frame requests.
  std::optional<sync::Token> requested;
  std::chrono::steady_clock::duration requestedAfter{};
  auto started = std::chrono::steady_clock::now();
  std::thread owner([&] {
    requested = w.listener.KeyFrames.TakeFor(10s);
    requestedAfter = std::chrono::steady_clock::now() - started;
  });
  ASSERT_TRUE(w.handler->Run().ok());

  // Early calls fail while the worker comes up; the client reconnects.
  absl::Status st;
  for (int i = 0; i < 100; ++i) {
    st = w.handler->Ping();
    if (st.ok()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(st.ok()) << st;
  st = w.handler->SetBitrate(900);
  EXPECT_TRUE(st.ok()) << st;
  st = w.handler->InsertKeyFrame();
  EXPECT_TRUE(st.ok()) << st;
  EXPECT_EQ(w.sink->CountPrefix("set bitrate requested by handler!"), 1);
  EXPECT_EQ(w.sink->CountPrefix("key frame requested by handler!"), 1);

  // The worker's periodic request, about 1 s after its pipeline started.
  owner.join();
  EXPECT_TRUE(requested.has_value());
  EXPECT_GE(requestedAfter, 500ms);

  // The worker's own log lines arrive through the relay.
  std::string serving = ":";
  serving += std::to_string(w.config.processPort) + "\n";
  EXPECT_TRUE(w.sink->WaitFor([&](const Entry& e) {
    return e.level == "INFO" && e.msg.rfind("from process: ", 0) == 0 &&
           e.msg.find("Start serve at ") != std::string::npos &&
           e.msg.find(serving) != std::string::npos;
  }));

  EXPECT_FALSE(w.handler->Done().IsClosed());
  w.handler->Stop();
  EXPECT_TRUE(w.sink->WaitForMsg("writer exited, isErrPipe=false"));
  w.handler.reset();
  EXPECT_EQ(w.sink->CountPrefix("Gstreamer was down"), 0);
  EXPECT_EQ(w.listener.Ends(), 0);
  EXPECT_EQ(w.sink->CountPrefix("error kill process"), 0);
}

TEST(PipeworkerHandlerWithWorker, WorkerWithoutPingsEndsWithItsWatchdogStatus) {
  Worker w(800, false);
  ASSERT_TRUE(w.handler);
  ASSERT_TRUE(w.handler->Run().ok());
  ASSERT_TRUE(w.listener.WaitEnded(20s));
  EXPECT_EQ(w.listener.ExitCodeAtEnd(), workerproto::kExitPingTimeout);
  EXPECT_EQ(w.handler->ExitCode(), workerproto::kExitPingTimeout);
  EXPECT_EQ(w.sink->Count([](const Entry& e) {
    return e.level == "ERROR" && e.msg == "Gstreamer was down!!! err=exit status 33";
  }),
            1);
  EXPECT_TRUE(w.sink->WaitFor([](const Entry& e) {
    return e.msg.rfind("from process: ", 0) == 0 &&
           e.msg.find("Ping timeout!!") != std::string::npos;
  }));
}

}  // namespace
}  // namespace vf::pipeworkerhandler
