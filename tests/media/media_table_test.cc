// Real media through the pipeline texts: each row builds a text, runs it in a
// worker process on loopback, feeds it a live RTP stream of the input codec
// made by GStreamer in this process, and receives the worker's output here:
// every RTP packet must carry version 2, the requested payload type and SSRC,
// and the stream must depayload and decode to frames of the requested size.
// Every row runs under each media profile; a key-frame request through the
// worker's control port must bring a key frame, and a bitrate change must be
// taken while media keeps flowing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "configs/gstconfig.h"
#include "gstproto/gstreamer.grpc.pb.h"
#include "tools/sys/child_process.h"
#include "tools/sys/unique_fd.h"
#include "tools/workerproto/worker_secret.h"
#include "vidforge/vidforge.pb.h"

extern char** environ;

namespace vf::media {
namespace {

// The output secret of the workers started here; their control calls carry it.
constexpr char kSecret[] = "media-table-test-secret-0123456789abcdef";

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a row may take to show media once its input runs. Rows normally
// pass within one or two seconds; the bound is for a loaded machine.
constexpr auto kMediaDeadline = 25s;
constexpr auto kWorkerStartDeadline = 10s;
constexpr int kWantPackets = 5;
constexpr int kWantFrames = 3;

// How the test makes a codec as input and checks it as output.
struct CodecMedia {
  const char* name;
  const char* encodingName;
  // Encoder and payloader for the live input stream (keeps key frames
  // frequent, so that a receiver that starts late soon has one).
  const char* sendChain;
  int sendWidth, sendHeight;
  // Depayloader, optional parser and decoder for the output stream.
  const char* depay;
  const char* parser;
  const char* decoder;
  // Whether the depayloader flags delta frames, so key frames can be counted.
  bool marksKeyFrames;
};

// Indexed by codec value.
const CodecMedia kCodecs[] = {
    {"H263", "H263", "avenc_h263 gop-size=25 ! rtph263pay", 176, 144, "rtph263depay", "",
     "avdec_h263", false},
    {"H264", "H264",
     "x264enc speed-preset=ultrafast tune=zerolatency key-int-max=25 ! "
     "video/x-h264,profile=baseline ! rtph264pay config-interval=-1",
     320, 240, "rtph264depay", "h264parse", "avdec_h264", true},
    {"H265", "H265",
     "x265enc speed-preset=ultrafast tune=zerolatency key-int-max=25 "
     "option-string=open-gop=0:repeat-headers=1 ! rtph265pay "
     "config-interval=-1",
     160, 120, "rtph265depay", "h265parse", "avdec_h265", true},
    {"VP8", "VP8", "vp8enc deadline=1 keyframe-max-dist=25 ! rtpvp8pay", 320, 240, "rtpvp8depay",
     "", "vp8dec", true},
    // H.263+ streams decode with avdec_h263 (avdec_h263p refuses what the
    // depayloader announces), and the payloader needs an annex named in its
    // RTP caps to accept H.263+ from the encoder.
    {"H263P", "H263-1998", "avenc_h263p gop-size=25 ! rtph263ppay ! application/x-rtp,f=(string)1",
     320, 240, "rtph263pdepay", "", "avdec_h263", false},
    {"H264HP", "H264",
     "x264enc speed-preset=ultrafast tune=zerolatency key-int-max=25 ! "
     "video/x-h264,profile=high ! rtph264pay config-interval=-1",
     320, 240, "rtph264depay", "h264parse", "avdec_h264", true},
    {"VP9", "VP9", "vp9enc deadline=1 cpu-used=8 keyframe-max-dist=25 ! rtpvp9pay", 160, 120,
     "rtpvp9depay", "", "vp9dec", true},
};

struct Row {
  int32_t in, out;
  int32_t width, height, framerate, kbit;
  bool imagefreeze;
  int32_t payload;
  int32_t ssrc;  // as carried in the request's signed 32-bit field
};

// Every input and every output codec at least once, both input halves, an
// SSRC with the top bit set, H.263+ out at a CIF and at a custom size. VP9 and
// H.265 outputs are slow to encode: their frames stay small.
const Row kRows[] = {
    {vidforge::VP8, vidforge::H264, 320, 240, 25, 300, false, 96, 1234},
    {vidforge::H264, vidforge::VP8, 352, 288, 25, 300, true, 100,
     static_cast<int32_t>(3000000000u)},
    {vidforge::H263, vidforge::H263P, 352, 288, 25, 300, true, 97, 77},
    {vidforge::H263P, vidforge::H263, 352, 288, 25, 300, false, 34, 5555},
    {vidforge::H265, vidforge::VP9, 160, 120, 15, 200, true, 98, 42},
    {vidforge::VP9, vidforge::H265, 160, 120, 15, 200, false, 99, -7},
    {vidforge::H264HP, vidforge::H264HP, 320, 240, 25, 500, true, 102, 2147483647},
    {vidforge::H263P, vidforge::H263P, 320, 240, 25, 300, true, 103, 9},
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << row.in << " -> " << row.out << " " << row.width << "x" << row.height << "@"
      << row.framerate << " " << row.kbit << " kbit/s pt " << row.payload << " ssrc " << row.ssrc
      << (row.imagefreeze ? " imagefreeze" : "");
}

std::string RowName(const testing::TestParamInfo<Row>& info) {
  return std::string(kCodecs[info.param.in].name) + "_to_" + kCodecs[info.param.out].name + "_" +
         std::to_string(info.param.width) + "x" + std::to_string(info.param.height) +
         (info.param.imagefreeze ? "_imagefreeze" : "");
}

// A port that was free a moment ago on 127.0.0.1.
int FreePort(int type) {
  sys::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

bool TcpPortAccepts(int port) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return fd && ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

// An in-process pipeline, stopped and freed with its owner.
class Pipeline {
 public:
  explicit Pipeline(const std::string& text) {
    GError* error = nullptr;
    GstElement* element = gst_parse_launch(text.c_str(), &error);
    if (error != nullptr) {
      error_ = error->message;
      g_error_free(error);
      if (element != nullptr) gst_object_unref(element);
      return;
    }
    pipeline_ = GST_ELEMENT(gst_object_ref_sink(element));
  }
  ~Pipeline() {
    if (pipeline_ != nullptr) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  const std::string& ParseError() const { return error_; }
  bool Play() {
    return pipeline_ != nullptr &&
           gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }
  GstElement* Get(const char* name) const {
    return gst_bin_get_by_name(GST_BIN(pipeline_), name);  // caller unrefs
  }
  // Error messages posted so far, one a line.
  std::string Errors() const {
    std::string out;
    if (pipeline_ == nullptr) return out;
    GstBus* bus = gst_element_get_bus(pipeline_);
    while (GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      GError* error = nullptr;
      gst_message_parse_error(msg, &error, nullptr);
      out += std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg))) + ": " + error->message + "\n";
      g_error_free(error);
      gst_message_unref(msg);
    }
    gst_object_unref(bus);
    return out;
  }

 private:
  GstElement* pipeline_ = nullptr;
  std::string error_;
};

// Receives the worker's output on a free loopback port: checks the RTP fixed
// header of every datagram and counts decoded frames and their size.
class OutputReceiver {
 public:
  OutputReceiver(const CodecMedia& codec, int payload, uint32_t ssrc)
      : payload_(payload),
        ssrc_(ssrc),
        pipeline_(std::string("udpsrc name=src address=127.0.0.1 port=0 "
                              "caps=\"application/x-rtp,media=(string)video,clock-rate=(int)90000,"
                              "encoding-name=(string)") +
                  codec.encodingName + ",payload=(int)" + std::to_string(payload) + "\" ! " +
                  codec.depay + " name=depay ! " +
                  (*codec.parser != '\0' ? std::string(codec.parser) + " ! " : "") + codec.decoder +
                  " name=decoder ! fakesink sync=false") {}

  bool Start(std::string* why) {
    if (!pipeline_.ParseError().empty()) {
      *why = pipeline_.ParseError();
      return false;
    }
    probe("src", &OutputReceiver::onPacket);
    probe("decoder", &OutputReceiver::onFrame);
    probe("depay", &OutputReceiver::onDepayed);
    if (!pipeline_.Play()) {
      *why = "receiver does not play: " + pipeline_.Errors();
      return false;
    }
    GstElement* src = pipeline_.Get("src");
    gint port = 0;
    g_object_get(src, "port", &port, nullptr);
    gst_object_unref(src);
    port_ = port;
    if (port_ == 0) *why = "receiver has no port";
    return port_ != 0;
  }

  int Port() const { return port_; }

  // True once enough packets and frames came; false at the deadline or as
  // soon as `gaveUp` says there is no point waiting.
  template <typename GaveUp>
  bool WaitForMedia(Clock::time_point deadline, GaveUp gaveUp) {
    std::unique_lock lock(mu_);
    const auto enough = [&] { return packets_ >= kWantPackets && frames_ >= kWantFrames; };
    while (!enough()) {
      if (Clock::now() >= deadline || gaveUp()) return false;
      cv_.wait_for(lock, 100ms);
    }
    return true;
  }

  // True once `done` holds of what was seen, false at the deadline.
  template <typename Done>
  bool WaitUntil(Clock::time_point deadline, Done done) {
    std::unique_lock lock(mu_);
    while (!done(Seen{packets_, badPackets_, frames_, keyFrames_, width_, height_, firstBad_})) {
      if (Clock::now() >= deadline) return false;
      cv_.wait_for(lock, 50ms);
    }
    return true;
  }

  struct Seen {
    int packets, badPackets, frames, keyFrames, width, height;
    std::string firstBad;
  };
  Seen Snapshot() {
    std::lock_guard lock(mu_);
    return {packets_, badPackets_, frames_, keyFrames_, width_, height_, firstBad_};
  }
  std::string Errors() const { return pipeline_.Errors(); }

 private:
  using Handler = void (OutputReceiver::*)(GstPad*, GstBuffer*);

  void probe(const char* element, Handler handler) {
    GstElement* e = pipeline_.Get(element);
    if (e == nullptr) return;
    GstPad* pad = gst_element_get_static_pad(e, "src");
    struct Ctx {
      OutputReceiver* self;
      Handler handler;
    };
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad* p, GstPadProbeInfo* info, gpointer data) {
          auto* ctx = static_cast<Ctx*>(data);
          (ctx->self->*ctx->handler)(p, GST_PAD_PROBE_INFO_BUFFER(info));
          return GST_PAD_PROBE_OK;
        },
        new Ctx{this, handler}, [](gpointer data) { delete static_cast<Ctx*>(data); });
    gst_object_unref(pad);
    gst_object_unref(e);
  }

  void onPacket(GstPad*, GstBuffer* buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    std::string bad;
    if (map.size < 12) {
      bad = "short datagram of " + std::to_string(map.size) + " bytes";
    } else {
      const uint8_t* b = map.data;
      const int version = b[0] >> 6;
      const int payload = b[1] & 0x7f;
      const uint32_t ssrc = (uint32_t{b[8]} << 24) | (uint32_t{b[9]} << 16) |
                            (uint32_t{b[10]} << 8) | uint32_t{b[11]};
      if (version != 2 || payload != payload_ || ssrc != ssrc_) {
        bad = "version " + std::to_string(version) + " payload type " + std::to_string(payload) +
              " ssrc " + std::to_string(ssrc);
      }
    }
    gst_buffer_unmap(buffer, &map);
    std::lock_guard lock(mu_);
    ++packets_;
    if (!bad.empty() && badPackets_++ == 0) firstBad_ = bad;
    cv_.notify_all();
  }

  void onDepayed(GstPad*, GstBuffer* buffer) {
    if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) return;
    std::lock_guard lock(mu_);
    ++keyFrames_;
    cv_.notify_all();
  }

  void onFrame(GstPad* pad, GstBuffer*) {
    int width = 0, height = 0;
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      gst_structure_get_int(s, "width", &width);
      gst_structure_get_int(s, "height", &height);
      gst_caps_unref(caps);
    }
    std::lock_guard lock(mu_);
    ++frames_;
    width_ = width;
    height_ = height;
    cv_.notify_all();
  }

  const int payload_;
  const uint32_t ssrc_;
  std::mutex mu_;
  std::condition_variable cv_;
  int packets_ = 0;       // guarded by mu_
  int badPackets_ = 0;    // guarded by mu_
  int frames_ = 0;        // guarded by mu_
  int keyFrames_ = 0;     // guarded by mu_
  int width_ = 0;         // guarded by mu_
  int height_ = 0;        // guarded by mu_
  std::string firstBad_;  // guarded by mu_
  int port_ = 0;
  Pipeline pipeline_;  // last: stopped first, before the probes' state goes
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The worker process for one text, killed and reaped with its owner. Its
// standard output and error go to a file that failures print.
class Worker {
 public:
  Worker(const std::string& text, const std::string& logPath) : logPath_(logPath) {
    sys::UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!log) {
      error_ = "cannot open " + logPath;
      return;
    }
    controlPort_ = FreePort(SOCK_STREAM);
    const std::string path = VF_PIPEWORKER;
    const std::vector<std::string> args = {"-port=" + std::to_string(controlPort_),
                                           "-callbackGrpcAddress=", "-pipeline=" + text,
                                           "-pingTimeout=0"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(workerproto::kWorkerSecretVariable) + "=" + kSecret);
    auto child = sys::ChildProcess::Spawn(path, args, {log.Get(), log.Get(), std::move(env)});
    if (!child.ok()) {
      error_ = child.status().ToString();
      return;
    }
    child_ = std::move(*child);
    waiter_ = std::jthread([this] {
      status_ = child_->Wait();
      exited_ = true;
    });
  }
  ~Worker() { stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  bool Exited() const { return child_ == nullptr || exited_; }
  std::string Log() const { return ReadFile(logPath_); }
  int ControlPort() const { return controlPort_; }

  // Empty once the worker is up (it serves its control port).
  std::string WaitUntilUp() {
    if (child_ == nullptr) return error_;
    const auto deadline = Clock::now() + kWorkerStartDeadline;
    while (!TcpPortAccepts(controlPort_)) {
      if (Exited()) return "worker ended before serving its control port";
      if (Clock::now() > deadline) return "worker does not serve its control port";
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }

  // Ends the worker and returns how it ended and what it wrote.
  std::string StopAndReport() {
    const bool ended = exited_;
    stop();
    std::string out;
    if (child_ != nullptr) {
      out = "worker " + std::string(ended ? "ended by itself" : "killed") + " with " +
            status_.ToString() + "\n";
    }
    // The state changes fill the log's first screens and tell nothing about
    // why media did not come; leave them out so that the rest is seen.
    std::string kept;
    std::istringstream lines(ReadFile(logPath_));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("STATE-CHANGED") == std::string::npos) kept += line + "\n";
    }
    return out + "worker output (state changes left out):\n" + kept;
  }

 private:
  void stop() {
    if (child_ == nullptr) return;
    (void)child_->Kill(SIGKILL);
    if (waiter_.joinable()) waiter_.join();
  }

  std::string logPath_;
  std::string error_;
  int controlPort_ = 0;
  std::unique_ptr<sys::ChildProcess> child_;
  std::atomic<bool> exited_ = false;
  sys::ExitStatus status_;  // written by the waiter, read after joining it
  std::jthread waiter_;
};

using Profile = configs::MediaProfile;

struct ProfileName {
  Profile profile;
  const char* name;
};
constexpr ProfileName kProfiles[] = {{Profile::kStandard, "standard"},
                                     {Profile::kRealtime, "realtime"}};

const char* NameOf(Profile profile) {
  for (const auto& p : kProfiles) {
    if (p.profile == profile) return p.name;
  }
  return "?";
}

using Param = std::tuple<Row, Profile>;

std::string ParamName(const testing::TestParamInfo<Param>& info) {
  return RowName(testing::TestParamInfo<Row>(std::get<0>(info.param), info.index)) + "_" +
         NameOf(std::get<1>(info.param));
}

class MediaTableTest : public testing::TestWithParam<Param> {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_P(MediaTableTest, OutputCarriesRealMedia) {
  const Row& row = std::get<0>(GetParam());
  const Profile profile = std::get<1>(GetParam());
  const CodecMedia& in = kCodecs[row.in];
  const CodecMedia& out = kCodecs[row.out];
  const auto start = Clock::now();

  OutputReceiver receiver(out, row.payload, static_cast<uint32_t>(row.ssrc));
  std::string why;
  ASSERT_TRUE(receiver.Start(&why)) << why;

  const int inPort = FreePort(SOCK_DGRAM);
  ASSERT_NE(inPort, 0);
  vidforge::Quality quality;
  quality.set_width(row.width);
  quality.set_height(row.height);
  quality.set_framerate(row.framerate);
  quality.set_bitratekbitsec(row.kbit);
  const std::string text =
      configs::BuildGstCommand(quality, row.in, row.out, inPort, receiver.Port(), row.payload,
                               row.ssrc, 90000, row.imagefreeze, "127.0.0.1", profile);

  Worker worker(text, testing::TempDir() + "media_" + in.name + "_" + out.name + "_" +
                          NameOf(profile) + ".log");
  why = worker.WaitUntilUp();
  ASSERT_EQ(why, "") << worker.StopAndReport();

  Pipeline sender(std::string("videotestsrc is-live=true pattern=ball ! video/x-raw,width=") +
                  std::to_string(in.sendWidth) + ",height=" + std::to_string(in.sendHeight) +
                  ",framerate=25/1 ! " + in.sendChain +
                  " ! udpsink host=127.0.0.1 port=" + std::to_string(inPort));
  ASSERT_EQ(sender.ParseError(), "");
  ASSERT_TRUE(sender.Play()) << sender.Errors();

  const bool gotMedia =
      receiver.WaitForMedia(Clock::now() + kMediaDeadline, [&] { return worker.Exited(); });
  const auto seen = receiver.Snapshot();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::string report;
  if (!gotMedia || seen.badPackets != 0) {
    report = "text: " + text + "\nsender errors: " + sender.Errors() +
             "receiver errors: " + receiver.Errors() + worker.StopAndReport();
  }
  EXPECT_TRUE(gotMedia) << seen.packets << " packets, " << seen.frames << " frames\n" << report;
  EXPECT_EQ(seen.badPackets, 0) << "first bad packet: " << seen.firstBad << "\n" << report;
  EXPECT_EQ(seen.width, row.width);
  EXPECT_EQ(seen.height, row.height);
  if (!gotMedia) return;

  // The encoder answers the worker's control calls as under every profile: a
  // key-frame request brings a key frame (where the output's depayloader
  // tells them apart), and a bitrate change in the output codec's unit is
  // taken while the media keeps coming.
  auto channel = workerproto::WorkerSecretChannel(
      "127.0.0.1:" + std::to_string(worker.ControlPort()), kSecret, grpc::ChannelArguments());
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 5s))
      << worker.StopAndReport();
  auto client = ::gstreamer::Pipeworker::NewStub(channel);
  const auto call = [](auto method) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    return method(&context);
  };
  const int keysBefore = receiver.Snapshot().keyFrames;
  ::gstreamer::RequestKeyFrameResponse keyAnswer;
  const grpc::Status keyStatus = call([&](grpc::ClientContext* context) {
    return client->RequestKeyFrame(context, ::gstreamer::RequestKeyFrameRequest(), &keyAnswer);
  });
  EXPECT_TRUE(keyStatus.ok()) << keyStatus.error_message();
  if (out.marksKeyFrames) {
    // Key frames come only on request in these texts, except VP8's and VP9's
    // own every 128 frames: 2 s at 25 fps do not reach one by chance.
    EXPECT_TRUE(receiver.WaitUntil(
        Clock::now() + 2s, [&](const OutputReceiver::Seen& s) { return s.keyFrames > keysBefore; }))
        << "no key frame after the request; text: " << text;
  }
  const bool bitsPerSecond = row.out == vidforge::H263 || row.out == vidforge::H263P ||
                             row.out == vidforge::VP8 || row.out == vidforge::VP9;
  ::gstreamer::SetBitrateRequest bitrate;
  bitrate.set_bitrate(bitsPerSecond ? row.kbit * 1000 / 2 : row.kbit / 2);
  ::gstreamer::SetBitrateResponse bitrateAnswer;
  const grpc::Status bitrateStatus = call([&](grpc::ClientContext* context) {
    return client->SetBitrate(context, bitrate, &bitrateAnswer);
  });
  EXPECT_TRUE(bitrateStatus.ok()) << bitrateStatus.error_message();
  const int framesBefore = receiver.Snapshot().frames;
  EXPECT_TRUE(receiver.WaitUntil(
      Clock::now() + kMediaDeadline,
      [&](const OutputReceiver::Seen& s) { return s.frames >= framesBefore + kWantFrames; }))
      << "no media after the bitrate change\n"
      << worker.StopAndReport();
  EXPECT_EQ(receiver.Snapshot().badPackets, 0);
  // The worker's system-call filter refused nothing this pair needs.
  EXPECT_EQ(worker.Log().find("refused with EPERM"), std::string::npos) << worker.Log();

  RecordProperty("elapsed_ms", static_cast<int>(elapsed.count()));
  std::printf("%s: %s -> %s: %d packets, %d frames of %dx%d in %lld ms\n", NameOf(profile), in.name,
              out.name, seen.packets, seen.frames, seen.width, seen.height,
              static_cast<long long>(elapsed.count()));
}

INSTANTIATE_TEST_SUITE_P(Pairs, MediaTableTest,
                         testing::Combine(testing::ValuesIn(kRows),
                                          testing::Values(Profile::kStandard, Profile::kRealtime)),
                         ParamName);

}  // namespace
}  // namespace vf::media
