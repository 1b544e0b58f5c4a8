// Malformed input that gets past the relay: valid RTP headers in front of
// random payloads, for each input codec's real pipeline text, into a worker
// that plays a good stream. The worker must skip what it cannot parse or
// decode and keep running (a restart is for a worker that died), and the
// good stream after the garbage must come out again.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "configs/gstconfig.h"
#include "harness.h"
#include "vidforge/vidforge.pb.h"

namespace vf::workertest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Case {
  const char* name;
  int32_t codec;
  const char* encoder;  // the good sender's encoder and payloader
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A UDP socket that sends RTP with valid headers and random payloads.
class GarbageSender {
 public:
  explicit GarbageSender(int port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }

  // `count` packets at `perSecond`, ten to a timestamp, as a 90 kHz stream.
  void Send(int count, int perSecond) {
    std::mt19937 rng(0x5EED);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      std::vector<uint8_t> d(12 + 100 + rng() % 1100);
      for (auto& b : d) b = static_cast<uint8_t>(rng());
      d[0] = 0x80;  // version 2, no padding, extension or CSRC
      d[1] = static_cast<uint8_t>(96 | ((i % 10 == 9) ? 0x80 : 0));
      d[2] = static_cast<uint8_t>(i >> 8);
      d[3] = static_cast<uint8_t>(i);
      const uint32_t ts = static_cast<uint32_t>(i / 10) * 3600;
      for (int k = 0; k < 4; ++k) d[4 + k] = static_cast<uint8_t>(ts >> (24 - 8 * k));
      for (int k = 0; k < 4; ++k) d[8 + k] = static_cast<uint8_t>(0xBADC0DE >> (24 - 8 * k));
      (void)::send(fd_.Get(), d.data(), d.size(), 0);
      std::this_thread::sleep_until(start + i * 1000ms / perSecond);
    }
  }

 private:
  sys::UniqueFd fd_;
};

// The output of these tests: 160x120 at 15 fps, 200 kbit/s.
vidforge::Quality smallOutput() {
  vidforge::Quality quality;
  quality.set_width(160);
  quality.set_height(120);
  quality.set_framerate(15);
  quality.set_bitratekbitsec(200);
  return quality;
}

class WorkerMalformedInput : public ::testing::TestWithParam<Case> {};

TEST_P(WorkerMalformedInput, SkipsItKeepsRunningAndTranscodesGoodInputAfterIt) {
  const Case& c = GetParam();
  const int inPort = FreePort(SOCK_DGRAM);
  UdpReceiver target;
  const vidforge::Quality quality = smallOutput();
  std::string text = configs::BuildGstCommand(quality, c.codec, vidforge::H264, inPort,
                                              target.Port(), 96, 77, 90000, false, "127.0.0.1");
  const std::string udpsrc = "udpsrc name=udpsrc ";
  ASSERT_NE(text.find(udpsrc), std::string::npos) << text;
  if (text.find("address=") == std::string::npos) {
    text.insert(text.find(udpsrc) + udpsrc.size(), "address=127.0.0.1 ");
  }
  auto worker = StartWorker(FreePort(SOCK_STREAM), text, 0);
  ASSERT_TRUE(worker->WaitStdout("State changed from PAUSED to PLAYING", 10s)) << worker->Stdout();

  // A good stream first, so that the pipeline plays; then garbage from
  // another socket into it; then the good stream alone again.
  auto countPackets = [&](int want, std::chrono::seconds within) {
    int packets = 0;
    const auto until = Clock::now() + within;
    while (packets < want && Clock::now() < until) {
      if (target.Recv(500ms)) ++packets;
    }
    return packets;
  };
  auto sender = std::make_unique<GstPipeline>(fmt::format(
      "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=15/1 "
      "! {} ! udpsink host=127.0.0.1 port={}",
      c.encoder, inPort));
  ASSERT_TRUE(sender->Ok());
  ASSERT_GE(countPackets(10, 20s), 10) << worker->Stdout() << worker->Stderr();
  sender.reset();

  GarbageSender garbage(inPort);
  garbage.Send(1500, 500);
  // Give the last packets time to pass the jitter buffer and decoder.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(worker->Running()) << worker->Stdout();
  while (target.Recv(100ms)) {
  }

  sender = std::make_unique<GstPipeline>(fmt::format(
      "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=15/1 "
      "! {} ! udpsink host=127.0.0.1 port={}",
      c.encoder, inPort));
  ASSERT_TRUE(sender->Ok());
  EXPECT_GE(countPackets(30, 20s), 30) << worker->Stdout() << worker->Stderr();
  EXPECT_TRUE(worker->Running());
  EXPECT_EQ(worker->Stdout().find("will quit"), std::string::npos) << worker->Stdout();
}

// A sender in another codec than the output expects: packets arrive, no
// picture comes of them. The worker's answer to a ping says so, with what
// arrives, until a picture is decoded again.
TEST(WorkerUndecodableInput, PingAnswersTellItWithWhatArrivesUntilAPictureComes) {
  const int inPort = FreePort(SOCK_DGRAM);
  const int controlPort = FreePort(SOCK_STREAM);
  UdpReceiver target;
  const vidforge::Quality quality = smallOutput();
  const std::string text =
      configs::BuildGstCommand(quality, vidforge::H264, vidforge::H264, inPort, target.Port(), 96,
                               77, 90000, false, "127.0.0.1");
  auto worker = StartWorker(controlPort, text, 60000);  // a watchdog takes the pings
  ASSERT_TRUE(worker->WaitStdout("State changed from PAUSED to PLAYING", 10s)) << worker->Stdout();
  bool connected = false;
  auto client = WorkerClient(controlPort, &connected);
  ASSERT_TRUE(connected);
  auto ping = [&] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    ::gstreamer::PingResponse resp;
    EXPECT_TRUE(client->Ping(&ctx, ::gstreamer::PingRequest(), &resp).ok());
    return resp;
  };
  // The first answer that satisfies `want` within `within`.
  auto pingUntil = [&](auto want, std::chrono::seconds within) {
    const auto until = Clock::now() + within;
    auto resp = ping();
    while (!want(resp) && Clock::now() < until) {
      std::this_thread::sleep_for(200ms);
      resp = ping();
    }
    return resp;
  };

  auto vp8 = std::make_unique<GstPipeline>(fmt::format(
      "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=15/1 "
      "! vp8enc deadline=1 ! rtpvp8pay pt=101 ssrc=3405691582 ! udpsink host=127.0.0.1 port={}",
      inPort));
  ASSERT_TRUE(vp8->Ok());
  EXPECT_FALSE(ping().inputundecodable()) << "not before a few seconds of it";
  auto during = pingUntil([](const auto& r) { return r.inputundecodable(); }, 20s);
  ASSERT_TRUE(during.inputundecodable()) << worker->Stdout();
  EXPECT_EQ(during.lastpayloadtype(), 101u);
  EXPECT_EQ(during.lastssrc(), 3405691582u);
  EXPECT_GT(during.packetswithoutpicture(), 30u);
  EXPECT_EQ(during.picturesdecoded(), 0u);
  vp8.reset();

  GstPipeline h264(fmt::format(
      "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=15/1 "
      "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 ! "
      "rtph264pay pt=96 config-interval=-1 ! udpsink host=127.0.0.1 port={}",
      inPort));
  ASSERT_TRUE(h264.Ok());
  auto after = pingUntil([](const auto& r) { return !r.inputundecodable(); }, 20s);
  EXPECT_FALSE(after.inputundecodable()) << worker->Stdout();
  EXPECT_GT(after.picturesdecoded(), 0u);
  EXPECT_EQ(after.lastpayloadtype(), 96u);
}

INSTANTIATE_TEST_SUITE_P(
    InputCodecs, WorkerMalformedInput,
    ::testing::Values(Case{"H264", vidforge::H264,
                           "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 ! "
                           "rtph264pay pt=96 config-interval=-1"},
                      Case{"H265", vidforge::H265,
                           "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=15 ! "
                           "rtph265pay pt=96 config-interval=-1"},
                      Case{"VP8", vidforge::VP8,
                           "vp8enc deadline=1 keyframe-max-dist=15 ! rtpvp8pay pt=96"},
                      Case{"VP9", vidforge::VP9,
                           "vp9enc deadline=1 cpu-used=8 keyframe-max-dist=15 ! rtpvp9pay pt=96"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vf::workertest
