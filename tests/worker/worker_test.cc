// Tests of the pipeworker program run as a process: command line, exit
// statuses, the control service, the callback and live RTP transcoding.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "harness.h"
#include "tools/workerproto/exit_status.h"
#include "tools/workerproto/worker_secret.h"

namespace vf::workertest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The service's pipeline texts with the placeholders filled in. The service
// binds the input on all interfaces; the tests add address=127.0.0.1.
constexpr const char* kInputHalf =
    "rtpbin name=rtpbin udpsrc name=udpsrc address=127.0.0.1 port={inPort} "
    "caps=application/x-rtp,media=(string)video,clock-rate=(int)90000,encoding-name={inEncoding} "
    "! rtpbin. rtpbin. ! {rtpdepay} name=rtpdepay ! {decoder} name=decoder ! queue ! {freeze}"
    "videoconvert ! videoscale add-borders=true ! videorate ! "
    "video/x-raw,width=320,height=240,pixel-aspect-ratio=1/1,framerate=15/1 ! queue ! ";
// Placed between the decoder's queue and videoconvert when `freeze` is set; its trailing "! "
// joins it to the text after the placeholder.
constexpr const char* kFreeze = "imagefreeze allow-replace=true is-live=true ! ";
// The x264 bitrate is in kbit/s. key-int-max=108000 at 15 fps is 7200 s between the encoder's own
// key frames, which is why the transcode test must request one. The baseline caps give profile_idc
// 66.
constexpr const char* kH264Tail =
    "x264enc name=encoder speed-preset=ultrafast tune=zerolatency bitrate={bitrate} aud=false "
    "key-int-max=108000 vbv-buf-capacity=200 option-string=slice-max-size=1300:scenecut=100 ! "
    "video/x-h264,profile=baseline ! rtph264pay pt={pt} ! "
    "application/x-rtp,media=(string)video,clock-rate=(int)90000,ssrc=(uint){ssrc},"
    "encoding-name=(string)H264 ! udpsink name=udpsink host=127.0.0.1 port={outPort}";
// vp8enc's target-bitrate is in bit/s, so the same rate is written a thousand times larger than
// for x264.
constexpr const char* kVp8Tail =
    "vp8enc name=encoder end-usage=cbr target-bitrate={bitrate} deadline=1 min-quantizer=40 "
    "max-quantizer=60 ! rtpvp8pay pt={pt} ! "
    "application/x-rtp,media=(string)video,clock-rate=(int)90000,ssrc=(uint){ssrc},"
    "encoding-name=(string)VP8 ! udpsink name=udpsink host=127.0.0.1 port={outPort}";

// The two codecs these helpers can build pipelines for.
enum class Codec { VP8, H264 };

// fmt::runtime lets the constexpr texts be filled with named arguments checked only at run time; a
// placeholder without a matching argument throws.
std::string pipelineText(Codec in, Codec out, bool freeze, int inPort, int outPort, int pt,
                         uint32_t ssrc) {
  bool vp8in = in == Codec::VP8;
  std::string half = fmt::format(fmt::runtime(kInputHalf), fmt::arg("inPort", inPort),
                                 fmt::arg("inEncoding", vp8in ? "VP8" : "H264"),
                                 fmt::arg("rtpdepay", vp8in ? "rtpvp8depay" : "rtph264depay"),
                                 fmt::arg("decoder", vp8in ? "vp8dec" : "avdec_h264"),
                                 fmt::arg("freeze", freeze ? kFreeze : ""));
  bool vp8out = out == Codec::VP8;
  // 300000 bit/s for VP8 and 300 kbit/s for x264 are the same 300 kbit/s.
  return half + fmt::format(fmt::runtime(vp8out ? kVp8Tail : kH264Tail),
                            fmt::arg("bitrate", vp8out ? 300000 : 300), fmt::arg("pt", pt),
                            fmt::arg("ssrc", ssrc), fmt::arg("outPort", outPort));
}

// A live RTP source on loopback in the given codec.
std::string senderText(Codec codec, int port) {
  // The sender uses 352x288 so the worker's scaling to 320x240 shows in the output; a key frame
  // every 10 frames at 15 fps lets the worker's decoder start within about 0.7 s.
  std::string enc = codec == Codec::VP8
                        ? "vp8enc deadline=1 keyframe-max-dist=10 ! rtpvp8pay pt=96"
                        : "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! "
                          "rtph264pay pt=96 config-interval=-1";
  return fmt::format(
      "videotestsrc is-live=true pattern=ball ! video/x-raw,width=352,height=288,framerate=15/1 "
      "! {} ! udpsink host=127.0.0.1 port={}",
      enc, port);
}

// The RTP header fields the tests check, with the payload after the header, CSRCs and any
// extension.
struct Rtp {
  int version;
  int pt;
  uint32_t ssrc;
  std::vector<uint8_t> payload;
};

// Fewer than 12 bytes cannot hold the fixed header.
std::optional<Rtp> parseRtp(const std::vector<uint8_t>& d) {
  if (d.size() < 12) return std::nullopt;
  Rtp r;
  r.version = d[0] >> 6;
  r.pt = d[1] & 0x7f;
  r.ssrc = uint32_t(d[8]) << 24 | uint32_t(d[9]) << 16 | uint32_t(d[10]) << 8 | d[11];
  // The low four bits of byte 0 count CSRCs of 4 bytes each; 0x80 gives offset 12, 0x82 gives 20.
  size_t off = 12 + 4 * (d[0] & 0x0f);
  if (d[0] & 0x10) {  // header extension
    if (d.size() < off + 4) return std::nullopt;
    // The extension has a 4-byte header whose bytes 2 and 3 give its length in 32-bit words; a
    // length of 2 adds 4 + 8 bytes.
    off += 4 + 4 * (size_t(d[off + 2]) << 8 | d[off + 3]);
  }
  // A CSRC count or extension length that runs past the datagram rejects it instead of reading
  // beyond the end.
  if (off > d.size()) return std::nullopt;
  r.payload.assign(d.begin() + static_cast<std::ptrdiff_t>(off), d.end());
  return r;
}

// Width and height of a VP8 key frame starting in this payload.
std::optional<std::pair<int, int>> vp8KeyFrameSize(const std::vector<uint8_t>& p) {
  // An empty payload has no descriptor byte to read.
  if (p.empty()) return std::nullopt;
  size_t i = 1;
  // A frame starts in this packet only when the start bit (0x10) is set and the partition index
  // (low three bits) is 0.
  bool start = (p[0] & 0x10) && (p[0] & 0x07) == 0;
  if (p[0] & 0x80) {  // extended control bits
    if (p.size() <= i) return std::nullopt;
    uint8_t x = p[i++];
    // The picture id takes two bytes when its first byte has the top bit set, else one.
    if (x & 0x80) {  // picture id, one or two bytes
      if (p.size() <= i) return std::nullopt;
      i += (p[i] & 0x80) ? 2 : 1;
    }
    if (x & 0x40) i += 1;  // TL0PICIDX
    // The temporal id and key index share a single byte, present if either flag is set.
    if (x & 0x30) i += 1;  // TID / KEYIDX
  }
  // i + 10 bytes cover the frame header through the height; bit 0 of the first frame byte is 0
  // only for key frames.
  if (!start || p.size() < i + 10 || (p[i] & 0x01) != 0) return std::nullopt;
  // A key frame carries the start code 9d 01 2a after its three-byte frame tag.
  if (p[i + 3] != 0x9d || p[i + 4] != 0x01 || p[i + 5] != 0x2a) return std::nullopt;
  // Width and height are 14-bit little-endian; the top two bits hold scaling and are masked off.
  // Bytes 0x40 0x01 give 320.
  int w = (p[i + 6] | p[i + 7] << 8) & 0x3fff;
  int h = (p[i + 8] | p[i + 9] << 8) & 0x3fff;
  return std::make_pair(w, h);
}

// profile_idc of an H.264 sequence parameter set in this payload (single
// NAL unit or the first unit of a STAP-A).
std::optional<int> h264SpsProfile(const std::vector<uint8_t>& p) {
  // NAL type 7 is a sequence parameter set, with profile_idc in the byte after the NAL header.
  if (p.size() >= 2 && (p[0] & 0x1f) == 7) return p[1];
  // In a STAP-A (type 24), byte 0 is its header, bytes 1 and 2 the first unit's size, byte 3 that
  // unit's NAL header and byte 4 its profile_idc.
  if (p.size() >= 5 && (p[0] & 0x1f) == 24 && (p[3] & 0x1f) == 7) return p[4];
  return std::nullopt;
}

// ---- command line and exits ----

TEST(WorkerExit, StatusesAndTexts) {
  // The cases cover: 255 for missing or unusable required arguments, 2 with usage text on stderr
  // for flags that fail to parse, 0 for -h and for pipelines that cannot be built, 1 for a
  // pipeline that ends or cannot play, and the ping-timeout status.
  int port = FreePort(SOCK_STREAM);
  std::string p = "-port=" + std::to_string(port);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> stdoutHas;
    std::string stderrHas;
  } cases[] = {
      {{}, 255, {"error args\n"}, ""},
      {{"-port=0", "-pipeline=videotestsrc ! fakesink"}, 255, {"error args\n"}, ""},
      {{p}, 255, {"error args\n"}, ""},
      {{p, "-pipeline="}, 255, {"error args\n"}, ""},
      {{"-port=abc", "-pipeline=a ! b"}, 2, {}, "-port int\n    \tgrpc port"},
      {{p, "-nope=1"}, 2, {}, "flag provided but not defined: -nope"},
      {{p, "-pingTimeout", "soon"}, 2, {}, "-pingTimeout int\n    \tpingTimeout"},
      {{"-h"}, 0, {}, "-pipeline string\n    \tinput pipeline"},
      {{p, "-pipeline=videotestsrc ! nosuchelement"},
       0,
       {"\tERROR create pipeline!no element \"nosuchelement\"\n", "\tend NewGstreamer\n",
        "\nno element \"nosuchelement\"\n"},
       ""},
      {{p, "-pipeline=videotestsrc"},
       0,
       {"\nGiven string is too short for a pipeline: videotestsrc\n"},
       ""},
      {{p, "-callbackGrpcAddress=127.0.0.1:1", "-pipeline=videotestsrc ! fakesink"},
       0,
       {"\tERROR start keyFrames collector err=Could not find element with name udpsrc!\n",
        "\nCould not find element with name udpsrc\n"},
       ""},
      {{p, "-pipeline=videotestsrc num-buffers=10 ! video/x-raw,width=320,height=240 ! fakesink"},
       1,
       {"\tGot EOS message, will quit, msg=[pipeline0] EOS - End-of-stream reached in the "
        "pipeline\n",
        "\tstreamer was stopped, exit process\n"},
       ""},
      {{p, "-pipeline=filesrc location=/nonexistent/file ! fakesink"},
       1,
       {"\terror run gstreamer, exit process err=Failed to change state to PLAYING\n"},
       ""},
      {{p, "-pingTimeout=-1", "-pipeline=videotestsrc is-live=true ! fakesink"},
       workerproto::kExitPingTimeout,
       {"\tPing timeout!!\n"},
       ""},
  };
  // Each case runs its own worker; they share one port, and the ASSERT on the status stops the
  // test before a worker could still hold it.
  for (const auto& c : cases) {
    // A case is named by its last argument in failure messages.
    std::string name = c.args.empty() ? "(none)" : c.args.back();
    auto w = Process::Start(WorkerSpawn(c.args));
    auto status = w->WaitExit(10s);
    ASSERT_TRUE(status.has_value()) << name;
    EXPECT_EQ(*status, c.status) << name << "\n" << w->Stdout() << w->Stderr();
    // Give the readers a moment to drain the pipes after the exit.
    for (const auto& part : c.stdoutHas) {
      EXPECT_TRUE(w->WaitStdout(part, 2s)) << name << ": " << part << "\n" << w->Stdout();
    }
    if (!c.stderrHas.empty()) {
      // Polls stderr for up to 200 × 10 ms, two seconds, while the reader may still be taking in
      // the usage text.
      for (int i = 0; i < 200 && w->Stderr().find(c.stderrHas) == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
      EXPECT_THAT(w->Stderr(), HasSubstr(c.stderrHas)) << name;
    }
    // Only the status-1 cases got their pipeline far enough to open the control port.
    if (c.status != 1) {
      // The control port opens only after the pipeline was built and armed.
      EXPECT_THAT(w->Stdout(), Not(HasSubstr("Start serve at"))) << name;
    }
  }
}

// Without a usable secret the worker would serve its control port to every
// local process: it refuses to start.
TEST(WorkerExit, RefusesToStartWithoutAUsableSecret) {
  // A ping timeout of 0 keeps the watchdog off, so the secret check is the only reason left to
  // exit.
  const std::vector<std::string> args{"-port=" + std::to_string(FreePort(SOCK_STREAM)),
                                      "-pipeline=videotestsrc is-live=true ! fakesink",
                                      "-pingTimeout=0"};
  // Unset, empty, too short, with a space, and too long: each must end the worker with 255.
  const std::optional<std::string> cases[] = {std::nullopt, "", "short",
                                              std::string(32, 'a') + " b", std::string(257, 'a')};
  for (const auto& secret : cases) {
    SCOPED_TRACE(secret.value_or("(unset)"));
    Spawn spawn = WorkerSpawn(args);
    // Depends on WorkerSpawn setting `env` and putting the test secret as its last entry.
    spawn.env->pop_back();  // the test secret
    if (secret)
      spawn.env->push_back(std::string(workerproto::kWorkerSecretVariable) + "=" + *secret);
    auto w = Process::Start(spawn);
    auto status = w->WaitExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 255);
    EXPECT_TRUE(w->WaitStdout("error args: no usable secret in VIDFORGE_WORKER_SECRET\n", 5s))
        << w->Stdout();
  }
}

// A negative ping timeout must end the worker with the ping-timeout status well within 3 s of
// StartedAt.
TEST(WorkerExit, NegativePingTimeoutEndsAtOnce) {
  auto w = StartWorker(FreePort(SOCK_STREAM), "videotestsrc is-live=true ! fakesink", -5);
  auto status = w->WaitExit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, workerproto::kExitPingTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - w->StartedAt(), 3s);
}

// Binding to port 0 on loopback lets the kernel choose a free port, which getsockname then reads
// back.
TEST(WorkerExit, PortInUse) {
  // Hold the port with a plain listener on the worker's address.
  sys::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder.Get(), 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);

  // The worker still exits 0 on a bind failure and logs the error twice: once as a tab-prefixed
  // log line and once on its own line.
  auto w = StartWorker(port, "videotestsrc is-live=true ! fakesink", 0);
  auto status = w->WaitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  std::string err = fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use", port);
  EXPECT_TRUE(w->WaitStdout("\t" + err + "\n", 2s)) << w->Stdout();
  EXPECT_TRUE(w->WaitStdout("\n" + err + "\n", 2s)) << w->Stdout();
}

// ---- control service ----

TEST(WorkerControl, PingKeepsItAliveAndItsAbsenceEndsIt) {
  // A ping timeout of 1500 against pings every 400 ms for 3 s, twice the timeout, shows the pings
  // keep it alive.
  int port = FreePort(SOCK_STREAM);
  auto w = StartWorker(port,
                       pipelineText(Codec::VP8, Codec::H264, false, FreePort(SOCK_DGRAM),
                                    FreePort(SOCK_DGRAM), 96, 1234),
                       1500);
  bool connected = false;
  auto client = WorkerClient(port, &connected);
  ASSERT_TRUE(connected) << w->Stdout();
  EXPECT_TRUE(w->WaitStdout(fmt::format("\tStart serve at 127.0.0.1:{}\n", port), 1s));

  // Pings for well over the timeout keep it running; two at once both pass.
  auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    std::vector<std::thread> calls;
    // Two concurrent pings per round must both succeed.
    std::atomic<int> ok{0};
    for (int i = 0; i < 2; ++i) {
      calls.emplace_back([&] {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 3s);
        ::gstreamer::PingRequest req;
        ::gstreamer::PingResponse resp;
        if (client->Ping(&ctx, req, &resp).ok()) ok++;
      });
    }
    for (auto& t : calls) t.join();
    EXPECT_EQ(ok, 2);
    std::this_thread::sleep_for(400ms);
  }
  ASSERT_TRUE(w->Running()) << w->Stdout();

  // Silence after the last ping must end the worker between 1 and 4 s later, around the 1.5 s
  // timeout.
  auto lastPing = std::chrono::steady_clock::now();
  auto status = w->WaitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, workerproto::kExitPingTimeout);
  auto silent = std::chrono::steady_clock::now() - lastPing;
  EXPECT_GT(silent, 1000ms);
  EXPECT_LT(silent, 4000ms);
  EXPECT_TRUE(w->WaitStdout("\tPing timeout!!\n", 2s)) << w->Stdout();
}

// Timeout 0 turns the watchdog off, and a pipeline without an element named encoder makes the
// encoder calls fail with gRPC UNKNOWN.
TEST(WorkerControl, WithoutEncoderAndWithoutWatchdog) {
  int port = FreePort(SOCK_STREAM);
  auto w = StartWorker(
      port, "videotestsrc is-live=true ! video/x-raw,width=320,height=240 ! fakesink", 0);
  bool connected = false;
  auto client = WorkerClient(port, &connected);
  ASSERT_TRUE(connected) << w->Stdout();
  auto deadline = [] { return std::chrono::system_clock::now() + 5s; };
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline());
    ::gstreamer::RequestKeyFrameResponse resp;
    auto st = client->RequestKeyFrame(&ctx, {}, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "Could not find element with name encoder");
  }
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline());
    ::gstreamer::SetBitrateRequest req;
    req.set_bitrate(500);
    ::gstreamer::SetBitrateResponse resp;
    auto st = client->SetBitrate(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "Could not find element with name encoder");
  }
  {
    // No watchdog takes the ping: it fails after the worker's 3 s wait.
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline());
    ::gstreamer::PingResponse resp;
    auto began = std::chrono::steady_clock::now();
    auto st = client->Ping(&ctx, {}, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "error wait ping channel");
    // 2900 ms leaves 100 ms of timing slack below the worker's 3 s wait.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 2900ms);
  }
  EXPECT_TRUE(w->Running());
}

// Pings that nothing takes (watchdog off) each hold a server thread for the
// worker's 3 s wait. A burst of them must not grow the worker by a thread per
// call: the ones beyond the server's bound fail at once, the rest as usual,
// and the worker keeps serving.
TEST(WorkerControl, BurstOfBlockedCallsKeepsTheThreadCountBounded) {
  int port = FreePort(SOCK_STREAM);
  auto w = StartWorker(port, "videotestsrc is-live=true ! fakesink", 0);
  bool connected = false;
  auto client = WorkerClient(port, &connected);
  ASSERT_TRUE(connected) << w->Stdout();
  // Reads the "Threads:" line of the worker's /proc status file; -1 when no such line is found.
  auto threads = [&] {
    std::ifstream in(fmt::format("/proc/{}/status", w->Pid()));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
  };
  const int before = threads();
  ASSERT_GT(before, 0);

  // 40 callers with 10 s deadlines, longer than the 3 s wait, so admitted calls end with UNKNOWN
  // rather than a deadline error.
  constexpr int kCalls = 40;
  std::mutex mu;
  std::map<grpc::StatusCode, int> codes;
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back([&] {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 10s);
      ::gstreamer::PingResponse resp;
      auto st = client->Ping(&ctx, {}, &resp);
      std::lock_guard lock(mu);
      codes[st.error_code()]++;
    });
  }
  // Mid-wait every admitted Ping still holds its thread.
  std::this_thread::sleep_for(1500ms);
  // Sampled 1.5 s into the burst, halfway through the 3 s wait.
  const int during = threads();
  for (auto& t : calls) t.join();

  // The bound is 8 server threads; the margin covers gRPC's own start-up.
  EXPECT_LE(during, before + 8 + 4) << "threads before the burst: " << before;
  // Every call must end with one of the two codes: admitted and timed out, or turned away at once.
  EXPECT_EQ(codes[grpc::StatusCode::UNKNOWN] + codes[grpc::StatusCode::RESOURCE_EXHAUSTED], kCalls);
  EXPECT_GT(codes[grpc::StatusCode::UNKNOWN], 0);
  EXPECT_GT(codes[grpc::StatusCode::RESOURCE_EXHAUSTED], 0);

  // Served as before once the burst is over.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  ::gstreamer::RequestKeyFrameResponse resp;
  // A quick encoder error shows the server takes calls again once the burst has ended.
  auto st = client->RequestKeyFrame(&ctx, {}, &resp);
  EXPECT_EQ(st.error_message(), "Could not find element with name encoder");
  EXPECT_TRUE(w->Running());
}

// ---- live transcoding ----

struct TranscodeCase {
  Codec in, out;
  bool freeze;
  int pt;
  uint32_t ssrc;
};

class WorkerTranscode : public ::testing::TestWithParam<TranscodeCase> {};

// The sender starts before the worker, so packets are already arriving when the pipeline begins to
// play.
TEST_P(WorkerTranscode, SendsRtpOfTheOutputCodecToTheTarget) {
  const auto& c = GetParam();
  int inPort = FreePort(SOCK_DGRAM);
  int port = FreePort(SOCK_STREAM);
  UdpReceiver target;
  GstPipeline sender(senderText(c.in, inPort));
  ASSERT_TRUE(sender.Ok());
  auto w = StartWorker(port,
                       pipelineText(c.in, c.out, c.freeze, inPort, target.Port(), c.pt, c.ssrc), 0);

  // Collect packets until the output codec shows its first key frame.
  int packets = 0;
  bool keyFrame = false;
  auto until = std::chrono::steady_clock::now() + 15s;
  // Every packet up to the first key frame must carry the configured payload type and SSRC.
  while (!keyFrame && std::chrono::steady_clock::now() < until) {
    auto d = target.Recv(500ms);
    if (!d) continue;
    auto rtp = parseRtp(*d);
    ASSERT_TRUE(rtp.has_value());
    ASSERT_EQ(rtp->version, 2);
    ASSERT_EQ(rtp->pt, c.pt);
    ASSERT_EQ(rtp->ssrc, c.ssrc);
    ++packets;
    if (c.out == Codec::VP8) {
      if (auto size = vp8KeyFrameSize(rtp->payload)) {
        // 320x240 is the size fixed by the caps in kInputHalf.
        EXPECT_EQ(*size, std::make_pair(320, 240));
        keyFrame = true;
      }
    } else if (auto profile = h264SpsProfile(rtp->payload)) {
      // profile_idc 66 matches the baseline caps in kH264Tail.
      EXPECT_EQ(*profile, 66);  // baseline
      keyFrame = true;
    }
  }
  ASSERT_TRUE(keyFrame) << packets << " packets\n" << w->Stdout();
  EXPECT_TRUE(w->WaitStdout("STATE-CHANGED - State changed from PAUSED to PLAYING\n", 2s));

  bool connected = false;
  auto client = WorkerClient(port, &connected);
  ASSERT_TRUE(connected);
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 3s);
    ::gstreamer::SetBitrateRequest req;
    // 200000 bit/s for vp8enc and 200 kbit/s for x264enc, the same 200 kbit/s.
    req.set_bitrate(c.out == Codec::VP8 ? 200000 : 200);
    ::gstreamer::SetBitrateResponse resp;
    EXPECT_TRUE(client->SetBitrate(&ctx, req, &resp).ok());
    EXPECT_TRUE(w->WaitStdout("\tinserted bitrate EventTypeCustomDownstream\n", 2s));
  }
  // The encoders here make no key frame of their own for minutes: the next
  // one comes from the request.
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 3s);
    ::gstreamer::RequestKeyFrameResponse resp;
    EXPECT_TRUE(client->RequestKeyFrame(&ctx, {}, &resp).ok());
    EXPECT_TRUE(w->WaitStdout("\tinserted keyFrame EventTypeCustomUpstream\n", 2s));
  }
  keyFrame = false;
  until = std::chrono::steady_clock::now() + 5s;
  // With the encoder's own key-frame interval in hours, a key frame within 5 s comes from the
  // request.
  while (!keyFrame && std::chrono::steady_clock::now() < until) {
    auto d = target.Recv(500ms);
    if (!d) continue;
    auto rtp = parseRtp(*d);
    keyFrame = rtp && (c.out == Codec::VP8 ? vp8KeyFrameSize(rtp->payload).has_value()
                                           : h264SpsProfile(rtp->payload).has_value());
  }
  EXPECT_TRUE(keyFrame) << "no key frame after RequestKeyFrame";
  EXPECT_TRUE(w->Running());
}

// The second case uses SSRC 2147483647, the largest signed 32-bit value, with payload type 100.
INSTANTIATE_TEST_SUITE_P(WorkerCodecs, WorkerTranscode,
                         ::testing::Values(TranscodeCase{Codec::VP8, Codec::H264, false, 96, 1234},
                                           TranscodeCase{Codec::H264, Codec::VP8, true, 100,
                                                         2147483647}),
                         [](const auto& info) {
                           // Names the cases by direction, as Vp8ToH264 and H264ToVp8.
                           return std::string(info.param.in == Codec::VP8 ? "Vp8" : "H264") + "To" +
                                  (info.param.out == Codec::VP8 ? "Vp8" : "H264");
                         });

// ---- key-frame callback ----

TEST(WorkerCallback, AsksForAKeyFrameAboutOneSecondAfterStart) {
  FakeCallback callback;
  int port = FreePort(SOCK_STREAM);
  auto w = StartWorker(
      port,
      pipelineText(Codec::VP8, Codec::VP8, true, FreePort(SOCK_DGRAM), FreePort(SOCK_DGRAM), 96, 1),
      0, callback.Address());
  // The first callback must come between 1 and 3 s after StartedAt.
  ASSERT_TRUE(callback.WaitCalls(1, 5s)) << w->Stdout();
  auto after = callback.Calls()[0] - w->StartedAt();
  EXPECT_GE(after, 1000ms);
  EXPECT_LT(after, 3000ms);
  EXPECT_TRUE(w->WaitStdout("\tkeyFrame from Gst request by default\n", 2s)) << w->Stdout();
  EXPECT_TRUE(w->WaitStdout("\tkey frame requested by gst\n", 2s)) << w->Stdout();
  // The next periodic request is 15 minutes away.
  std::this_thread::sleep_for(500ms);
  // After another 0.5 s there must still be only the one call.
  EXPECT_EQ(callback.Calls().size(), 1u);
}

TEST(WorkerCallback, UnreachableCallbackIsLoggedAndDropped) {
  int port = FreePort(SOCK_STREAM);
  // FreePort gives a port with nothing listening, so each callback fails with Unavailable while
  // the worker keeps running.
  std::string nobody = "127.0.0.1:" + std::to_string(FreePort(SOCK_STREAM));
  auto w = StartWorker(
      port,
      pipelineText(Codec::VP8, Codec::VP8, true, FreePort(SOCK_DGRAM), FreePort(SOCK_DGRAM), 96, 1),
      0, nobody);
  EXPECT_TRUE(
      w->WaitStdout("\terror request keyframe, err=rpc error: code = Unavailable desc = ", 6s))
      << w->Stdout();
  EXPECT_TRUE(w->Running());
}

}  // namespace
}  // namespace vf::workertest
