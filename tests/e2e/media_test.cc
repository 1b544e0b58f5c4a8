// Real media through the service: for each row an output is added over the
// control API, a live RTP stream of the input codec made by GStreamer in this
// process goes to the input address the service answered with, and the
// target receives RTP with the requested payload type and SSRC. The rows
// cover every input and every output codec.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "e2e/service.h"
#include "fakes/mediacontroller/fake_mediacontroller.h"
#include "worker/harness.h"

namespace vf::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds Target::Wait; the wait also ends early once the service process stops running.
constexpr auto kMediaDeadline = 30s;
// Good packets are counted as all packets minus those whose RTP header did not match.
constexpr int kWantPackets = 10;
constexpr int kWantFrames = 3;

// Encoder and payloader of a live input stream per codec (indexed by codec
// value); key frames come often, so a late receiver soon has one.
const char* const kSendChains[] = {
    "avenc_h263 gop-size=10 ! rtph263pay",
    "x264enc speed-preset=ultrafast tune=zerolatency key-int-max=10 ! "
    "video/x-h264,profile=baseline ! rtph264pay config-interval=-1",
    "x265enc speed-preset=ultrafast tune=zerolatency key-int-max=10 "
    "option-string=open-gop=0:repeat-headers=1 ! rtph265pay config-interval=-1",
    "vp8enc deadline=1 keyframe-max-dist=10 ! rtpvp8pay",
    "avenc_h263p gop-size=10 ! rtph263ppay ! application/x-rtp,f=(string)1",
    "x264enc speed-preset=ultrafast tune=zerolatency key-int-max=10 ! "
    "video/x-h264,profile=high ! rtph264pay config-interval=-1",
    "vp9enc deadline=1 cpu-used=8 keyframe-max-dist=10 ! rtpvp9pay",
};
// Indexed by codec value, in the same order as kSendChains and kReceive. PrintTo and the test
// names index it with row.in and row.out, so the codec enum order must match these tables.
const char* const kNames[] = {"H263", "H264", "H265", "VP8", "H263P", "H264HP", "VP9"};

// width and height are the output size the decoded frames must have. sendWidth and sendHeight are
// the input size, which may differ: the H263 row sends 176x144 and asks for 352x288. payload and
// ssrc must appear in every RTP header the target gets.
struct Row {
  vidforge::Codecs in, out;
  int width, height, sendWidth, sendHeight;
  int payload;
  uint32_t ssrc;
};

// Some SSRCs lie above INT32_MAX (3000000000, 0xfffffff9) and one equals it. They go through the
// int32 cast of the request and must come back as the same 32 bits.
const Row kRows[] = {
    {vidforge::VP8, vidforge::H264, 320, 240, 320, 240, 96, 1234},
    {vidforge::H264, vidforge::VP8, 320, 240, 320, 240, 97, 3000000000u},
    {vidforge::H263, vidforge::H263P, 352, 288, 176, 144, 98, 77},
    {vidforge::H263P, vidforge::H263, 352, 288, 320, 240, 34, 5555},
    {vidforge::H265, vidforge::VP9, 160, 120, 160, 120, 99, 42},
    {vidforge::VP9, vidforge::H265, 160, 120, 160, 120, 100, 0xfffffff9u},
    {vidforge::H264HP, vidforge::H264HP, 320, 240, 320, 240, 102, 2147483647u},
};

// gtest prints a failing parameter with this, e.g. "VP8 -> H264 320x240 pt 96 ssrc 1234".
void PrintTo(const Row& row, std::ostream* os) {
  *os << kNames[row.in] << " -> " << kNames[row.out] << " " << row.width << "x" << row.height
      << " pt " << row.payload << " ssrc " << row.ssrc;
}

// RTP encoding name and depayload-decode chain of an output stream per codec.
struct Receive {
  // Written into the udpsrc caps together with the row's payload type; both H264 rows share the
  // name "H264".
  const char* encodingName;
  const char* chain;
};
// Indexed by output codec value, as kSendChains is indexed by input codec value.
const Receive kReceive[] = {
    {"H263", "rtph263depay ! avdec_h263"},
    {"H264", "rtph264depay ! h264parse ! avdec_h264"},
    {"H265", "rtph265depay ! h265parse ! avdec_h265"},
    {"VP8", "rtpvp8depay ! vp8dec"},
    // H.263+ streams decode with avdec_h263.
    {"H263-1998", "rtph263pdepay ! avdec_h263"},
    {"H264", "rtph264depay ! h264parse ! avdec_h264"},
    {"VP9", "rtpvp9depay ! vp9dec"},
};

// The target: a pipeline in this process on a free loopback port that checks
// the RTP fixed header of every datagram, then depayloads and decodes the
// stream as the output codec and records the frame size.
class Target {
 public:
  // port=0 lets the kernel choose a free port, which is read back once the pipeline plays. On a
  // parse error or a failed state change, port_ stays 0, and the test checks for that.
  explicit Target(const Row& row) : payload_(row.payload), ssrc_(row.ssrc) {
    const Receive& r = kReceive[row.out];
    const std::string text =
        std::string(
            "udpsrc name=src address=127.0.0.1 port=0 caps=\"application/x-rtp,"
            "media=(string)video,clock-rate=(int)90000,encoding-name=(string)") +
        r.encodingName + ",payload=(int)" + std::to_string(row.payload) + "\" ! " + r.chain +
        " name=decoder ! fakesink sync=false";
    GError* error = nullptr;
    GstElement* p = gst_parse_launch(text.c_str(), &error);
    // gst_parse_launch can return an element together with an error; both are released here.
    if (error != nullptr) {
      g_error_free(error);
      if (p != nullptr) gst_object_unref(p);
      return;
    }
    // Sinking the floating reference makes the destructor's single unref the one that frees the
    // pipeline.
    pipeline_ = GST_ELEMENT(gst_object_ref_sink(p));
    // The udpsrc probe sees each datagram before it is depayloaded. The probe on the chain's last
    // element, named "decoder", sees each decoded frame.
    probe("src", [](Target* t, GstPad*, GstBuffer* b) { t->onPacket(b); });
    probe("decoder", [](Target* t, GstPad* pad, GstBuffer*) { t->onFrame(pad); });
    // The bound port is known only after the state change, so it is read here rather than before.
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return;
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    g_object_get(src, "port", &port_, nullptr);
    gst_object_unref(src);
  }
  // Setting the state to NULL first stops the streaming threads, so the probes no longer touch mu_
  // or seen_ while members are destroyed.
  ~Target() {
    if (pipeline_ == nullptr) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  int Port() const { return port_; }

  struct Seen {
    int packets = 0, badPackets = 0, frames = 0, width = 0, height = 0;
    std::string firstBad;
  };
  // Waits until `packets` good packets and `frames` frames came, while
  // `alive` holds.
  template <typename Alive>
  Seen Wait(int packets, int frames, Clock::time_point deadline, Alive alive) {
    // Returns a copy of seen_ whether or not the counts were reached; the caller judges it. The
    // 100 ms timed wait rechecks the deadline and alive() even when no buffer arrives.
    std::unique_lock lock(mu_);
    while ((seen_.packets - seen_.badPackets < packets || seen_.frames < frames) &&
           Clock::now() < deadline && alive()) {
      cv_.wait_for(lock, 100ms);
    }
    return seen_;
  }

 private:
  using Handler = void (*)(Target*, GstPad*, GstBuffer*);
  // Each probe gets its own heap Ctx, which GStreamer deletes through the destroy callback when
  // the probe goes. The handlers are captureless lambdas converted to function pointers.
  void probe(const char* element, Handler handler) {
    GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline_), element);
    GstPad* pad = gst_element_get_static_pad(e, "src");
    struct Ctx {
      Target* self;
      Handler handler;
    };
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad* pad, GstPadProbeInfo* info, gpointer data) {
          auto* c = static_cast<Ctx*>(data);
          c->handler(c->self, pad, GST_PAD_PROBE_INFO_BUFFER(info));
          return GST_PAD_PROBE_OK;
        },
        new Ctx{this, handler}, [](gpointer data) { delete static_cast<Ctx*>(data); });
    gst_object_unref(pad);
    gst_object_unref(e);
  }
  // Reads the RTP fixed header: version is the top two bits of byte 0, and payload type is the low
  // seven bits of byte 1, with the marker bit masked off. SSRC is bytes 8 to 11, big-endian. A
  // datagram under 12 bytes gets version 0 and counts as bad. The buffer is unmapped before the
  // lock is taken.
  void onPacket(GstBuffer* buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    const uint8_t* b = map.data;
    const int version = map.size >= 12 ? b[0] >> 6 : 0;
    const int payload = map.size >= 12 ? b[1] & 0x7f : -1;
    const uint32_t ssrc = map.size >= 12 ? (uint32_t{b[8]} << 24) | (uint32_t{b[9]} << 16) |
                                               (uint32_t{b[10]} << 8) | uint32_t{b[11]}
                                         : 0;
    const size_t size = map.size;
    gst_buffer_unmap(buffer, &map);
    std::lock_guard lock(mu_);
    ++seen_.packets;
    // The post-increment test makes only the first bad packet fill firstBad.
    if ((version != 2 || payload != payload_ || ssrc != ssrc_) && seen_.badPackets++ == 0) {
      seen_.firstBad = "version " + std::to_string(version) + " payload type " +
                       std::to_string(payload) + " ssrc " + std::to_string(ssrc) + ", " +
                       std::to_string(size) + " bytes";
    }
    cv_.notify_all();
  }
  // The caps of the decoder's output pad give the frame size; it stays 0x0 when no caps are set.
  // Only the latest frame's size is kept.
  void onFrame(GstPad* pad) {
    int width = 0, height = 0;
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
      const GstStructure* st = gst_caps_get_structure(caps, 0);
      gst_structure_get_int(st, "width", &width);
      gst_structure_get_int(st, "height", &height);
      gst_caps_unref(caps);
    }
    std::lock_guard lock(mu_);
    ++seen_.frames;
    seen_.width = width;
    seen_.height = height;
    cv_.notify_all();
  }

  const int payload_;
  const uint32_t ssrc_;
  std::mutex mu_;
  std::condition_variable cv_;
  Seen seen_;  // guarded by mu_
  int port_ = 0;
  // Declared last but stopped explicitly in the destructor, before the other members are torn
  // down.
  GstElement* pipeline_ = nullptr;  // stopped first, before the state above goes
};

class MediaTest : public testing::TestWithParam<Row> {
 protected:
  // GStreamer is initialised once for the suite, before any Target or sender pipeline is built.
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_P(MediaTest, TargetReceivesRtpOfTheOutputCodec) {
  const Row& row = GetParam();
  const auto start = Clock::now();
  auto mc = fakes::FakeMediaController::Start();
  ASSERT_TRUE(mc.ok()) << mc.status();
  ServicePorts ports;
  Env env = BaseEnv(ports, (*mc)->Address(), 3000);
  env["USE_GST_IMAGEFREEZE"] = "true";
  auto service = Service::Start(env);
  ASSERT_TRUE(service->WaitReady()) << service->Stdout() << service->Stderr();
  // Ids added to the pinger are pinged at this interval; an output that is not pinged times out.
  Pinger pinger(service->Api(), 500ms);

  Target target(row);
  ASSERT_NE(target.Port(), 0) << "target pipeline does not play";
  auto req = AddRequest("m1", "media", target.Port(), row.in, row.out);
  req.mutable_quality()->set_width(row.width);
  req.mutable_quality()->set_height(row.height);
  req.mutable_quality()->set_framerate(15);
  req.mutable_quality()->set_bitratekbitsec(300);
  req.set_outpayload(row.payload);
  // The request field is signed; the cast keeps the 32 bits, and the target compares them as
  // unsigned.
  req.set_outssrc(static_cast<int32_t>(row.ssrc));
  vidforge::AddVideoOutputResponse added;
  auto st = service->Api().AddVideoOutput(Ctx().get(), req, &added);
  ASSERT_TRUE(st.ok()) << st.error_message() << service->Stdout();
  pinger.Add("m1");

  // Sends a live test pattern in the input codec to the input address returned by AddVideoOutput.
  workertest::GstPipeline sender(
      "videotestsrc is-live=true pattern=ball ! video/x-raw,width=" +
      std::to_string(row.sendWidth) + ",height=" + std::to_string(row.sendHeight) +
      ",framerate=15/1 ! " + kSendChains[row.in] + " ! udpsink host=" + added.inputaddress().ip() +
      " port=" + std::to_string(added.inputaddress().port()));
  ASSERT_TRUE(sender.Ok());

  // Wait stops early once service->Running() turns false, so a crashed service fails fast.
  const auto seen = target.Wait(kWantPackets, kWantFrames, Clock::now() + kMediaDeadline,
                                [&] { return service->Running(); });
  EXPECT_GE(seen.packets - seen.badPackets, kWantPackets) << service->Stdout();
  EXPECT_EQ(seen.badPackets, 0) << "first: " << seen.firstBad;
  EXPECT_GE(seen.frames, kWantFrames) << service->Stdout();
  EXPECT_EQ(seen.width, row.width);
  EXPECT_EQ(seen.height, row.height);
  const int good = seen.packets - seen.badPackets;
  std::printf(
      "%s -> %s: %d packets in %lld ms\n", kNames[row.in], kNames[row.out], good,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));

  // Removing the output ends its worker.
  pinger.Remove("m1");
  vidforge::RemoveOutputRequest remove;
  remove.set_id("m1");
  vidforge::RemoveOutputResponse removed;
  // The id leaves the pinger first, so no ping is sent for an output that is being removed.
  EXPECT_TRUE(service->Api().RemoveOutput(Ctx().get(), remove, &removed).ok());
  EXPECT_TRUE(service->WaitMsg("transcoder m1 removed, eventID = media", 5s));
  // Polls until the removed output's worker is gone, for at most 5 s.
  const auto until = Clock::now() + 5s;
  while (!service->Workers().empty() && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(service->Workers().empty());
}

// Test names come from the codec names, e.g. "VP8_to_H264".
INSTANTIATE_TEST_SUITE_P(Pairs, MediaTest, testing::ValuesIn(kRows), [](const auto& info) {
  return std::string(kNames[info.param.in]) + "_to_" + kNames[info.param.out];
});

}  // namespace
}  // namespace vf::e2e
