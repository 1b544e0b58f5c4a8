#include "pipeworker/gstreamer/gstreamer.h"
#include "pipeworker/gstreamer/repeat_last.h"
#include "tools/errors/status_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace vf::gstreamer {
namespace {

constexpr const char* kEncoderName = "encoder";
constexpr const char* kUdpSrcName = "udpsrc";
constexpr const char* kUdpSinkName = "udpsink";
constexpr const char* kForceKeyUnit = "GstForceKeyUnit";
constexpr const char* kRtpBinName = "rtpbin";
constexpr const char* kDepayName = "rtpdepay";
constexpr const char* kDecoderName = "decoder";
// At most one line per this about dropped oversized pictures.
constexpr std::chrono::seconds kOversizedLogInterval{5};
// At most one key-unit request per this after dropped pictures.
constexpr int64_t kPictureKeyRequestGapUs = 1'000'000;
constexpr std::string_view kReceivePadPrefix = "recv_rtp_src_";

absl::Status notFound(const char* name) {
  return absl::UnknownError(fmt::format("Could not find element with name {}", name));
}

absl::Status stateError(GstState state) {
  return absl::UnknownError(
      fmt::format("Failed to change state to {}", gst_element_state_get_name(state)));
}

// Sleeps for `d`; true when `stop` was requested first.
bool sleepFor(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // libstdc++ 12's stop-token wait can answer false for a stop that lands
  // while it starts waiting: the token itself says whether it was stopped.
  cv.wait_for(lock, stop, d, [&] { return stop.stop_requested(); });
  return stop.stop_requested();
}

int64_t realUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds the pipeline; any error the parser reports fails it, even when the
// parser also returned a pipeline (the handle drops it).
absl::StatusOr<ElementPtr> parsePipeline(const std::string& text) {
  if (text.find('!') == std::string::npos) {
    return absl::UnknownError(fmt::format("Given string is too short for a pipeline: {}", text));
  }
  GError* rawErr = nullptr;
  ElementPtr el = RefSink(gst_parse_launch(text.c_str(), &rawErr));
  ErrorPtr err(rawErr);
  if (err != nullptr) return absl::UnknownError(err->message);
  if (el == nullptr) return absl::UnknownError("could not build the pipeline");
  if (!GST_IS_PIPELINE(el.get())) {
    // A description of one bin: run it inside a pipeline of its own, which
    // takes a reference of its own to the bin.
    ElementPtr pipeline = RefSink(gst_pipeline_new(nullptr));
    gst_bin_add(GST_BIN(pipeline.get()), el.get());
    return pipeline;
  }
  return el;
}

}  // namespace

std::string DescribeMessage(GstMessage* msg) {
  std::string type = gst_message_type_get_name(GST_MESSAGE_TYPE(msg));
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const char* src = GST_MESSAGE_SRC(msg) != nullptr ? GST_MESSAGE_SRC_NAME(msg) : "";
  std::string out = fmt::format("[{}] {} - ", src != nullptr ? src : "", type);
  GError* rawErr = nullptr;
  switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_ERROR:
      gst_message_parse_error(msg, &rawErr, nullptr);
      break;
    case GST_MESSAGE_WARNING:
      gst_message_parse_warning(msg, &rawErr, nullptr);
      break;
    case GST_MESSAGE_INFO:
      gst_message_parse_info(msg, &rawErr, nullptr);
      break;
    case GST_MESSAGE_EOS:
      out += "End-of-stream reached in the pipeline";
      break;
    case GST_MESSAGE_STATE_CHANGED: {
      GstState oldState, newState;
      gst_message_parse_state_changed(msg, &oldState, &newState, nullptr);
      out += fmt::format("State changed from {} to {}", gst_element_state_get_name(oldState),
                         gst_element_state_get_name(newState));
      break;
    }
    default:
      break;
  }
  if (ErrorPtr err(rawErr); err != nullptr) out += err->message;
  return out;
}

Gstreamer::Gstreamer(std::string pipeLine, logger::Logger logger, bool isUseKeyFramesFromGST,
                     Options options, ElementPtr pipeline)
    : pipeLine_(std::move(pipeLine)),
      logger_(std::move(logger)),
      isUseKeyFramesFromGST_(isUseKeyFramesFromGST),
      options_(std::move(options)),
      mainLoop_(g_main_loop_new(g_main_context_default(), FALSE)),
      pipelineExec_(std::move(pipeline)),
      pictureGate_(options_.pictureBound),
      oversizedLog_(kOversizedLogInterval) {}

Gstreamer::~Gstreamer() {
  // A silent stop: the owner is going away, the pipeline did not end.
  {
    std::lock_guard lock(stateMu_);
    Done.Close();
  }
  gst_element_set_state(pipelineExec_.get(), GST_STATE_NULL);
  latencyPoll_.reset();
  decodePoll_.reset();
  if (newJitterBufferId_ != 0) g_signal_handler_disconnect(latencyBin_.get(), newJitterBufferId_);
  if (inputPadAddedId_ != 0) g_signal_handler_disconnect(rtpBin_.get(), inputPadAddedId_);
  if (periodic_.joinable()) {
    periodic_.request_stop();
    periodic_.join();
  }
  // No key-unit request can spawn a hand-off once the probe is gone.
  keyUnitProbe_.reset();
  keyFrameProbe_.reset();
  encodedProbe_.reset();
  sentProbe_.reset();
  inputProbe_.reset();
  pictureOutProbe_.reset();
  pictureProbe_.reset();
  handOffs_.JoinAll();
  busWatch_.reset();
  // The pipeline and the main loop are released with their handles.
}

absl::StatusOr<std::unique_ptr<Gstreamer>> NewGstreamer(std::string pipeLine, logger::Logger logger,
                                                        bool isUseKeyFramesFromGST,
                                                        Options options) {
  gst_init(nullptr, nullptr);
  // The worker's own elements, which the realtime texts name.
  if (!RegisterRepeatLast()) logger.Warn("element {} could not be registered", kRepeatLastElement);
  auto build = [&]() -> absl::StatusOr<std::unique_ptr<Gstreamer>> {
    auto pipeline = parsePipeline(pipeLine);
    if (!pipeline.ok()) {
      logger.Error("ERROR create pipeline!{}", pipeline.status());
      return pipeline.status();
    }
    std::unique_ptr<Gstreamer> gst(new Gstreamer(std::move(pipeLine), logger, isUseKeyFramesFromGST,
                                                 std::move(options), std::move(*pipeline)));
    gst->addSendCounters();
    gst->watchDecoding();
    gst->tolerateDecodeErrors();
    gst->startAtFirstPicture();
    gst->addPictureGate();
    gst->followInputSources();
    gst->adaptJitterLatency();
    if (gst->isUseKeyFramesFromGST_) {
      if (auto st = gst->addKeyFrameRequestsFromGst(); !st.ok()) {
        logger.Error("ERROR start keyFrames collector err={}!", st);
        return st;
      }
    }
    return gst;
  };
  auto result = build();
  logger.Info("end NewGstreamer");
  return result;
}

int64_t Gstreamer::now() const { return options_.nowUnixMs ? options_.nowUnixMs() : realUnixMs(); }

absl::Status Gstreamer::addKeyFrameRequestsFromGst() {
  ElementPtr src(gst_bin_get_by_name(GST_BIN(pipelineExec_.get()), kUdpSrcName));
  if (src == nullptr) return notFound(kUdpSrcName);
  PadPtr pad(gst_element_get_static_pad(src.get(), "src"));
  if (pad == nullptr) return absl::UnknownError("nill srcPad udpSrc");
  keyUnitProbe_.emplace(std::move(pad), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &Gstreamer::keyUnitProbe,
                        this);
  // Without a depayloader of that name, or one that asks on loss, only the
  // window applies.
  if (ElementPtr depay(gst_bin_get_by_name(GST_BIN(pipelineExec_.get()), kDepayName));
      depay != nullptr &&
      options_.endKeyFrameWindowWhenAnswered.value_or(AsksForKeyFramesOnLoss(depay.get()))) {
    if (PadPtr out(gst_element_get_static_pad(depay.get(), "src")); out != nullptr) {
      keyFrameProbe_.emplace(
          std::move(out),
          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          &Gstreamer::keyFrameProbe, this);
    }
  }
  return absl::OkStatus();
}

bool AsksForKeyFramesOnLoss(GstElement* depay) {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(depay), "request-keyframe") == nullptr) {
    return false;
  }
  gboolean asks = FALSE;
  g_object_get(depay, "request-keyframe", &asks, nullptr);
  return asks == TRUE;
}

GstPadProbeReturn Gstreamer::keyFrameProbe(GstPad*, GstPadProbeInfo* info, gpointer self) {
  auto look = [self](GstBuffer* b) {
    if (b == nullptr || GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT)) return;
    // A key frame after a gap may miss some of its own packets.
    static_cast<Gstreamer*>(self)->onKeyFrameOut(
        !GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT));
  };
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    if (GstBufferList* list = gst_pad_probe_info_get_buffer_list(info)) {
      for (guint i = 0, n = gst_buffer_list_length(list); i < n; ++i) {
        look(gst_buffer_list_get(list, i));
      }
    }
  } else {
    look(gst_pad_probe_info_get_buffer(info));
  }
  return GST_PAD_PROBE_OK;
}

void Gstreamer::onKeyFrameOut(bool whole) {
  std::lock_guard lock(keyMu_);
  if (!whole) return;
  // The picture is whole again: whatever was lost before is repaired.
  heldBack_ = false;
  if (answered_) return;
  answered_ = true;
  if (requests_ > 0)
    answerMs_ = std::max<int64_t>(0, now() - lastKeyFrameFromGSTRequestTime_.load());
}

void Gstreamer::addSendCounters() {
  // Both probes see buffers and buffer lists: payloaders and the UDP sink may
  // pass packets on in lists.
  constexpr auto kData =
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
  auto probe = [&](const char* element, const char* padName, std::optional<PadProbe>& slot,
                   GstPadProbeCallback callback) {
    ElementPtr el(gst_bin_get_by_name(GST_BIN(pipelineExec_.get()), element));
    if (el == nullptr) return;
    PadPtr pad(gst_element_get_static_pad(el.get(), padName));
    if (pad == nullptr) return;
    slot.emplace(std::move(pad), kData, callback, this);
  };
  probe(kEncoderName, "src", encodedProbe_, &Gstreamer::encodedProbe);
  probe(kUdpSinkName, "sink", sentProbe_, &Gstreamer::sentProbe);
}

GstPadProbeReturn Gstreamer::encodedProbe(GstPad*, GstPadProbeInfo* info, gpointer self) {
  uint64_t frames = 1;
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = gst_pad_probe_info_get_buffer_list(info);
    frames = list != nullptr ? gst_buffer_list_length(list) : 0;
  }
  static_cast<Gstreamer*>(self)->framesSent_.fetch_add(frames, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Gstreamer::sentProbe(GstPad*, GstPadProbeInfo* info, gpointer self) {
  auto* g = static_cast<Gstreamer*>(self);
  uint64_t packets = 0;
  uint64_t bytes = 0;
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    if (GstBufferList* list = gst_pad_probe_info_get_buffer_list(info)) {
      packets = gst_buffer_list_length(list);
      bytes = gst_buffer_list_calculate_size(list);
    }
  } else if (GstBuffer* buf = gst_pad_probe_info_get_buffer(info)) {
    packets = 1;
    bytes = gst_buffer_get_size(buf);
  }
  g->packetsSent_.fetch_add(packets, std::memory_order_relaxed);
  g->bytesSent_.fetch_add(bytes, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

SentCounts Gstreamer::Sent() const {
  return {framesSent_.load(std::memory_order_relaxed), packetsSent_.load(std::memory_order_relaxed),
          bytesSent_.load(std::memory_order_relaxed)};
}

void Gstreamer::watchDecoding() {
  constexpr auto kData =
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
  ElementPtr src(gst_bin_get_by_name(GST_BIN(pipelineExec_.get()), kUdpSrcName));
  ElementPtr decoder(gst_bin_get_by_name(GST_BIN(pipelineExec_.get()), kDecoderName));
  if (src == nullptr || decoder == nullptr) return;
  PadPtr in(gst_element_get_static_pad(src.get(), "src"));
  PadPtr out(gst_element_get_static_pad(decoder.get(), "src"));
  if (in == nullptr || out == nullptr) return;
  inputProbe_.emplace(std::move(in), kData, &Gstreamer::inputProbe, this);
  pictureOutProbe_.emplace(std::move(out), kData, &Gstreamer::pictureOutProbe, this);
  decodePoll_.reset(g_timeout_source_new(static_cast<guint>(kDecodePollMs)));
  g_source_set_callback(decodePoll_.get(), &Gstreamer::decodePoll, this, nullptr);
  g_source_attach(decodePoll_.get(), nullptr);
}

GstPadProbeReturn Gstreamer::inputProbe(GstPad*, GstPadProbeInfo* info, gpointer self) {
  auto* g = static_cast<Gstreamer*>(self);
  GstBuffer* last = nullptr;
  uint64_t packets = 0;
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    if (GstBufferList* list = gst_pad_probe_info_get_buffer_list(info)) {
      packets = gst_buffer_list_length(list);
      if (packets > 0) last = gst_buffer_list_get(list, static_cast<guint>(packets - 1));
    }
  } else {
    last = gst_pad_probe_info_get_buffer(info);
    packets = last != nullptr ? 1 : 0;
  }
  g->inputPackets_.fetch_add(packets, std::memory_order_relaxed);
  // The RTP header's payload type and SSRC, when the datagram has one.
  uint8_t header[12];
  if (last != nullptr && gst_buffer_extract(last, 0, header, sizeof header) == sizeof header) {
    g->lastPayloadType_.store(header[1] & 0x7f, std::memory_order_relaxed);
    g->lastSsrc_.store(static_cast<uint32_t>(header[8]) << 24 |
                           static_cast<uint32_t>(header[9]) << 16 |
                           static_cast<uint32_t>(header[10]) << 8 | header[11],
                       std::memory_order_relaxed);
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Gstreamer::pictureOutProbe(GstPad*, GstPadProbeInfo* info, gpointer self) {
  uint64_t pictures = 1;
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = gst_pad_probe_info_get_buffer_list(info);
    pictures = list != nullptr ? gst_buffer_list_length(list) : 0;
  }
  static_cast<Gstreamer*>(self)->picturesDecoded_.fetch_add(pictures, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

gboolean Gstreamer::decodePoll(gpointer self) {
  static_cast<Gstreamer*>(self)->onDecodePoll();
  return G_SOURCE_CONTINUE;
}

void Gstreamer::onDecodePoll() {
  const auto now = std::chrono::milliseconds(g_get_monotonic_time() / 1000);
  (void)decodeWatch_.Poll(inputPackets_.load(std::memory_order_relaxed),
                          picturesDecoded_.load(std::memory_order_relaxed), now);
  packetsWithoutPicture_.store(decodeWatch_.PacketsWithoutPicture(), std::memory_order_relaxed);
  undecodable_.store(decodeWatch_.Stalled(), std::memory_order_relaxed);
}

InputCounts Gstreamer::Input() const {
  return {inputPackets_.load(std::memory_order_relaxed),
          picturesDecoded_.load(std::memory_order_relaxed),
          undecodable_.load(std::memory_order_relaxed),
          packetsWithoutPicture_.load(std::memory_order_relaxed),
          lastPayloadType_.load(std::memory_order_relaxed),
          lastSsrc_.load(std::memory_order_relaxed)};
}

void Gstreamer::addPictureGate() {
  ElementPtr decoder(gst_bin_get_by_name(GST_BIN(pipelineExec_.get()), kDecoderName));
  if (decoder == nullptr) return;
  PadPtr pad(gst_element_get_static_pad(decoder.get(), "sink"));
  if (pad == nullptr) return;
  pictureProbe_.emplace(
      std::move(pad),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                   GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      &Gstreamer::pictureProbe, this);
}

GstPadProbeReturn Gstreamer::pictureProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self) {
  auto* g = static_cast<Gstreamer*>(self);
  const GstPadProbeType type = GST_PAD_PROBE_INFO_TYPE(info);
  if ((type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) != 0) return g->onCaps(pad, info);
  if ((type & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = gst_pad_probe_info_get_buffer_list(info);
    if (list == nullptr) return GST_PAD_PROBE_OK;
    std::vector<guint> dropped;
    for (guint i = 0, n = gst_buffer_list_length(list); i < n; ++i) {
      if (!g->passFrame(pad, gst_buffer_list_get(list, i))) dropped.push_back(i);
    }
    if (dropped.empty()) return GST_PAD_PROBE_OK;
    if (dropped.size() == gst_buffer_list_length(list)) return GST_PAD_PROBE_DROP;
    list = gst_buffer_list_make_writable(list);
    GST_PAD_PROBE_INFO_DATA(info) = list;
    for (auto it = dropped.rbegin(); it != dropped.rend(); ++it)
      gst_buffer_list_remove(list, *it, 1);
    return GST_PAD_PROBE_OK;
  }
  return g->passFrame(pad, gst_pad_probe_info_get_buffer(info)) ? GST_PAD_PROBE_OK
                                                                : GST_PAD_PROBE_DROP;
}

GstPadProbeReturn Gstreamer::onCaps(GstPad* pad, GstPadProbeInfo* info) {
  GstEvent* event = gst_pad_probe_info_get_event(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return GST_PAD_PROBE_OK;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  GateCaps fields;
  fields.mediaType = gst_structure_get_name(s);
  if (const char* format = gst_structure_get_string(s, "stream-format")) {
    fields.streamFormat = format;
  }
  gint width = 0;
  gint height = 0;
  if (gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height)) {
    fields.width = width;
    fields.height = height;
  }
  GstMapInfo map{};
  GstBuffer* codecData = nullptr;
  if (const GValue* v = gst_structure_get_value(s, "codec_data");
      v != nullptr && GST_VALUE_HOLDS_BUFFER(v)) {
    codecData = gst_value_get_buffer(v);
    if (codecData != nullptr && gst_buffer_map(codecData, &map, GST_MAP_READ)) {
      fields.codecData = std::span<const uint8_t>(map.data, map.size);
    } else {
      codecData = nullptr;
    }
  }
  const GateVerdict verdict = pictureGate_.OnCaps(fields);
  if (codecData != nullptr) gst_buffer_unmap(codecData, &map);
  if (verdict.rejected) onPictureRejected(pad, verdict, "caps");
  if (verdict.pass && !verdict.codecData.empty()) {
    // The same caps with the record rebuilt without the oversized sets.
    GstCaps* replaced = gst_caps_copy(caps);
    GstBuffer* record = gst_buffer_new_memdup(verdict.codecData.data(), verdict.codecData.size());
    gst_caps_set_simple(replaced, "codec_data", GST_TYPE_BUFFER, record, nullptr);
    gst_buffer_unref(record);
    GstEvent* next = gst_event_new_caps(replaced);
    gst_caps_unref(replaced);
    gst_event_unref(event);
    GST_PAD_PROBE_INFO_DATA(info) = next;
    return GST_PAD_PROBE_OK;
  }
  if (verdict.pass) return GST_PAD_PROBE_OK;
  // Handled rather than dropped: a dropped sticky event would be sent again
  // before every later buffer, and counted again each time.
  gst_event_unref(event);
  GST_PAD_PROBE_INFO_DATA(info) = nullptr;
  return GST_PAD_PROBE_HANDLED;
}

bool Gstreamer::passFrame(GstPad* pad, GstBuffer* buffer) {
  if (buffer == nullptr) return true;
  GstMapInfo map{};
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return true;
  const GateVerdict verdict = pictureGate_.OnFrame(std::span<const uint8_t>(map.data, map.size));
  gst_buffer_unmap(buffer, &map);
  if (verdict.rejected) onPictureRejected(pad, verdict, verdict.info.key ? "key frame" : "frame");
  return verdict.pass;
}

void Gstreamer::onPictureRejected(GstPad* pad, const GateVerdict& verdict, std::string_view what) {
  if (const auto held = oversizedLog_.Admit()) {
    const PictureBound& bound = pictureGate_.Bound();
    const std::string codec(InputFormatName(verdict.format));
    const std::string declared =
        verdict.info.oversized
            ? fmt::format("declares a {}x{} picture, over the bound of {} pixels and {} per side",
                          verdict.info.width, verdict.info.height, bound.maxPixels, bound.maxSide)
            : std::string("ends before the picture size it declares");
    const char* done = verdict.pass ? "its oversized parameter sets dropped, frames wait for a "
                                      "key frame"
                                    : "dropped with what follows until one that fits";
    logger_.Warn("input {} {} {}: {}; {} dropped so far ({} not logged)", codec, what, declared,
                 done, pictureGate_.Rejected(), *held);
  }
  const int64_t nowUs = g_get_monotonic_time();
  if (lastPictureKeyRequestUs_.has_value() &&
      nowUs - *lastPictureKeyRequestUs_ < kPictureKeyRequestGapUs) {
    return;
  }
  lastPictureKeyRequestUs_ = nowUs;
  // Upstream, as a decoder asks: the key-unit probe on the source turns it
  // into a request to the sender.
  GstStructure* s = gst_structure_new(kForceKeyUnit, "all-headers", G_TYPE_BOOLEAN, TRUE, nullptr);
  gst_pad_push_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
}

void Gstreamer::followInputSources() {
  ElementPtr rtpBin(gst_bin_get_by_name(GST_BIN(pipelineExec_.get()), kRtpBinName));
  ElementPtr depay(gst_bin_get_by_name(GST_BIN(pipelineExec_.get()), kDepayName));
  if (rtpBin == nullptr || depay == nullptr) return;
  PadPtr sink(gst_element_get_static_pad(depay.get(), "sink"));
  if (sink == nullptr) return;
  depaySink_ = std::move(sink);
  rtpBin_ = std::move(rtpBin);
  // The parser's own handler, connected first, links the first pad; this one
  // sees every pad after it.
  inputPadAddedId_ =
      g_signal_connect(rtpBin_.get(), "pad-added", G_CALLBACK(&Gstreamer::inputPadAdded), this);
}

void Gstreamer::inputPadAdded(GstElement*, GstPad* pad, gpointer self) {
  static_cast<Gstreamer*>(self)->onInputPad(pad);
}

void Gstreamer::onInputPad(GstPad* pad) {
  const GCharPtr name(gst_pad_get_name(pad));
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC ||
      !std::string_view(name.get()).starts_with(kReceivePadPrefix)) {
    return;
  }
  std::lock_guard lock(inputMu_);
  PadPtr old(gst_pad_get_peer(depaySink_.get()));
  if (old.get() == pad) return;
  if (old != nullptr) {
    // The old source's jitter buffer still pushes what it holds, and an
    // unlinked pad would fail the pipeline: its data is dropped from now on.
    // The probe stays until rtpbin removes the pad (timeout or BYE).
    gst_pad_add_probe(
        old.get(), GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
    gst_pad_unlink(old.get(), depaySink_.get());
  }
  const GstPadLinkReturn linked = gst_pad_link(pad, depaySink_.get());
  if (linked != GST_PAD_LINK_OK) {
    logger_.Error("error link new input source {} err={}", name.get(),
                  gst_pad_link_get_name(linked));
    return;
  }
  logger_.Info("input source changed to {}", name.get());
  // The decoder starts again on the new source's stream: ask for a key frame,
  // even when another request went out just before (that one was for the old
  // source).
  if (old != nullptr && isUseKeyFramesFromGST_) {
    logger_.Info("keyFrame from Gst request for the new input source");
    requestKeyFrame();
  }
}

void Gstreamer::adaptJitterLatency() {
  ElementPtr rtpBin(gst_bin_get_by_name(GST_BIN(pipelineExec_.get()), kRtpBinName));
  if (rtpBin == nullptr) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(rtpBin.get()), "latency") == nullptr) return;
  guint latency = 0;
  g_object_get(rtpBin.get(), "latency", &latency, nullptr);
  if (latency >= kLatencyCapMs) return;  // already covers what the adaptation would
  floorLatencyMs_ = latency;
  latencyMs_ = latency;
  latencyState_.latencyMs = latency;
  latencyBin_ = std::move(rtpBin);
  newJitterBufferId_ = g_signal_connect(latencyBin_.get(), "new-jitterbuffer",
                                        G_CALLBACK(&Gstreamer::newJitterBuffer), this);
  lastPollUs_ = g_get_monotonic_time();
  latencyPoll_.reset(g_timeout_source_new(static_cast<guint>(kLatencyPollMs)));
  g_source_set_callback(latencyPoll_.get(), &Gstreamer::latencyPoll, this, nullptr);
  g_source_attach(latencyPoll_.get(), nullptr);
}

void Gstreamer::newJitterBuffer(GstElement*, GstElement* jitterBuffer, guint, guint,
                                gpointer self) {
  static_cast<Gstreamer*>(self)->onNewJitterBuffer(jitterBuffer);
}

void Gstreamer::onNewJitterBuffer(GstElement* jitterBuffer) {
  std::lock_guard lock(jitterMu_);
  // A new source crosses the same network: it starts where the last one got.
  if (latencyMs_ != floorLatencyMs_) g_object_set(jitterBuffer, "latency", latencyMs_, nullptr);
  jitterBuffer_.reset(GST_ELEMENT(gst_object_ref(jitterBuffer)));
  jitterBufferChanged_ = true;
}

gboolean Gstreamer::latencyPoll(gpointer self) {
  static_cast<Gstreamer*>(self)->onLatencyPoll();
  return G_SOURCE_CONTINUE;
}

void Gstreamer::onLatencyPoll() {
  const int64_t nowUs = g_get_monotonic_time();
  const int64_t elapsedMs = (nowUs - lastPollUs_) / 1000;
  lastPollUs_ = nowUs;
  ElementPtr jitterBuffer;
  {
    std::lock_guard lock(jitterMu_);
    if (jitterBuffer_ == nullptr) return;
    jitterBuffer.reset(GST_ELEMENT(gst_object_ref(jitterBuffer_.get())));
    if (std::exchange(jitterBufferChanged_, false)) lastLate_ = 0;
  }
  GstStructure* rawStats = nullptr;
  g_object_get(jitterBuffer.get(), "stats", &rawStats, nullptr);
  const StructurePtr stats(rawStats);
  guint64 late = 0;
  guint64 jitterNs = 0;
  if (stats == nullptr || !gst_structure_get_uint64(stats.get(), "num-late", &late) ||
      !gst_structure_get_uint64(stats.get(), "avg-jitter", &jitterNs)) {
    return;
  }
  const LatencyWindow window{
      late >= lastLate_ ? late - lastLate_ : late,
      static_cast<uint32_t>(std::min<guint64>(jitterNs / GST_MSECOND, kLatencyCapMs)), elapsedMs};
  lastLate_ = late;
  // The buffer gave up on those packets: their frames and the ones that refer
  // to them are damaged until a key frame. Asked like a key-unit event, and
  // owed until the window of the last request has passed.
  if (window.late > 0 && isUseKeyFramesFromGST_) keyFrameOwed_ = true;
  if (keyFrameOwed_ &&
      now() - lastKeyFrameFromGSTRequestTime_.load() >= options_.timeouts.keyFrameWindowMs) {
    keyFrameOwed_ = false;
    logger_.Info("keyFrame from Gst request after late packets");
    requestKeyFrame();
  }
  const LatencyStep step = NextLatency(floorLatencyMs_, latencyState_, window);
  if (step.change != LatencyChange::kNone) {
    logger_.Info("{}", DescribeLatencyChange(latencyState_, step, window));
    {
      std::lock_guard lock(jitterMu_);
      latencyMs_ = step.next.latencyMs;
    }
    g_object_set(jitterBuffer.get(), "latency", step.next.latencyMs, nullptr);
  }
  latencyState_ = step.next;
}

GstPadProbeReturn Gstreamer::keyUnitProbe(GstPad*, GstPadProbeInfo* info, gpointer self) {
  GstEvent* event = gst_pad_probe_info_get_event(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM) {
    return GST_PAD_PROBE_OK;
  }
  const GstStructure* s = gst_event_get_structure(event);
  if (s != nullptr && std::strcmp(gst_structure_get_name(s), kForceKeyUnit) == 0) {
    static_cast<Gstreamer*>(self)->onKeyUnitRequest();
  }
  return GST_PAD_PROBE_OK;
}

void Gstreamer::onKeyUnitRequest() {
  std::lock_guard lock(keyMu_);
  if (const int64_t wait = heldBackFor(); wait > 0) {
    // Too soon after the last request, or the sender has not answered it
    // yet. One that answered before is asked again when the wait is over;
    // otherwise the window drops the event.
    if (!answered_ && answerMs_ < 0) return;
    heldBack_ = true;
    if (!retryArmed_) {
      retryArmed_ = true;
      handOffs_.Spawn([this, wait] { retryKeyFrame(wait); });
    }
    return;
  }
  logger_.Info("keyFrame from Gst request!");
  requestKeyFrameLocked();
}

int64_t Gstreamer::heldBackFor() {
  const int64_t minGap = options_.timeouts.keyFrameMinGapMs;
  const int64_t window = options_.timeouts.keyFrameWindowMs;
  int64_t wait = window;
  if (answered_) {
    wait = minGap;
  } else if (answerMs_ >= 0) {
    // Overdue. Not stretched when requests go unanswered in a row: an answer
    // damaged on its way looks unanswered, and a longer wait only leaves
    // the picture damaged for longer.
    wait = std::min(window, std::max(minGap, 2 * answerMs_));
  }
  return std::max<int64_t>(0, wait - (now() - lastKeyFrameFromGSTRequestTime_.load()));
}

void Gstreamer::retryKeyFrame(int64_t waitMs) {
  for (;;) {
    if (sleepFor(std::chrono::milliseconds(waitMs), Done.Token())) return;
    std::lock_guard lock(keyMu_);
    if (!heldBack_ || Done.IsClosed()) {  // repaired, asked again meanwhile, or stopped
      retryArmed_ = false;
      return;
    }
    waitMs = heldBackFor();
    if (waitMs == 0) {
      retryArmed_ = false;
      logger_.Info("keyFrame from Gst request held back until now");
      requestKeyFrameLocked();
      return;
    }
  }
}

void Gstreamer::requestKeyFrame() {
  std::lock_guard lock(keyMu_);
  requestKeyFrameLocked();
}

void Gstreamer::requestKeyFrameLocked() {
  ++requests_;
  answered_ = false;
  heldBack_ = false;
  lastKeyFrameFromGSTRequestTime_.store(now());
  // The hand-over waits, so it never runs on the streaming thread.
  handOffs_.Spawn([this] {
    RequestKeyFrameFromGST.Offer(sync::Token{}, options_.timeouts.keyFrameHandOff, Done.Token());
  });
}

void Gstreamer::periodicKeyFrames(std::stop_token stop) {
  if (!isUseKeyFramesFromGST_) return;
  if (sleepFor(options_.timeouts.firstKeyFrame, stop)) return;
  for (;;) {
    bool taken = RequestKeyFrameFromGST.Offer(sync::Token{}, options_.timeouts.keyFrameHandOff,
                                              Done.Token());
    if (taken) {
      std::lock_guard lock(keyMu_);
      ++requests_;
      answered_ = false;
      heldBack_ = false;
      lastKeyFrameFromGSTRequestTime_.store(now());
      logger_.Info("keyFrame from Gst request by default");
    } else if (Done.IsClosed()) {
      return;
    }
    if (sleepFor(options_.timeouts.keyFramePeriod, stop)) return;
  }
}

absl::Status Gstreamer::Run() {
  if (running_.exchange(true)) return absl::FailedPreconditionError("pipeline already running");
  periodic_ = std::jthread([this](std::stop_token stop) { periodicKeyFrames(stop); });
  if (auto st = mainLoopStart(mainLoop_.get(), pipelineExec_.get()); !st.ok()) {
    logger_.Error("ERROR start main loop! err={}", st);
    return st;
  }
  return absl::OkStatus();
}

absl::Status Gstreamer::mainLoopStart(GMainLoop* loop, GstElement* pipeline) {
  busWatch_.emplace(BusPtr(gst_pipeline_get_bus(GST_PIPELINE(pipeline))), &Gstreamer::busWatch,
                    this);
  {
    std::lock_guard lock(stateMu_);
    if (Done.IsClosed()) {  // stopped before it ever played
      PlayRequested.Close();
      return absl::OkStatus();
    }
    GstStateChangeReturn r = gst_element_set_state(pipeline, GST_STATE_PLAYING);
    PlayRequested.Close();
    if (r == GST_STATE_CHANGE_FAILURE) return stateError(GST_STATE_PLAYING);
  }
  // A Stop that quit the loop before it started running is caught here. The
  // check goes with this call: when the loop ends before the check ran (the
  // bus watch stopped the pipeline first), it must not stay attached.
  SourcePtr quitCheck(g_idle_source_new());
  g_source_set_callback(quitCheck.get(), &Gstreamer::quitIfDone, this, nullptr);
  g_source_attach(quitCheck.get(), nullptr);
  g_main_loop_run(loop);
  return absl::OkStatus();
}

gboolean Gstreamer::quitIfDone(gpointer self) {
  auto* g = static_cast<Gstreamer*>(self);
  if (g->Done.IsClosed()) g_main_loop_quit(g->mainLoop_.get());
  return G_SOURCE_REMOVE;
}

namespace {

// Calls `set` on every element of `bin` (at any depth) of the type named
// `typeName` that has the property `property`; nothing when no element of
// that type was loaded.
void forEachWithProperty(GstBin* bin, const char* typeName, const char* property,
                         void (*set)(GstElement*)) {
  const GType type = g_type_from_name(typeName);
  if (type == 0) return;
  GstIterator* it = gst_bin_iterate_recurse(bin);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    if (G_TYPE_CHECK_INSTANCE_TYPE(element, type) &&
        g_object_class_find_property(G_OBJECT_GET_CLASS(element), property) != nullptr) {
      set(element);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

}  // namespace

void Gstreamer::tolerateDecodeErrors() {
  forEachWithProperty(GST_BIN(pipelineExec_.get()), "GstVideoDecoder", "max-errors",
                      [](GstElement* e) { g_object_set(e, "max-errors", -1, nullptr); });
}

void Gstreamer::startAtFirstPicture() {
  forEachWithProperty(GST_BIN(pipelineExec_.get()), "GstVideoRate", "skip-to-first",
                      [](GstElement* e) { g_object_set(e, "skip-to-first", TRUE, nullptr); });
}

bool Gstreamer::IsSkippedStreamError(GstMessage* msg) {
  GError* raw = nullptr;
  gst_message_parse_error(msg, &raw, nullptr);
  ErrorPtr err(raw);
  if (err == nullptr || err->domain != GST_STREAM_ERROR) return false;
  if (err->code != GST_STREAM_ERROR_DECODE && err->code != GST_STREAM_ERROR_FORMAT &&
      err->code != GST_STREAM_ERROR_DEMUX) {
    return false;
  }
  // Depayloaders and parsers report a malformed unit and drop it; decoders
  // skip an undecodable frame. A failure that stops the data flow reaches
  // the bus as another error (the source's "Internal data stream error").
  for (const char* type : {"GstRTPBaseDepayload", "GstBaseParse", "GstVideoDecoder"}) {
    const GType t = g_type_from_name(type);
    if (t != 0 && G_TYPE_CHECK_INSTANCE_TYPE(GST_MESSAGE_SRC(msg), t)) return true;
  }
  return false;
}

gboolean Gstreamer::busWatch(GstBus*, GstMessage* msg, gpointer self) {
  auto* g = static_cast<Gstreamer*>(self);
  switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_EOS:
      g->logger_.Info("Got EOS message, will quit, msg={}", DescribeMessage(msg));
      g->Stop();
      break;
    case GST_MESSAGE_ERROR:
      if (IsSkippedStreamError(msg) && g->playing()) {
        // Malformed input is the sender's fault: the output goes on and
        // recovers with the next good key frame. Before the pipeline plays,
        // such an error ends its way to playing for good (the bin gives up
        // on the state change), so the worker ends and starts afresh.
        ++g->skippedErrors_;
        if (auto suppressed = g->skippedErrorLines_.Admit()) {
          g->logger_.With({{"skipped", g->skippedErrors_}, {"suppressed", *suppressed}})
              .Warn("malformed input skipped, msg={}", DescribeMessage(msg));
        }
        break;
      }
      g->logger_.Info("Got Error message, will quit, msg={}", DescribeMessage(msg));
      g->Stop();
      break;
    case GST_MESSAGE_STATE_CHANGED:
      // A few per element and start: bounded, and the start's milestones.
      g->logger_.Info("msg from pipeline {}", DescribeMessage(msg));
      break;
    default: {
      // Input-driven kinds (QoS, warnings, latency) come as fast as packets.
      auto& lines = g->messageLines_.try_emplace(GST_MESSAGE_TYPE(msg)).first->second;
      if (auto suppressed = lines.Admit()) {
        auto log = *suppressed > 0 ? g->logger_.With({{"suppressed", *suppressed}}) : g->logger_;
        log.Info("msg from pipeline {}", DescribeMessage(msg));
      }
      break;
    }
  }
  return TRUE;
}

absl::Status Gstreamer::InsertKeyFrame() {
  ElementPtr encoder(gst_bin_get_by_name(GST_BIN(pipelineExec_.get()), kEncoderName));
  if (encoder == nullptr) return notFound(kEncoderName);
  PadPtr pad(gst_element_get_static_pad(encoder.get(), "src"));
  if (pad == nullptr) return absl::UnknownError("src pad on src element was nil");
  StructurePtr s(gst_structure_new_empty(kForceKeyUnit));
  if (s == nullptr) {
    return absl::UnknownError("can't create structEvent! err=structure not created");
  }
  GValue v = G_VALUE_INIT;
  g_value_init(&v, G_TYPE_BOOLEAN);
  g_value_set_boolean(&v, TRUE);
  gst_structure_set_value(s.get(), "all-headers", &v);
  g_value_unset(&v);
  // The event takes the structure, and the pad takes the event.
  EventPtr event(gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s.release()));
  gboolean sent = gst_pad_send_event(pad.get(), event.release());
  if (!sent) return absl::UnknownError("send EventTypeCustomUpstream res=false");
  logger_.Info("inserted keyFrame EventTypeCustomUpstream");
  return absl::OkStatus();
}

absl::Status Gstreamer::ChangeBitrate(int64_t bitrate) {
  ElementPtr encoder(gst_bin_get_by_name(GST_BIN(pipelineExec_.get()), kEncoderName));
  if (encoder == nullptr) return notFound(kEncoderName);
  const char* property =
      pipeLine_.find("target-bitrate") != std::string::npos ? "target-bitrate" : "bitrate";
  gst_util_set_object_arg(G_OBJECT(encoder.get()), property, std::to_string(bitrate).c_str());
  logger_.Info("inserted bitrate EventTypeCustomDownstream");
  return absl::OkStatus();
}

bool Gstreamer::playing() const {
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(pipelineExec_.get(), &state, nullptr, 0);
  return state == GST_STATE_PLAYING;
}

void Gstreamer::Stop() {
  {
    std::lock_guard lock(stateMu_);
    if (!Done.Close()) return;
  }
  if (gst_element_set_state(pipelineExec_.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
    logger_.Error("error set null state pipeline err={}", stateError(GST_STATE_NULL));
  }
  g_main_loop_quit(mainLoop_.get());
  logger_.Info("gstreamer stopped");
}

}  // namespace vf::gstreamer
