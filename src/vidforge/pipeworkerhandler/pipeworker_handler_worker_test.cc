// The handler driving the real worker program with a real pipeline.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tools/workerproto/exit_status.h"
#include "tools/workerproto/worker_secret.h"
#include "vidforge/pipeworkerhandler/handler_test_support.h"
#include "vidforge/pipeworkerhandler/pipeworker_handler.h"

namespace vf::pipeworkerhandler {
namespace {

using testsupport::Entry;
using testsupport::freePort;
using namespace std::chrono_literals;

// Runs the real pipeworker binary, found under the build directory, through the handler with a
// real VP8-to-H.264 pipeline, and checks three things. Calls and the worker's key-frame requests
// travel both ways. The worker refuses gRPC calls that lack the output's secret. The worker's
// watchdog ends it with its own exit status when no pings arrive. Each test builds a Worker
// fixture, calls Run, and then polls Ping until the worker answers, because the worker takes a
// while to start serving.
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
  // Two fresh UDP ports serve as the pipeline's RTP input and output. The callback port is a free
  // TCP port when withCallback is set, and 0 otherwise.
  Worker(int32_t pingTimeoutMS, bool withCallback)
      : HandlerUnderTest(vp8ToH264Pipeline(freePort(SOCK_DGRAM), freePort(SOCK_DGRAM)), kWorker,
                         withCallback ? freePort() : 0, pingTimeoutMS) {}
};

TEST(PipeworkerHandlerWithWorker, ControlsARunningPipelineAndHearsItsKeyFrameRequests) {
  // The 5000 ms ping timeout leaves the polling loop below plenty of room, so the watchdog does
  // not fire during the test.
  Worker w(5000, true);
  ASSERT_TRUE(w.handler);
  // The owner's loop: takes the worker's key-frame requests.
  std::optional<sync::Token> requested;
  std::chrono::steady_clock::duration requestedAfter{};
  auto started = std::chrono::steady_clock::now();
  // Runs on its own thread because TakeFor blocks for up to 10 s while the main thread drives the
  // handler.
  std::thread owner([&] {
    // Stays empty if no key-frame request arrives within 10 s, which makes the has_value check
    // below fail.
    requested = w.listener.KeyFrames.TakeFor(10s);
    // Measured from before Run, so the interval includes the worker's start-up.
    requestedAfter = std::chrono::steady_clock::now() - started;
  });
  ASSERT_TRUE(w.handler->Run().ok());

  // Early calls fail while the worker comes up; the client reconnects.
  absl::Status st;
  // Up to 100 tries 100 ms apart, about 10 s in all, before the last status is reported.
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
  // A request that arrived sooner than 500 ms after start would not be the periodic one.
  EXPECT_GE(requestedAfter, 500ms);

  // The worker's own log lines arrive through the relay.
  std::string serving = ":";
  // The trailing newline anchors the port at the end of the line, so port 5000 does not match a
  // line ending in ":50001".
  serving += std::to_string(w.config.processPort) + "\n";
  EXPECT_TRUE(w.sink->WaitFor([&](const Entry& e) {
    return e.level == "INFO" && e.msg.rfind("from process: ", 0) == 0 &&
           e.msg.find("Start serve at ") != std::string::npos &&
           e.msg.find(serving) != std::string::npos;
  }));

  // The worker must still be running before Stop, or the checks after it would prove nothing about
  // Stop.
  EXPECT_FALSE(w.handler->Done().IsClosed());
  w.handler->Stop();
  // Waiting for the writer to exit before reset makes sure the teardown's log lines are in the
  // sink before they are counted.
  EXPECT_TRUE(w.sink->WaitForMsg("writer exited, isErrPipe=false"));
  w.handler.reset();
  // Stop must end the worker without the handler logging it as down, without telling the listener
  // of an end, and without a failed kill.
  EXPECT_EQ(w.sink->CountPrefix("Gstreamer was down"), 0);
  EXPECT_EQ(w.listener.Ends(), 0);
  EXPECT_EQ(w.sink->CountPrefix("error kill process"), 0);
}

// The file is read whole and in binary because cmdline and environ separate their entries with NUL
// bytes. A file that cannot be opened yields an empty string.
std::string readProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts only lines relayed from the worker that contain part anywhere in them.
int countFromProcess(testsupport::CaptureSink& sink, const std::string& part) {
  return sink.Count([&](const Entry& e) {
    return e.msg.rfind("from process: ", 0) == 0 && e.msg.find(part) != std::string::npos;
  });
}

// Every local user can read a process's command line and reach its loopback
// ports: the worker's command line holds no secret, the secret is gone from
// its environment once read, and a local process without the output's secret
// cannot steer the worker, while the handler, which has it, still can.
TEST(PipeworkerHandlerWithWorker, ServesOnlyCallsThatCarryTheOutputsSecret) {
  // The 10000 ms timeout reappears as "-pingTimeout=10000" in the command line that is expected
  // below.
  Worker w(10000, true);
  ASSERT_TRUE(w.handler);
  ASSERT_TRUE(w.handler->Run().ok());
  absl::Status st;
  for (int i = 0; i < 100; ++i) {
    st = w.handler->Ping();
    if (st.ok()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(st.ok()) << st;

  const auto pids = w.listener.Pids();
  ASSERT_FALSE(pids.empty());
  // The most recently started process is the worker that is running now.
  const pid_t pid = pids.back();
  const std::string cmdline = readProcFile(pid, "cmdline");
  // Every argument, the last one included, ends with a NUL, and no argument carries the secret.
  EXPECT_EQ(cmdline, kWorker + std::string(1, '\0') +
                         "-port=" + std::to_string(w.config.processPort) + std::string(1, '\0') +
                         "-callbackGrpcAddress=" + w.config.CallbackFromProcessGrpcAddress() +
                         std::string(1, '\0') + "-pipeline=" + w.config.pipeline +
                         std::string(1, '\0') + "-pingTimeout=10000" + std::string(1, '\0'));
  EXPECT_EQ(cmdline.find(w.config.secret), std::string::npos);
  const std::string environ = readProcFile(pid, "environ");
  // A non-empty environment keeps the secret check below from passing on an empty read.
  ASSERT_FALSE(environ.empty());
  EXPECT_EQ(environ.find(w.config.secret), std::string::npos);

  auto other = NewWorkerSecret();
  ASSERT_TRUE(other.ok());
  // Three wrong secrets are tried: no metadata at all, a freshly generated secret, and the real
  // secret minus its first character.
  for (const std::string& secret : {std::string(), *other, w.config.secret.substr(1)}) {
    SCOPED_TRACE(secret);
    // Talks straight to the worker's port, as any local process could, without going through the
    // handler.
    auto stub = gstreamer::Pipeworker::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(w.config.processPort), grpc::InsecureChannelCredentials()));
    auto context = [&](grpc::ClientContext& ctx) {
      // The deadline turns a hung call into a failure instead of a stuck test.
      ctx.set_deadline(std::chrono::system_clock::now() + 10s);
      if (!secret.empty()) ctx.AddMetadata(workerproto::kWorkerSecretMetadata, secret);
    };
    gstreamer::SetBitrateRequest bitrate;
    bitrate.set_bitrate(20);
    gstreamer::SetBitrateResponse bitrateResponse;
    // Each call gets its own context because a gRPC ClientContext serves a single call.
    grpc::ClientContext c1, c2, c3, c4;
    context(c1);
    context(c2);
    context(c3);
    context(c4);
    gstreamer::RequestKeyFrameResponse keyResponse;
    gstreamer::PingResponse pingResponse;
    gstreamer::StatsResponse statsResponse;
    // All four methods, Ping and Stats included, must refuse with UNAUTHENTICATED.
    for (const grpc::Status& got :
         {stub->SetBitrate(&c1, bitrate, &bitrateResponse),
          stub->RequestKeyFrame(&c2, gstreamer::RequestKeyFrameRequest(), &keyResponse),
          stub->Ping(&c3, gstreamer::PingRequest(), &pingResponse),
          stub->Stats(&c4, gstreamer::StatsRequest(), &statsResponse)})
      EXPECT_EQ(got.error_code(), grpc::StatusCode::UNAUTHENTICATED) << got.error_message();
  }

  // The handler's own call goes through; its log line is the only one of
  // its kind, so none of the refused calls reached the encoder.
  st = w.handler->SetBitrate(900);
  EXPECT_TRUE(st.ok()) << st;
  EXPECT_TRUE(w.sink->WaitFor([&](const Entry& e) {
    return e.msg.rfind("from process: ", 0) == 0 &&
           e.msg.find("inserted bitrate") != std::string::npos;
  }));
  EXPECT_EQ(countFromProcess(*w.sink, "inserted bitrate"), 1);
  // This test asks for no key frame, so a single inserted keyFrame line would have to come from a
  // refused call.
  EXPECT_EQ(countFromProcess(*w.sink, "inserted keyFrame"), 0);
  // The secret must not appear in any log line, whether the handler's own or one relayed from the
  // worker.
  EXPECT_EQ(w.sink->Count(
                [&](const Entry& e) { return e.msg.find(w.config.secret) != std::string::npos; }),
            0);
  EXPECT_FALSE(w.handler->Done().IsClosed());
}

TEST(PipeworkerHandlerWithWorker, WorkerWithoutPingsEndsWithItsWatchdogStatus) {
  // No callback port is set, and the test never calls Ping, so the 800 ms watchdog expires on its
  // own.
  Worker w(800, false);
  ASSERT_TRUE(w.handler);
  ASSERT_TRUE(w.handler->Run().ok());
  ASSERT_TRUE(w.listener.WaitEnded(20s));
  // The listener and the handler must both report the watchdog's exit code.
  EXPECT_EQ(w.listener.ExitCodeAtEnd(), workerproto::kExitPingTimeout);
  EXPECT_EQ(w.handler->ExitCode(), workerproto::kExitPingTimeout);
  // Exactly one ERROR line reports the worker as down.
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
