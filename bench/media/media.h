#pragma once

// The media end of the media benchmark: frames that carry their own number,
// a live sender that encodes them to a codec and sends them as RTP to a
// loopback port (noting when each frame's packets leave), a receiver that
// decodes a stream and reads each frame's number back (noting when), and a
// UDP relay that can sit between the two and alter or drop packets.
//
//   Sender --RTP--> [UdpRelay] --RTP--> transcoder --RTP--> Receiver
//
// The frame number is written as 16 large blocks across the top of the
// picture, each bit twice (the bit, and below it its inverse), so that it
// survives lossy coding and scaling: a block pair reads as a bit only when
// its two halves differ clearly.

#include <gst/gst.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/sys/unique_fd.h"

namespace vf::mediabench {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// How a codec is sent, received and named.
struct Codec {
  const char* name;      // as printed: "vp8", "h264", ...
  const char* encoding;  // RTP encoding-name
  const char* payloader;
  const char* depayloader;
  const char* decoder;  // without frame threading, which would add frames of delay
  // The sender's encoder; {kbps} {bps} {keyint} are filled in.
  const char* senderEncoder;
};

// The codecs the benchmark knows, by name; nullptr when unknown.
const Codec* CodecByName(const std::string& name);

// ---------------------------------------------------------------------------
// Numbered frames (I420).

// Bytes of one I420 picture of w x h (both even).
size_t I420Size(int w, int h);

// Draws frame `k` at w x h into `out` (I420, planes packed without padding):
// the number band on top, moving content below it. The same (k, w, h) gives
// the same picture; the content is laid out relative to the picture size, so
// that a frame drawn at another size is the scaled picture.
void RenderFrame(int64_t k, int w, int h, uint8_t* out);

// Reads the number of a frame from its luma plane; nothing when the band is
// not clearly readable (a corrupt or half-decoded picture).
std::optional<int64_t> ReadFrameNumber(const uint8_t* luma, int stride, int w, int h);

// ---------------------------------------------------------------------------

// A UDP socket bound to an ephemeral port of 127.0.0.1.
sys::UniqueFd LoopbackUdp(int* port, int rcvbuf = 0);

// Sends a datagram to 127.0.0.1:port.
void SendTo(int fd, int port, const uint8_t* data, size_t size);

// Waits up to `timeout` for a datagram on `fd`, then hands each datagram
// waiting there to `onPacket` in `packet` (resized to it), until none is
// left.
void ReceiveWaiting(int fd, Ms timeout, std::vector<uint8_t>& packet,
                    const std::function<void(std::vector<uint8_t>&)>& onPacket);

// A live source of numbered frames, encoded to `codec` and sent as RTP
// (payload type 96, SSRC `ssrc`) to 127.0.0.1:destination from frame
// `firstFrame` on, in real time at `fps`. A key frame every `keyInterval`
// frames, and one at once on ForceKeyFrame.
class Sender {
 public:
  struct Options {
    const Codec* codec;
    int width, height, fps, kbps, keyInterval;
    uint32_t ssrc = 4242;
    int64_t firstFrame = 0;
  };
  Sender(const Options& options, int destination);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  bool Ok() const { return pipeline_ != nullptr; }
  // Where the packets go from now on (a relay, a restarted transcoder).
  void SetDestination(int port) { destination_ = port; }
  // When the last packet of frame k left; nothing when it has not.
  std::optional<Clock::time_point> SentAt(int64_t k);
  // Frames whose packets have left so far.
  int64_t FramesSent();
  // The frame due next (pushed to the encoder next).
  int64_t NextFrame();
  // Asks the encoder for a key frame now (a receiver's key-frame request).
  void ForceKeyFrame();
  // Frames from the next one on are drawn at w x h (the encoder starts
  // again there with a key frame).
  void Resize(int w, int h);
  // No frame is drawn or sent for `d` from now; the numbering follows the
  // clock, so the frames of the pause are skipped.
  void Pause(Ms d);
  // Stops pushing frames (the destructor does it too).
  void Stop();

 private:
  static GstFlowReturn onSample(GstElement* sink, gpointer self);
  void pushLoop();

  Options o_;
  std::atomic<int> destination_;
  sys::UniqueFd fd_;
  GstElement* pipeline_ = nullptr;
  GstElement* src_ = nullptr;
  GstElement* sink_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                          // guarded by mu_
  std::map<int64_t, Clock::time_point> sent_;  // guarded by mu_
  int64_t next_ = 0;                           // guarded by mu_
  int width_ = 0, height_ = 0;                 // guarded by mu_
  Clock::time_point pausedUntil_{};            // guarded by mu_
  std::thread pusher_;
};

// Receives RTP of `codec` on a port of 127.0.0.1, decodes it and reads the
// number of every picture. Between StartWindow and EndWindow it counts the
// RTP payload bytes and writes the first `maxQualityFrames` distinct
// pictures (packed I420) to `qualityFile`, noting their numbers.
//
// With `playout` (element text such as "rtpjitterbuffer latency=50") the
// receiver plays the stream out on its own clock, as a player does: the
// packets pass that element, and each picture is read when the sink renders
// it at its timestamp (sync=true), not when it is decoded.
class Receiver {
 public:
  Receiver(const Codec& codec, std::string qualityFile, int maxQualityFrames,
           const std::string& playout = {});
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  bool Ok() const { return pipeline_ != nullptr; }
  int Port() const { return port_; }
  // Waits for the first readable picture.
  bool WaitFirst(Ms timeout);
  void StartWindow();
  void EndWindow();

  struct Window {
    int64_t payloadBytes = 0;
    // Each distinct frame read in the window, by number: when it was read.
    std::map<int64_t, Clock::time_point> frames;
    int64_t unreadable = 0;  // pictures whose number could not be read
    // When each picture was decoded in the window, repeats of one frame
    // (a frozen picture) included.
    std::vector<Clock::time_point> pictures;
    // The qualityFile's pictures, in order, and their size.
    std::vector<int64_t> qualityNumbers;
    int width = 0, height = 0;
  };
  Window Result();
  // When frame k was first read (in or out of the window).
  std::optional<Clock::time_point> ReadAt(int64_t k);
  // The size of the last picture decoded (0 x 0 before the first).
  std::pair<int, int> LastSize();

 private:
  static GstFlowReturn onSample(GstElement* sink, gpointer self);
  static GstPadProbeReturn onPacket(GstPad* pad, GstPadProbeInfo* info, gpointer self);

  int port_ = 0;
  std::string qualityFile_;
  int maxQualityFrames_;
  GstElement* pipeline_ = nullptr;
  std::atomic<int64_t> bytes_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool inWindow_ = false;                      // guarded by mu_
  int64_t bytesAtStart_ = 0;                   // guarded by mu_
  std::map<int64_t, Clock::time_point> read_;  // guarded by mu_
  Window window_;                              // guarded by mu_
  std::pair<int, int> lastSize_{0, 0};         // guarded by mu_
  FILE* quality_ = nullptr;                    // guarded by mu_
};

// Forwards UDP datagrams from its own port of 127.0.0.1 to a destination,
// through an optional filter that may change a packet or drop it (return
// false). Its thread ends with it.
class UdpRelay {
 public:
  using Filter = std::function<bool(std::vector<uint8_t>& packet)>;
  explicit UdpRelay(int destination, Filter filter = {});
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;
  int Port() const { return port_; }
  int64_t Forwarded() const { return forwarded_; }
  int64_t Dropped() const { return dropped_; }

 private:
  void run();
  int destination_;
  Filter filter_;
  sys::UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> forwarded_{0}, dropped_{0};
  std::thread thread_;
};

}  // namespace vf::mediabench
