#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "pipeworker/gstreamer/decode_watch.h"
#include "pipeworker/gstreamer/gst_handles.h"
#include "pipeworker/gstreamer/latency_policy.h"
#include "pipeworker/gstreamer/picture_gate.h"
#include "tools/logger/line_limiter.h"
#include "tools/logger/logger.h"
#include "tools/sync/done_signal.h"
#include "tools/sync/mailbox.h"
#include "tools/sync/task_group.h"

namespace vf::gstreamer {

// The fixed waits of the runner; tests shrink them.
struct Timeouts {
  // How long a key-frame request waits for the worker's forwarder.
  std::chrono::milliseconds keyFrameHandOff{1000};
  // Upstream key-unit events closer than this to the last accepted request
  // are dropped, unless a key frame has left the depayloader since that
  // request or the request is overdue (see Gstreamer).
  int64_t keyFrameWindowMs = 1000;
  // No two requests raised by key-unit events are closer than this, answered
  // or not.
  int64_t keyFrameMinGapMs = 100;
  // The periodic key-frame request: first after this delay...
  std::chrono::milliseconds firstKeyFrame{1000};
  // ...then after each such period.
  std::chrono::milliseconds keyFramePeriod{900'000};
};

// What the pipeline has sent since it was built: buffers that left the
// element named "encoder" (one encoded frame each), and the buffers handed to
// the element named "udpsink" (one RTP packet each) with their bytes. A
// pipeline without one of those elements counts nothing there.
struct SentCounts {
  uint64_t frames = 0;
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

// What the pipeline has made of its input since it was built: datagrams out
// of the element named "udpsrc", pictures out of the element named
// "decoder", and whether packets keep arriving without a picture (see
// DecodeWatch; the runner polls it every kDecodePollMs).
struct InputCounts {
  uint64_t packets = 0;
  uint64_t pictures = 0;
  bool undecodable = false;
  uint64_t packetsWithoutPicture = 0;  // as of the last poll
  uint32_t lastPayloadType = 0;        // of the last datagram with an RTP header
  uint32_t lastSsrc = 0;
};

// How long packets must arrive without a picture before the runner says so.
inline constexpr std::chrono::milliseconds kUndecodableAfter{5000};
inline constexpr int64_t kDecodePollMs = 1000;

struct Options {
  Timeouts timeouts;
  // Wall clock in Unix milliseconds; empty means the real-time clock.
  std::function<int64_t()> nowUnixMs;
  // Whether key frames leaving "rtpdepay" may end the key-frame window early
  // (see Gstreamer). Unset: as AsksForKeyFramesOnLoss says of that element.
  std::optional<bool> endKeyFrameWindowWhenAnswered;
  // The largest input picture the element named "decoder" may be asked for.
  PictureBound pictureBound;
};

// Whether `depay` asks for a key frame on every packet loss (its
// "request-keyframe" property is set), as the realtime texts' depayloaders
// do. Only such a text gets the key-frame window that ends once the sender
// answered: the others raise few key-unit events and keep the plain window.
bool AsksForKeyFramesOnLoss(GstElement* depay);

// Runs one pipeline built from its text description in a GLib main loop on
// the default main context, until the pipeline ends or Stop is called.
//
// Threads: Run blocks the calling thread (the main loop and the bus watch run
// there); InsertKeyFrame, ChangeBitrate and Stop may be called from any
// thread; the key-unit probe runs on GStreamer's streaming thread of the
// network source, the two sending probes (see SentCounts) on the streaming
// threads of the encoder and the UDP sink, which only add to relaxed atomics;
// Sent may be called from any thread. Done is closed exactly once, by the first Stop.
//
// When key-frame collection is on, the runner offers one token on
// RequestKeyFrameFromGST for each key-frame request it raises: when an
// upstream "GstForceKeyUnit" event reaches the "src" pad of the element named
// "udpsrc" (at most one per keyFrameWindowMs), and periodically. Tokens nobody
// takes within keyFrameHandOff are dropped. The window keeps the sender from
// being asked again before it answered; when the description has an element
// named "rtpdepay" that asks for key frames on loss (see
// Options::endKeyFrameWindowWhenAnswered), the runner watches the key frames
// leaving it and ends the window early:
// - a whole key frame (not marked as following a gap) after the last request
//   answers it, and the next event is accepted once keyFrameMinGapMs has
//   passed since that request;
// - once the sender has answered a request, the time that took tells when an
//   answer is overdue (twice that, at least keyFrameMinGapMs, at most the
//   window): an event held back by the window is then asked again at that
//   moment, as the answer was lost or damaged on its way, unless a whole key
//   frame came first. A sender that never answered keeps the plain window.
// An event held back by keyFrameMinGapMs likewise raises its request when
// that gap is over, unless a whole key frame came first.
// A depayloader that asks on every packet loss so gets the picture repaired
// after each new loss, with at most one request in flight, instead of
// leaving it damaged for the rest of the window.
//
// When the description has an element named "rtpbin" feeding one named
// "rtpdepay", the runner follows the input's RTP source: when the sender
// restarts (a new SSRC) or changes its payload type, rtpbin opens a new
// receive pad, and the runner moves the depayloader's link from the old pad
// to the new one. What the old source still holds is dropped, and a key
// frame is requested through RequestKeyFrameFromGST, outside the window of
// key-unit events. This runs on the streaming thread of the new source.
//
// When the element named "rtpbin" has a latency below kLatencyCapMs, the
// runner adapts the latency of the newest jitter buffer of rtpbin (the one of
// the source it follows) to late packets, as latency_policy.h decides: the
// poll runs every kLatencyPollMs on the main-loop thread, a new jitter buffer
// (announced on a streaming thread) starts at the latency in force, and each
// change is logged once. Late packets also raise a key-frame request (as a
// key-unit event does, at most one per keyFrameWindowMs, a later one kept
// until the window allows it): the frames that missed them stay damaged
// until a key frame. A text at or above the cap is
// left as it is.
//
// When the description has an element named "decoder", a probe on its sink
// pad keeps decoder bombs from it (see PictureGate): caps and frames whose
// headers declare a picture over Options::pictureBound are dropped before the
// decoder sees them (so it never allocates for them), and so is what follows
// until a key frame that fits. Each rejection is counted (OversizedDropped),
// logged at most once per kOversizedLogInterval with the count of those left
// out, and sent upstream as a key-unit request (at most one per second), which
// the key-unit probe treats like any other. The probe runs on the decoder's
// streaming thread.
//
// The destructor stops the pipeline and joins the runner's own threads; Run
// must have returned before it is called.
class Gstreamer {
 public:
  ~Gstreamer();
  Gstreamer(const Gstreamer&) = delete;
  Gstreamer& operator=(const Gstreamer&) = delete;

  // Starts the periodic key-frame task, sets the pipeline to playing and runs
  // the main loop until it is quit. Fails at once when the pipeline cannot be
  // set to playing.
  absl::Status Run();
  // Sends a force-key-unit request into the encoder's "src" pad.
  absl::Status InsertKeyFrame();
  // Writes `bitrate` into the encoder's "target-bitrate" property when the
  // description mentions it, else into "bitrate"; the value is not checked.
  absl::Status ChangeBitrate(int64_t bitrate);
  // Stops the pipeline and quits the main loop; only the first call acts.
  void Stop();
  // A reading of the sending counters; each one alone is exact, the three
  // are not taken at one instant.
  SentCounts Sent() const;
  // Caps and frames kept from the decoder for the picture they declared.
  uint64_t OversizedDropped() const { return pictureGate_.Rejected(); }
  // A reading of the input counters; callable from any thread.
  InputCounts Input() const;

  // The pipeline (borrowed; lives as long as this object).
  GstElement* Pipeline() const { return pipelineExec_.get(); }

  sync::DoneSignal Done;
  sync::Rendezvous<sync::Token> RequestKeyFrameFromGST;
  // Closed once Run has asked the pipeline to play (whatever the outcome),
  // or has found the runner already stopped.
  sync::DoneSignal PlayRequested;

 private:
  friend absl::StatusOr<std::unique_ptr<Gstreamer>> NewGstreamer(std::string pipeLine,
                                                                 logger::Logger logger,
                                                                 bool isUseKeyFramesFromGST,
                                                                 Options options);
  Gstreamer(std::string pipeLine, logger::Logger logger, bool isUseKeyFramesFromGST,
            Options options, ElementPtr pipeline);

  absl::Status addKeyFrameRequestsFromGst();
  void addSendCounters();
  // Counts input packets and decoded pictures, and polls the DecodeWatch on
  // the main loop; the service reads the verdict with each ping and logs it.
  void watchDecoding();
  void onDecodePoll();
  static GstPadProbeReturn inputProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn pictureOutProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static gboolean decodePoll(gpointer self);
  absl::Status mainLoopStart(GMainLoop* loop, GstElement* pipeline);
  void onKeyUnitRequest();
  void onKeyFrameOut(bool whole);
  // Milliseconds until a key-unit event may raise a request; keyMu_ held.
  int64_t heldBackFor();
  void retryKeyFrame(int64_t waitMs);
  void requestKeyFrame();
  void requestKeyFrameLocked();
  void periodicKeyFrames(std::stop_token stop);
  int64_t now() const;

  void followInputSources();
  void onInputPad(GstPad* pad);

  static void inputPadAdded(GstElement* rtpbin, GstPad* pad, gpointer self);
  static GstPadProbeReturn keyUnitProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn keyFrameProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn encodedProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn sentProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static gboolean busWatch(GstBus* bus, GstMessage* msg, gpointer self);

  void addPictureGate();
  static GstPadProbeReturn pictureProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  GstPadProbeReturn onCaps(GstPad* pad, GstPadProbeInfo* info);
  bool passFrame(GstPad* pad, GstBuffer* buffer);
  void onPictureRejected(GstPad* pad, const GateVerdict& verdict, std::string_view what);
  static gboolean quitIfDone(gpointer self);

  // Sets every video decoder of the pipeline to skip the frames it cannot
  // decode instead of failing the stream after a few of them.
  void tolerateDecodeErrors();
  // Sets every rate converter of the pipeline to start at the first picture
  // it gets. A rate converter otherwise fills the time from the start of its
  // segment, when the pipeline began to play, to that picture with copies of
  // it: an input that starts seconds after the worker would go out as a
  // burst of one copy per frame interval of that wait, with RTP timestamps
  // that much ahead of arrival for good, which a receiver that plays out on
  // its clock shows as a freeze of up to a second and then a jump.
  void startAtFirstPicture();
  // Whether an error message reports a malformed packet or frame that its
  // element skipped, with data still flowing (see busWatch).
  static bool IsSkippedStreamError(GstMessage* msg);
  // Whether the pipeline has reached playing.
  bool playing() const;

  void adaptJitterLatency();
  void onNewJitterBuffer(GstElement* jitterBuffer);
  void onLatencyPoll();
  static void newJitterBuffer(GstElement* rtpbin, GstElement* jitterBuffer, guint session,
                              guint ssrc, gpointer self);
  static gboolean latencyPoll(gpointer self);

  const std::string pipeLine_;
  const logger::Logger logger_;
  const bool isUseKeyFramesFromGST_;
  const Options options_;
  const MainLoopPtr mainLoop_;
  const ElementPtr pipelineExec_;
  std::atomic<int64_t> lastKeyFrameFromGSTRequestTime_{0};
  // What the runner knows of the answers to its key-frame requests; the
  // probes and the periodic task take keyMu_ only for these few fields.
  std::mutex keyMu_;
  uint64_t requests_ = 0;    // guarded by keyMu_: requests made so far
  bool answered_ = false;    // guarded by keyMu_: a whole key frame since the last one
  int64_t answerMs_ = -1;    // guarded by keyMu_: how long the last answer took; -1 none yet
  bool heldBack_ = false;    // guarded by keyMu_: an event waits for the answer
  bool retryArmed_ = false;  // guarded by keyMu_: a retry task waits for it

  // Orders Run's switch to playing against Stop, so a stopped pipeline is
  // never started again.
  std::mutex stateMu_;
  std::optional<BusWatch> busWatch_;  // main-loop thread only
  // Malformed input that the pipeline skipped: one line a second at most,
  // with the count of those left out. Main-loop thread only.
  logger::LineLimiter skippedErrorLines_;
  uint64_t skippedErrors_ = 0;
  // Other bus messages (state changes, QoS, warnings) likewise, per type.
  std::map<GstMessageType, logger::LineLimiter> messageLines_;
  std::optional<PadProbe> keyUnitProbe_;   // set before the pipeline runs
  std::optional<PadProbe> keyFrameProbe_;  // likewise, on the depayloader's output
  std::atomic<uint64_t> framesSent_{0};
  std::atomic<uint64_t> packetsSent_{0};
  std::atomic<uint64_t> bytesSent_{0};
  std::optional<PadProbe> encodedProbe_;  // set before the pipeline runs
  std::optional<PadProbe> sentProbe_;     // likewise
  // The input as it arrives and as it is decoded; the probes write, any
  // thread reads. The last packet's payload type and SSRC, for the warning.
  std::atomic<uint64_t> inputPackets_{0};
  std::atomic<uint64_t> picturesDecoded_{0};
  std::atomic<uint32_t> lastPayloadType_{0};
  std::atomic<uint32_t> lastSsrc_{0};
  std::atomic<bool> undecodable_{false};
  std::atomic<uint64_t> packetsWithoutPicture_{0};
  std::optional<PadProbe> inputProbe_;          // set before the pipeline runs
  std::optional<PadProbe> pictureOutProbe_;     // likewise
  DecodeWatch decodeWatch_{kUndecodableAfter};  // main-loop thread only
  SourcePtr decodePoll_;                        // the periodic poll on the default main context
  // The decoder's gate; its state is the decoder's streaming thread's.
  PictureGate pictureGate_;
  std::optional<PadProbe> pictureProbe_;  // set before the pipeline runs
  logger::LineLimiter oversizedLog_;
  std::optional<int64_t> lastPictureKeyRequestUs_;  // streaming thread only; monotonic
  // The input's rtpbin and the depayloader's sink pad, set before the
  // pipeline runs when the description has both; null otherwise.
  ElementPtr rtpBin_;
  PadPtr depaySink_;
  gulong inputPadAddedId_ = 0;  // the "pad-added" handler connected by this
  std::mutex inputMu_;          // one source switch at a time
  std::atomic<bool> running_{false};
  sync::TaskGroup handOffs_;

  // The adaptive jitter-buffer latency; all unset when it is off.
  ElementPtr latencyBin_;             // the rtpbin whose jitter buffers adapt
  gulong newJitterBufferId_ = 0;      // the "new-jitterbuffer" handler connected by this
  uint32_t floorLatencyMs_ = 0;       // the text's own latency
  std::mutex jitterMu_;               // the streaming thread's view of the two below
  ElementPtr jitterBuffer_;           // guarded by jitterMu_: the newest one
  uint32_t latencyMs_ = 0;            // guarded by jitterMu_: the latency in force
  bool jitterBufferChanged_ = false;  // guarded by jitterMu_: since the last poll
  LatencyState latencyState_;         // main-loop thread only, like the ones below
  uint64_t lastLate_ = 0;             // the buffer's late count at the last poll
  int64_t lastPollUs_ = 0;            // monotonic time of the last poll
  bool keyFrameOwed_ = false;         // late packets seen since the last request
  SourcePtr latencyPoll_;             // the periodic poll on the default main context
  std::jthread periodic_;
};

// Builds the pipeline from `pipeLine` and, when `isUseKeyFramesFromGST`,
// installs the key-unit probe on the "udpsrc" element. Any parser error fails,
// even when the parser also returned a pipeline.
absl::StatusOr<std::unique_ptr<Gstreamer>> NewGstreamer(std::string pipeLine, logger::Logger logger,
                                                        bool isUseKeyFramesFromGST,
                                                        Options options = {});

// "[src] TYPE - detail" for a bus message, as the bus watch logs it.
std::string DescribeMessage(GstMessage* msg);

}  // namespace vf::gstreamer
