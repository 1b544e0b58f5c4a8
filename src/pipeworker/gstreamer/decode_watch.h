#pragma once

#include <chrono>
#include <cstdint>

namespace vf::gstreamer {

// Tells when packets keep arriving but the decoder makes no picture of them
// (a sender in another codec or packetization than the output expects, a
// stream that never brings a key frame, or garbage): then nothing leaves the
// output, and the log should say why.
//
// Polled periodically with the running counts of input packets and decoded
// pictures. The input is stalled once packets have arrived at every poll for
// `after` since the last picture (or since the input began), and stalled no
// more at the next picture. A pause of the input (a poll without new
// packets) starts the span again. One thread only (the poller's).
class DecodeWatch {
 public:
  enum class Change {
    kNone,
    kStalled,    // the input has just been found stalled
    kRecovered,  // a picture came after a stall
  };

  explicit DecodeWatch(std::chrono::milliseconds after) : after_(after) {}

  // One poll at `now` (any steady time base).
  Change Poll(uint64_t packets, uint64_t pictures, std::chrono::milliseconds now);

  bool Stalled() const { return stalled_; }
  // Packets that arrived since the last picture (or since the input began),
  // as of the last poll.
  uint64_t PacketsWithoutPicture() const { return lastPackets_ - packetsAtMark_; }

 private:
  const std::chrono::milliseconds after_;
  bool started_ = false;
  bool stalled_ = false;
  uint64_t lastPackets_ = 0;
  uint64_t lastPictures_ = 0;
  uint64_t packetsAtMark_ = 0;      // packets at the start of the span
  std::chrono::milliseconds mark_;  // start of the span: the last picture or the input's start
};

}  // namespace vf::gstreamer
