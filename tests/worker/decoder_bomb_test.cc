// Decoder bombs against the real worker: per input codec, RTP whose frame
// headers (or parameter sets) declare a picture far over the worker's bound,
// a couple of kilobytes each, 10 packets a second. The worker must drop them
// before its decoder allocates (its peak RSS stays under kPeakRssBound), keep
// running, count them in Stats, and decode a good stream sent after them.
// Each case prints the worker's peak RSS after the bombs and at the end.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "configs/gstconfig.h"
#include "harness.h"
#include "tools/sys/unique_fd.h"
#include "vidforge/vidforge.pb.h"

namespace vf::workertest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A worker that decodes a 320x240 input and encodes 320x240 H.264 peaks at
// well under 100 MiB (more under the sanitizers); a VP8 or VP9 bomb of
// 16383x16383 that reaches the decoder takes it to about 900 MiB.
constexpr uint64_t kPeakRssBound = (kSanitized ? 400ull : 200ull) << 20;
constexpr int kBombs = 20;
constexpr auto kBombGap = 100ms;  // 10 packets a second
constexpr size_t kBombBytes = 2000;
constexpr int kOutPacketsWanted = 20;
constexpr auto kMediaDeadline = 30s;

// Filler that compresses to nothing in particular.
Bytes noise(size_t n, uint32_t seed) {
  Bytes out(n);
  for (auto& b : out) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A VP8 key frame of 16383x16383 behind its RTP payload descriptor (S bit).
Bytes vp8Bomb() {
  const uint32_t partSize = 100;
  const uint32_t tag = (partSize << 5) | (1u << 4);  // shown key frame, version 0
  return concat({{0x10, uint8_t(tag), uint8_t(tag >> 8), uint8_t(tag >> 16), 0x9d, 0x01, 0x2a, 0xff,
                  0x3f, 0xff, 0x3f},
                 noise(kBombBytes, 8)});
}

// A VP9 profile 0 key frame of 16383x16383 behind a descriptor that opens and
// closes the frame (B and E bits).
Bytes vp9Bomb() {
  // frame marker 2, profile 0, shown key frame, sync code, BT.601, studio
  // range, width - 1 and height - 1 = 16382, no render size.
  return concat(
      {{0x0c, 0x82, 0x49, 0x83, 0x42, 0x43, 0xff, 0xe3, 0xff, 0xe0}, noise(kBombBytes, 9)});
}

// H.264: an SPS of 16000x16000 (1000 x 1000 macroblocks), a PPS, an IDR slice.
std::vector<Bytes> h264Bomb() {
  return {{0x67, 0x42, 0x00, 0x33, 0xed, 0x00, 0x1f, 0x40, 0x03, 0xe8, 0xc8},
          {0x68, 0xce, 0x3c, 0x80},
          concat({{0x65, 0x88, 0x84}, noise(kBombBytes, 64)})};
}

// H.265: x265's VPS, an SPS of 16000x16000, x265's PPS, an IDR slice.
std::vector<Bytes> h265Bomb() {
  return {{0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00,
           0x9e, 0x08, 0x00, 0x00, 0x03, 0x00, 0x00, 0x3f, 0x95, 0x98, 0x09},
          {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00,
           0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x5d, 0xa0, 0x00, 0x7d, 0x02,
           0x00, 0x0f, 0xa0, 0x59, 0x65, 0xe4, 0x93, 0x08, 0x20},
          {0x44, 0x01, 0xc1, 0x72, 0xb4, 0x62, 0x40},
          concat({{0x26, 0x01, 0xaf}, noise(kBombBytes, 65)})};
}

// H.263 (RFC 2190 mode A): an intra picture of source format 16CIF,
// 1408x1152.
Bytes h263Bomb() {
  // Header: F=0 P=0 SBIT=0 EBIT=0, SRC=5, I=0 (intra). Picture: PSC, TR,
  // PTYPE with format 5 and an intra picture, PQUANT, CPM, PEI.
  return concat(
      {{0x00, 0xa0, 0x00, 0x00, 0x00, 0x00, 0x80, 0x02, 0x14, 0x0a, 0x00}, noise(kBombBytes, 63)});
}

// H.263+ (RFC 4629, P bit: the picture's two leading zero bytes left out): a
// PLUSPTYPE intra picture of the custom format 2048x2044.
Bytes h263pBomb() {
  // PSC tail and TR, PTYPE with format 7, UFEP 1, OPPTYPE format 6, MPPTYPE
  // intra, CPM 0, CPFMT aspect 2, PWI 511, PHI 511.
  return concat({{0x04, 0x00, 0x80, 0x02, 0x1c, 0xe0, 0x01, 0x00, 0x11, 0x7f, 0xff, 0xf5, 0x00},
                 noise(kBombBytes, 66)});
}

class RtpSender {
 public:
  explicit RtpSender(int port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The packets of one frame; the last one carries the marker.
  void Frame(const std::vector<Bytes>& payloads, uint8_t pt) {
    for (size_t i = 0; i < payloads.size(); ++i) {
      const bool marker = i + 1 == payloads.size();
      Bytes p = {0x80,
                 uint8_t((marker ? 0x80 : 0) | pt),
                 uint8_t(seq_ >> 8),
                 uint8_t(seq_),
                 uint8_t(ts_ >> 24),
                 uint8_t(ts_ >> 16),
                 uint8_t(ts_ >> 8),
                 uint8_t(ts_),
                 0x0b,
                 0x0b,
                 0x0b,
                 0x0b};
      p.insert(p.end(), payloads[i].begin(), payloads[i].end());
      ::send(fd_.Get(), p.data(), p.size(), 0);
      ++seq_;
    }
    ts_ += 9000;
  }

 private:
  sys::UniqueFd fd_;
  uint16_t seq_ = 1000;
  uint32_t ts_ = 90000;
};

uint64_t peakRss(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

struct BombCase {
  std::string name;
  int32_t inCodec;  // vidforge::Codecs value
  std::vector<Bytes> bomb;
  std::string sender;          // the good stream, to udpsink host=127.0.0.1 port={port}
  int64_t maxInputPixels = 0;  // 0: the worker's default
  std::string logged;          // what the worker's warning names
  // The good stream runs (and is decoded) before the bombs too; the text
  // then has no image-freeze stage, so output comes only from decoded input.
  bool running = false;
};

void PrintTo(const BombCase& c, std::ostream* os) { *os << c.name; }

class DecoderBomb : public ::testing::TestWithParam<BombCase> {};

TEST_P(DecoderBomb, IsDroppedAndTheNextGoodStreamDecodes) {
  const BombCase& c = GetParam();
  const int port = FreePort(SOCK_STREAM);
  const int inPort = FreePort(SOCK_DGRAM);
  UdpReceiver out;
  vidforge::Quality q;
  q.set_width(320);
  q.set_height(240);
  q.set_framerate(10);
  q.set_bitratekbitsec(300);
  const std::string text =
      configs::BuildGstCommand(q, c.inCodec, vidforge::H264, inPort, out.Port(), 96, 1234, 90000,
                               /*useImagefreeze=*/!c.running, "127.0.0.1");
  FakeCallback callback;
  std::vector<std::string> args{"-port=" + std::to_string(port), "-pipeline=" + text,
                                "-pingTimeout=0", "-callbackGrpcAddress=" + callback.Address()};
  if (c.maxInputPixels != 0) args.push_back(fmt::format("-maxInputPixels={}", c.maxInputPixels));
  auto w = Process::Start(WorkerSpawn(args));
  ASSERT_TRUE(w->WaitStdout("Start serve", 20s)) << w->Stdout();
  const std::string senderText = fmt::format(fmt::runtime(c.sender), fmt::arg("port", inPort));
  auto receive = [&out](int wanted) {
    int received = 0;
    const auto deadline = std::chrono::steady_clock::now() + kMediaDeadline;
    while (received < wanted && std::chrono::steady_clock::now() < deadline) {
      if (out.Recv(1000ms)) ++received;
    }
    return received;
  };
  if (c.running) {
    GstPipeline before(senderText);
    ASSERT_TRUE(before.Ok());
    ASSERT_EQ(receive(kOutPacketsWanted), kOutPacketsWanted) << w->Stdout();
  }
  // What the worker sent before the bombs, once its sender left (without the
  // image-freeze stage the output stops with its input).
  for (int i = 0; i < 100 && out.Recv(500ms); ++i) {
  }

  if (!c.running) {
    // The worker's first periodic request comes about 1 s after its start;
    // the bombs come once its window (1 s) has passed.
    ASSERT_TRUE(callback.WaitCalls(1, 10s));
    std::this_thread::sleep_for(1200ms);
  }
  RtpSender bombs(inPort);
  for (int i = 0; i < kBombs; ++i) {
    bombs.Frame(c.bomb, 96);
    std::this_thread::sleep_for(kBombGap);
  }
  // The last bombs pass the jitter buffer's latency (200 ms) and the decoder
  // before this look.
  std::this_thread::sleep_for(1s);
  const uint64_t afterBombs = peakRss(w->Pid());
  ASSERT_TRUE(w->Running()) << w->Stdout();
  EXPECT_TRUE(w->WaitStdout(c.logged, 10s)) << w->Stdout();
  if (!c.running) {
    // The drop asks the sender for a key frame through the key-unit probe
    // (the standard texts' depayloaders raise no key-unit events of their
    // own). A running output has just asked for its new source, and the
    // window may hold the drop's request back.
    EXPECT_TRUE(w->WaitStdout("keyFrame from Gst request!", 10s)) << w->Stdout();
    EXPECT_TRUE(callback.WaitCalls(2, 10s)) << "the periodic request and the drop's";
  }

  bool connected = false;
  auto client = WorkerClient(port, &connected);
  ASSERT_TRUE(connected);
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    ::gstreamer::StatsRequest req;
    ::gstreamer::StatsResponse resp;
    ASSERT_TRUE(client->Stats(&ctx, req, &resp).ok());
    // Every bomb is one rejection: its caps or its frame (a sender of
    // parameter sets in band changes the caps only once).
    EXPECT_GE(resp.oversizedpicturesdropped(), 1u);
    EXPECT_LE(resp.oversizedpicturesdropped(), uint64_t{kBombs});
    if (!c.running) {
      EXPECT_EQ(resp.framessent(), 0u) << "nothing decodable was sent yet";
    }
  }

  // A good stream from another sender: its first key frame that fits
  // starts the decoder again.
  GstPipeline good(senderText);
  ASSERT_TRUE(good.Ok());
  const int received = receive(kOutPacketsWanted);
  const uint64_t atEnd = peakRss(w->Pid());
  std::cout << fmt::format(
      "{}: worker peak RSS after the bombs {:.1f} MiB, at the end {:.1f} MiB\n", c.name,
      afterBombs / 1048576.0, atEnd / 1048576.0);
  EXPECT_EQ(received, kOutPacketsWanted) << w->Stdout() << w->Stderr();
  EXPECT_TRUE(w->Running()) << w->Stdout();
  EXPECT_LT(afterBombs, kPeakRssBound);
  EXPECT_LT(atEnd, kPeakRssBound);
  w->Signal(SIGTERM);
  w->WaitExit(10s);
}

// Key frames every 10 frames, so the good stream's first one comes soon.
const std::string kLive =
    "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=10/1 ! ";
const std::string kCif =
    "videotestsrc is-live=true pattern=ball ! video/x-raw,width=352,height=288,framerate=10/1 ! ";
const std::string kSink = " ! udpsink host=127.0.0.1 port={port}";

INSTANTIATE_TEST_SUITE_P(
    PerInputCodec, DecoderBomb,
    ::testing::Values(
        BombCase{"VP8",
                 vidforge::VP8,
                 {vp8Bomb()},
                 kLive + "vp8enc deadline=1 keyframe-max-dist=10 ! rtpvp8pay pt=96" + kSink,
                 0,
                 "input VP8"},
        BombCase{
            "VP9",
            vidforge::VP9,
            {vp9Bomb()},
            kLive + "vp9enc deadline=1 cpu-used=8 keyframe-max-dist=10 ! rtpvp9pay pt=96" + kSink,
            0,
            "input VP9"},
        BombCase{"H264", vidforge::H264, h264Bomb(),
                 kLive +
                     "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! "
                     "rtph264pay pt=96 config-interval=-1" +
                     kSink,
                 0, "input H.264 caps declares a 16000x16000 picture"},
        BombCase{"H265", vidforge::H265, h265Bomb(),
                 kLive +
                     "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! "
                     "rtph265pay pt=96 config-interval=-1" +
                     kSink,
                 0, "input H.265 caps declares a 16000x16000 picture"},
        // H.263 pictures are at most 2048x2044: under a CIF bound.
        BombCase{"H263",
                 vidforge::H263,
                 {h263Bomb()},
                 kCif + "avenc_h263 gop-size=10 ! rtph263pay pt=96" + kSink,
                 352 * 288,
                 "picture, over the bound of 101376 pixels"},
        BombCase{"H263P",
                 vidforge::H263P,
                 {h263pBomb()},
                 kCif + "avenc_h263p gop-size=10 ! rtph263ppay pt=96" + kSink,
                 352 * 288,
                 "declares a 2048x2044 picture"},
        // Injected into an output that runs: the worker follows the new
        // source, drops its bombs, and decodes the sender when it starts
        // again.
        BombCase{"VP8_running",
                 vidforge::VP8,
                 {vp8Bomb()},
                 kLive + "vp8enc deadline=1 keyframe-max-dist=10 ! rtpvp8pay pt=96" + kSink,
                 0,
                 "input VP8",
                 true},
        BombCase{
            "VP9_running",
            vidforge::VP9,
            {vp9Bomb()},
            kLive + "vp9enc deadline=1 cpu-used=8 keyframe-max-dist=10 ! rtpvp9pay pt=96" + kSink,
            0,
            "input VP9",
            true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vf::workertest
