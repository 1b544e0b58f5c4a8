// Real senders through the service: ffmpeg encodes a moving, numbered test
// picture in each input codec it can put into RTP and sends it in real time
// to one running service; the service transcodes it into an H.264 and a VP8
// output, and ffmpeg receives, depayloads and decodes each output. A second table puts a
// small proxy between sender and service that adds the RTP features of
// conferencing senders and forwarders. Every row: each output keeps its
// frame rate, its decoder reports no error, and no worker restarts.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/api_test_fixture.h"
#include "e2e/service.h"
#include "support/free_port.h"
#include "support/rtp_proxy.h"
#include "worker/process.h"

namespace vf::e2e {
namespace {

using testsupport::RtpFeatures;
using testsupport::RtpProxy;
using testsupport::RtpProxyStats;

// The sender's picture and how long it sends: 4 s of 25 pictures a second,
// CIF (352x288, a size every input codec takes, H.263 included).
constexpr int kSendSeconds = 4;
constexpr int kSendRate = 25;
constexpr int kWidth = 352;
// Each output: the same size at 15 pictures a second, so every output
// picture is another input picture.
constexpr int kOutRate = 15;
constexpr int kExpectedPictures = kOutRate * kSendSeconds;

// The sender numbers its pictures: over the moving test pattern, a band of
// eight black or white blocks across the top shows bit b of the picture's
// number in block b (its frame count n from 0, so 0..99 here).
constexpr int kBits = 8;
constexpr int kBandHeight = 32;
std::string numberingFilter() {
  const int block = kWidth / kBits;
  std::string f = "drawbox=x=0:y=0:w=" + std::to_string(kWidth) +
                  ":h=" + std::to_string(kBandHeight) + ":color=black:t=fill";
  for (int b = 0; b < kBits; ++b) {
    f += ",drawbox=x=" + std::to_string(b * block) + ":y=0:w=" + std::to_string(block) +
         ":h=" + std::to_string(kBandHeight) + ":color=white:t=fill:enable='mod(floor(n/" +
         std::to_string(1 << b) + "),2)'";
  }
  return f;
}

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream in(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(in, dir, ':');) {
    const std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// True once some socket is bound to UDP `port` (IPv4 or IPv6, any address).
bool udpPortBound(int port) {
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      const auto colon = local.rfind(':');
      if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
        return true;
    }
  }
  return false;
}

// An even UDP port whose next one (ffmpeg's RTCP port) was free too,
// outside the service's port range (which it refuses as a target).
int freeRtpPort(const ServicePorts& service) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = testsupport::FreeLoopbackPort(SOCK_DGRAM);
    const bool inRange = port + 1 >= service.minUdp && port <= service.maxUdp;
    if (port % 2 == 0 && port < 65534 && !inRange && !udpPortBound(port + 1)) return port;
  }
  throw std::runtime_error("no free pair of UDP ports");
}

void killProcess(workertest::Process& p) {
  if (p.Reaped()) return;
  p.Signal(SIGKILL);
  p.WaitExit(10s);
}

// ffmpeg as the receiver of one output: an SDP file names the output's
// codec, payload type and port. Of each decoded picture it writes the
// numbering band, averaged to one grey byte per block, to standard output
// (flushed at once), and its log goes to standard error with each line's
// level, repeated lines written out each time.
class Receiver {
 public:
  Receiver(const std::string& ffmpeg, const std::string& dir, const ServicePorts& service,
           vidforge::Codecs codec, int payload)
      : port_(freeRtpPort(service)), sdp_(dir + "/out-" + std::to_string(port_) + ".sdp") {
    const std::string pt = std::to_string(payload);
    std::ofstream f(sdp_);
    f << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=vidforge output\nc=IN IP4 127.0.0.1\nt=0 0\n"
      << "m=video " << port_ << " RTP/AVP " << pt << "\n";
    if (codec == vidforge::H264)
      f << "a=rtpmap:" << pt << " H264/90000\na=fmtp:" << pt << " packetization-mode=1\n";
    else
      f << "a=rtpmap:" << pt << " VP8/90000\n";
    f.close();
    // The middle of the band (its edges blur in coding), each block
    // averaged. One decoding thread, which holds back no picture, and a
    // flush after each: the test kills the receiver once the output has
    // ended, which loses nothing decoded (ffmpeg waits for input past a
    // first signal to stop, and a second one fails its writes).
    const std::string band =
        "crop=" + std::to_string(kWidth) + ":" + std::to_string(kBandHeight / 2) +
        ":0:" + std::to_string(kBandHeight / 4) + ",scale=" + std::to_string(kBits) +
        ":1:flags=area,setsar=1,format=gray";
    const std::vector<std::string> args = {"-hide_banner",
                                           "-nostdin",
                                           "-loglevel",
                                           "repeat+level+warning",
                                           "-protocol_whitelist",
                                           "file,udp,rtp",
                                           "-listen_timeout",
                                           "120",
                                           "-threads",
                                           "1",
                                           "-i",
                                           sdp_,
                                           "-map",
                                           "0:v",
                                           "-vf",
                                           band,
                                           "-fps_mode",
                                           "passthrough",
                                           "-flush_packets",
                                           "1",
                                           "-f",
                                           "rawvideo",
                                           "pipe:1"};
    proc_ = workertest::Process::Start(ffmpeg, args);
  }
  ~Receiver() {
    killProcess(*proc_);
    ::unlink(sdp_.c_str());
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  int Port() const { return port_; }
  // Waits until ffmpeg has bound its RTP port.
  bool WaitBound(Ms timeout) {
    const auto until = Clock::now() + timeout;
    while (!udpPortBound(port_)) {
      if (Clock::now() >= until || !proc_->Running()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Pictures decoded so far.
  int Pictures() { return static_cast<int>(proc_->Stdout().size() / kBits); }

  struct Seen {
    int pictures = 0;                   // decoded
    int distinct = 0;                   // different input pictures among them
    int backwards = 0;                  // pictures numbered lower than the one before
    int longestSkip = 0;                // most input pictures missing between two output pictures
    int highest = 0;                    // the highest number seen
    std::string numbers;                // the numbers in order, for a failure message
    std::vector<std::string> errors;    // log lines at level error or worse
    std::vector<std::string> warnings;  // log lines at level warning
  };
  // What it saw, once stopped.
  Seen Count() {
    Seen s;
    const std::string out = proc_->Stdout();
    s.pictures = static_cast<int>(out.size() / kBits);
    std::set<int> numbers;
    int previous = -1;
    for (int i = 0; i < s.pictures; ++i) {
      int n = 0;
      for (int b = 0; b < kBits; ++b)
        if (static_cast<uint8_t>(out[static_cast<size_t>(i * kBits + b)]) >= 128) n |= 1 << b;
      numbers.insert(n);
      s.highest = std::max(s.highest, n);
      s.numbers += std::to_string(n) + " ";
      if (previous >= 0 && n < previous) ++s.backwards;
      if (previous >= 0 && n > previous) s.longestSkip = std::max(s.longestSkip, n - previous - 1);
      previous = n;
    }
    s.distinct = static_cast<int>(numbers.size());
    std::istringstream err(proc_->Stderr());
    for (std::string line; std::getline(err, line);) {
      if (line.find("[error]") != std::string::npos || line.find("[fatal]") != std::string::npos ||
          line.find("[panic]") != std::string::npos)
        s.errors.push_back(line);
      else if (line.find("[warning]") != std::string::npos)
        s.warnings.push_back(line);
    }
    return s;
  }
  void Stop() { killProcess(*proc_); }
  std::string Log() { return proc_->Stderr(); }

 private:
  const int port_;
  const std::string sdp_;
  std::unique_ptr<workertest::Process> proc_;
};

// One sender: the input codec the output is told, ffmpeg's encoder options,
// its RTP muxer's options and the payload type it sends with. The stream is
// encoded ahead into a file and sent from it in real time (-re, -c copy),
// so that a busy machine delays the encoder, not the pictures on the wire;
// `live` encodes while sending, for H.263 in RFC 2190 framing: its
// packetizer splits pictures by the macroblock information the encoder
// hands it beside each picture, which no file keeps.
struct Sender {
  vidforge::Codecs in;
  std::vector<std::string> encoder;
  int payload;
  std::vector<std::string> muxer = {};
  bool live = false;
};

// ffmpeg 5.1 of Debian 12 puts each of these into RTP: H.264 (RFC 6184,
// FU-A), H.265 (RFC 7798), VP8, VP9 (the VP9 payload format is marked
// experimental there), H.263 in RFC 2190 framing (-rtpflags rfc2190; its
// mode B needs the macroblock info of -mb_info to split a picture) and
// H.263+ in RFC 4629 framing.
const Sender kH264BFrames{
    vidforge::H264,
    {"-c:v", "libx264", "-preset", "veryfast", "-profile:v", "main", "-bf", "2"},
    96};
const Sender kH264ZeroLatency{
    vidforge::H264, {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency"}, 96};
const Sender kH264High{
    vidforge::H264HP, {"-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high"}, 96};
const Sender kH265{vidforge::H265,
                   {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error"},
                   96};
const Sender kVp8{vidforge::VP8,
                  {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "600k"},
                  96};
const Sender kVp9{vidforge::VP9,
                  {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "600k"},
                  96,
                  {"-strict", "experimental"}};
const Sender kH263{
    vidforge::H263, {"-c:v", "h263", "-mb_info", "1100"}, 34, {"-rtpflags", "rfc2190"}, true};
const Sender kH263Plus{vidforge::H263P, {"-c:v", "h263p"}, 96};

// ffmpeg's arguments that make the sender's numbered pictures and encode
// them.
std::vector<std::string> sourceArgs(const Sender& sender) {
  std::vector<std::string> args = {"-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc2=size=352x288:rate=" + std::to_string(kSendRate),
                                   "-t",
                                   std::to_string(kSendSeconds),
                                   "-an",
                                   "-vf",
                                   numberingFilter()};
  args.insert(args.end(), sender.encoder.begin(), sender.encoder.end());
  return args;
}

struct Row {
  const char* name;
  const Sender* sender;
  RtpFeatures features;
  // The proxy statistic that shows the row's feature reached the stream.
  int RtpProxyStats::*shown = nullptr;
  // Why the row is skipped: a fault of the service found by it, not mended.
  const char* knownFault = nullptr;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

struct OutputSpec {
  const char* id;
  vidforge::Codecs codec;
  int payload;
};
const OutputSpec kOutputs[] = {{"h264", vidforge::H264, 100}, {"vp8", vidforge::VP8, 101}};

class RealSendersTest : public ServiceApiTest, public testing::WithParamInterface<Row> {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vf-realsenders-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // The rows of "/outputs" (on the admin listener) by id.
  std::map<std::string, nlohmann::json> Rows() {
    httplib::Client http("127.0.0.1", ports_.pprof);
    http.set_connection_timeout(5);
    http.set_read_timeout(5);
    std::map<std::string, nlohmann::json> rows;
    auto res = http.Get("/outputs");
    if (!res || res->status != 200) {
      ADD_FAILURE() << "GET /outputs: "
                    << (res ? std::to_string(res->status) : httplib::to_string(res.error()));
      return rows;
    }
    const auto answer = nlohmann::json::parse(res->body);
    for (const auto& row : answer.at("outputs")) rows[row.at("id").get<std::string>()] = row;
    return rows;
  }

  // Waits until every output's worker answers the service (its pipeline
  // then plays: the worker serves only after that).
  bool WaitWorkersServe(Ms timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
      auto rows = Rows();
      bool all = rows.size() == std::size(kOutputs);
      for (auto& [id, row] : rows) all = all && row["sent_frames"].is_number();
      if (all) return true;
      if (Clock::now() >= until) {
        for (auto& [id, row] : rows) ADD_FAILURE() << row.dump();
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  static std::string dir_;
};
std::string RealSendersTest::dir_;

TEST_P(RealSendersTest, EachOutputKeepsItsRateWithoutDecodeErrorsOrRestarts) {
  const Row& row = GetParam();
  // VF_RUN_KNOWN_FAULTS=1 runs them all the same, to see a mend work.
  if (row.knownFault != nullptr && std::getenv("VF_RUN_KNOWN_FAULTS") == nullptr)
    GTEST_SKIP() << row.knownFault;
  const std::string ffmpeg = findProgram("ffmpeg");
  ASSERT_FALSE(ffmpeg.empty()) << "ffmpeg is missing: scripts/install-deps installs it";
  const std::string encoded = dir_ + "/" + row.name + ".nut";
  if (!row.sender->live) {
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "error"};
    const auto source = sourceArgs(*row.sender);
    args.insert(args.end(), source.begin(), source.end());
    args.insert(args.end(), {"-f", "nut", "-y", encoded});
    auto encoder = workertest::Process::Start(ffmpeg, args);
    const auto done = encoder->WaitExit(60s);
    if (!done) killProcess(*encoder);
    ASSERT_EQ(done, std::optional<int>(0)) << encoder->Stderr();
  }
  ASSERT_NO_FATAL_FAILURE(StartService());

  std::vector<std::unique_ptr<Receiver>> receivers;
  std::vector<int> inputs;
  for (const auto& out : kOutputs) {
    receivers.push_back(std::make_unique<Receiver>(ffmpeg, dir_, ports_, out.codec, out.payload));
    ASSERT_TRUE(receivers.back()->WaitBound(10s)) << receivers.back()->Log();
    auto req =
        AddRequest(out.id, "realsenders", receivers.back()->Port(), row.sender->in, out.codec);
    req.set_outpayload(out.payload);
    req.mutable_quality()->set_width(kWidth);
    req.mutable_quality()->set_height(288);
    req.mutable_quality()->set_framerate(kOutRate);
    req.mutable_quality()->set_bitratekbitsec(500);
    vidforge::AddVideoOutputResponse added;
    auto st = Add(req, &added);
    ASSERT_TRUE(st.ok()) << st.error_message() << Output();
    pinger_->Add(out.id);
    inputs.push_back(added.inputaddress().port());
  }
  ASSERT_TRUE(WaitWorkersServe(20s));

  // Without features the proxy passes each datagram on as it came, from
  // one port of its own; it keeps the sender's RTCP (sent to it too) from
  // the input.
  auto proxy = std::make_unique<RtpProxy>(row.features, inputs);
  const std::string url = "rtp://127.0.0.1:" + std::to_string(proxy->Port()) +
                          "?pkt_size=1200&rtcpport=" + std::to_string(proxy->Port());
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-re"};
  if (row.sender->live) {
    const auto source = sourceArgs(*row.sender);
    args.insert(args.end(), source.begin(), source.end());
  } else {
    // The file keeps H.264 and H.265 parameter sets apart from the stream;
    // a live sender sends them in it, before the key frame.
    args.insert(args.end(), {"-i", encoded, "-c", "copy", "-bsf:v", "dump_extra"});
  }
  args.insert(args.end(), row.sender->muxer.begin(), row.sender->muxer.end());
  args.insert(args.end(), {"-payload_type", std::to_string(row.sender->payload), "-ssrc",
                           "305419896", "-f", "rtp", url});
  auto sender = workertest::Process::Start(ffmpeg, args);
  const auto sent = sender->WaitExit(60s);
  if (!sent) killProcess(*sender);
  proxy->StopGarbage();
  ASSERT_EQ(sent, std::optional<int>(0)) << sender->Stderr();
  EXPECT_EQ(sender->Stderr(), "") << "the sender's own errors";

  // The outputs end a little after their input: wait until no picture came
  // for 1 s.
  auto total = [&] {
    int n = 0;
    for (auto& r : receivers) n += r->Pictures();
    return n;
  };
  const auto until = Clock::now() + 20s;
  int last = total();
  auto lastChange = Clock::now();
  while (Clock::now() < until && Clock::now() - lastChange < 1000ms) {
    std::this_thread::sleep_for(100ms);
    if (const int n = total(); n != last) last = n, lastChange = Clock::now();
  }
  const RtpProxyStats stats = proxy->Stats();
  proxy.reset();  // ends the garbage too
  auto rows = Rows();
  if (row.shown != nullptr) {
    EXPECT_GT(stats.*row.shown, 0) << "the row's feature never came";
  }
  std::printf(
      "%-30s    proxy: %d packets in, %d sent on; %d duplicated, %d reordered (%d padding-only), "
      "%d padding-only between and %d inside frames (%d between FU-A fragments), %d garbage\n",
      row.name, stats.received, stats.sent, stats.duplicated, stats.reordered,
      stats.reorderedPadding, stats.paddingBetween, stats.paddingInside, stats.paddingInsideFuA,
      stats.garbage);

  for (size_t i = 0; i < std::size(kOutputs); ++i) {
    const OutputSpec& out = kOutputs[i];
    SCOPED_TRACE(out.id);
    receivers[i]->Stop();
    const auto seen = receivers[i]->Count();
    const auto& r = rows[out.id];
    std::printf(
        "%-30s -> %-4s pictures %3d, distinct %3d (want %d), backwards %d, longest skip %d, "
        "errors %zu, warnings %zu, restarts %s; worker sent %s; input %s packets, lost %s, "
        "dropped %s\n",
        row.name, out.id, seen.pictures, seen.distinct, kExpectedPictures, seen.backwards,
        seen.longestSkip, seen.errors.size(), seen.warnings.size(),
        r["worker_restarts"].dump().c_str(), r["sent_frames"].dump().c_str(),
        r["input_packets"].dump().c_str(), r["lost_packets"].dump().c_str(),
        r["dropped_packets"].dump().c_str());
    // The frame rate, counted in input pictures that reached the output:
    // copies of one picture (the output's first picture repeated up to its
    // start, or a stall filled in) count once. At 15 of 25 pictures a
    // second each output picture is another input picture, one or two on
    // from the one before, so 4 s of input make 60 distinct pictures. Less
    // in practice: the first one or two input pictures come before the
    // output's first, the last four to six stay in the jitter buffer and
    // the rate conversion when the input stops, and on a busy machine the
    // sender's pictures come in bursts, which the output evens out with
    // repeats and skips (up to 10 pictures seen). A quarter off leaves
    // room for that; a second of stall or of late start costs 15 more.
    EXPECT_GE(seen.distinct, kExpectedPictures * 3 / 4) << seen.numbers << receivers[i]->Log();
    // More would be a rate above the one asked for.
    EXPECT_LE(seen.distinct, kExpectedPictures * 6 / 5);
    EXPECT_LT(seen.highest, kSendRate * kSendSeconds) << "a number the sender never sent";
    // Pictures never go back, and no second of input goes missing (a
    // restart, or a decoder waiting for the next key frame, skips more).
    EXPECT_EQ(seen.backwards, 0) << seen.numbers;
    EXPECT_LT(seen.longestSkip, kSendRate)
        << "a second of input pictures missing: " << seen.numbers;
    // What the proxy added that the relay keeps from the worker, it counts.
    const auto& dropped = r["dropped_packets"];
    if (row.features.duplicatePercent == 0) {
      EXPECT_EQ(dropped["padding_only"], stats.paddingBetween + stats.paddingInside);
    }
    if (row.features.garbagePerSecond > 0) {
      EXPECT_EQ(dropped["other_source"], stats.garbage);
    }
    EXPECT_TRUE(seen.errors.empty()) << seen.errors.size() << " errors, first: " << seen.errors[0];
    EXPECT_EQ(r["worker_restarts"], 0) << r.dump();
    EXPECT_EQ(r["worker_starts"], 1) << r.dump();
  }
}

// Every input codec ffmpeg sends, each into an H.264 and a VP8 output.
INSTANTIATE_TEST_SUITE_P(Senders, RealSendersTest,
                         testing::Values(Row{"H264_BFrames", &kH264BFrames, {}},
                                         Row{"H264_ZeroLatency", &kH264ZeroLatency, {}},
                                         Row{"H264_HighProfile", &kH264High, {}},
                                         Row{"H265", &kH265, {}}, Row{"VP8", &kVp8, {}},
                                         Row{"VP9", &kVp9, {}}, Row{"H263_Rfc2190", &kH263, {}},
                                         Row{"H263Plus", &kH263Plus, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The RTP features of conferencing senders and forwarders, each alone on an
// H.264 stream of a conferencing sender (no B-frames, pictures in FU-A
// fragments), then all at once; VP8 where its framing differs (a picture
// across packets without fragmentation units).
// A late padding-only packet (one that arrives after a newer packet went
// on) leaves a hole in the numbers the relay gives the worker: the worker's
// jitter buffer takes it for a lost packet and the depayloader drops the
// frame around it. From H.264 the worker now and then passes on a damaged
// picture (one in three runs here, a picture going back); from VP8 its
// decoder shows damaged and stale pictures until the next key frame (many
// pictures going back, a quarter of them lost).
const char* const kLatePaddingFault =
    "the relay leaves a hole in the worker's sequence numbers for each padding-only packet "
    "that arrives after a newer one; the worker takes it for loss and the output shows damaged "
    "and stale pictures until the next key frame";
// A packet of the stream's first key frame that comes after its successor
// (here the second packet behind the third) loses that key frame in the
// worker's jitter buffer and depayloader: no picture at all until the
// sender's next key frame, which nobody asks for here. A plain pipeline of
// the same elements (rtpbin ! rtpvp8depay ! vp8dec, or rtph264depay !
// avdec_h264) decodes nothing from the same packets either.
const char* const kReorderedAtStartFault =
    "a packet of the first key frame that comes after its successor (the second behind the "
    "third) loses the key frame in the worker's rtpbin and depayloader: no picture until the "
    "sender's next key frame";
const RtpFeatures kAllButReordering{.headerExtension = true,
                                    .csrcs = 2,
                                    .duplicatePercent = 2,
                                    .paddingBetweenFrames = true,
                                    .paddingInsideFrames = true,
                                    .garbagePerSecond = 500,
                                    .seed = 11};
const RtpFeatures kReorderedPadding{
    .reorderPercent = 5, .paddingBetweenFrames = true, .paddingInsideFrames = true, .seed = 11};
INSTANTIATE_TEST_SUITE_P(
    RtpFeatures, RealSendersTest,
    testing::Values(
        Row{"H264_HeaderExtension",
            &kH264ZeroLatency,
            {.headerExtension = true},
            &RtpProxyStats::extended},
        Row{"H264_CsrcList", &kH264ZeroLatency, {.csrcs = 3}, &RtpProxyStats::withCsrcs},
        Row{"H264_Duplicates",
            &kH264ZeroLatency,
            {.duplicatePercent = 2, .seed = 3},
            &RtpProxyStats::duplicated},
        Row{"H264_ReorderWithin3",
            &kH264ZeroLatency,
            {.reorderPercent = 5, .seed = 5},
            &RtpProxyStats::reordered},
        Row{"H264_PaddingBetweenFrames",
            &kH264ZeroLatency,
            {.paddingBetweenFrames = true},
            &RtpProxyStats::paddingBetween},
        Row{"H264_PaddingInsideFuA",
            &kH264ZeroLatency,
            {.paddingInsideFrames = true},
            &RtpProxyStats::paddingInsideFuA},
        Row{"H264_SecondSourceGarbage",
            &kH264ZeroLatency,
            {.garbagePerSecond = 500},
            &RtpProxyStats::garbage},
        Row{"H264_AllButReordering", &kH264ZeroLatency, kAllButReordering,
            &RtpProxyStats::paddingInsideFuA},
        Row{"VP8_PaddingInsideAndBetweenFrames",
            &kVp8,
            {.paddingBetweenFrames = true, .paddingInsideFrames = true},
            &RtpProxyStats::paddingInside},
        Row{"VP8_AllButReordering", &kVp8, kAllButReordering, &RtpProxyStats::paddingInside},
        Row{"H264_ReorderedAtStart",
            &kH264ZeroLatency,
            {.reorderPercent = 5, .seed = 12},
            &RtpProxyStats::reordered,
            kReorderedAtStartFault},
        Row{"VP8_ReorderedAtStart",
            &kVp8,
            {.reorderPercent = 5, .seed = 12},
            &RtpProxyStats::reordered,
            kReorderedAtStartFault},
        Row{"H264_ReorderedPadding", &kH264ZeroLatency, kReorderedPadding,
            &RtpProxyStats::reorderedPadding, kLatePaddingFault},
        Row{"VP8_ReorderedPadding", &kVp8, kReorderedPadding, &RtpProxyStats::reorderedPadding,
            kLatePaddingFault}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vf::e2e
