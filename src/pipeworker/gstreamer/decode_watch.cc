#include "pipeworker/gstreamer/decode_watch.h"

namespace vf::gstreamer {

DecodeWatch::Change DecodeWatch::Poll(uint64_t packets, uint64_t pictures,
                                      std::chrono::milliseconds now) {
  const bool newPackets = packets > lastPackets_;
  const bool newPictures = pictures > lastPictures_;
  lastPictures_ = pictures;
  if (!started_ || newPictures || !newPackets) {
    // A picture, the first poll, or a pause of the input: a new span starts
    // with the packets that come after it.
    started_ = true;
    mark_ = now;
    packetsAtMark_ = packets;
    lastPackets_ = packets;
    if (newPictures && stalled_) {
      stalled_ = false;
      return Change::kRecovered;
    }
    return Change::kNone;
  }
  lastPackets_ = packets;
  if (!stalled_ && now - mark_ >= after_) {
    stalled_ = true;
    return Change::kStalled;
  }
  return Change::kNone;
}

}  // namespace vf::gstreamer
