#include "vidforge/transcoder/sequence_rewriter.h"

#include <algorithm>

namespace vf::transcoder {

void SequenceRewriter::restart(uint32_t ssrc, uint16_t sequenceNumber) {
  started_ = true;
  ssrc_ = ssrc;
  highest_ = sequenceNumber;
  offset_ = 0;
  leftOut_.clear();
}

uint16_t SequenceRewriter::offsetBehind(uint16_t behind) const {
  // leftOut_ runs from the farthest behind to the nearest: the ones at or
  // after the late packet's place are its tail.
  auto first = std::partition_point(leftOut_.begin(), leftOut_.end(), [&](uint16_t s) {
    return static_cast<uint16_t>(highest_ - s) > behind;
  });
  return static_cast<uint16_t>(offset_ - (leftOut_.end() - first));
}

std::optional<uint16_t> SequenceRewriter::Map(uint32_t ssrc, uint16_t sequenceNumber,
                                              bool paddingOnly) {
  if (!started_ || ssrc != ssrc_) {
    restart(ssrc, sequenceNumber);
  } else {
    const uint16_t ahead = static_cast<uint16_t>(sequenceNumber - highest_);
    const uint16_t behind = static_cast<uint16_t>(highest_ - sequenceNumber);
    if (behind < kWindow) {
      // Late, or a duplicate of the newest: its place is known.
      if (paddingOnly) return std::nullopt;
      return static_cast<uint16_t>(sequenceNumber - offsetBehind(behind));
    }
    if (ahead >= kMaxDropout && behind < kMaxDropout) {
      // Older than the window: every recent left-out packet is after it.
      if (paddingOnly) return std::nullopt;
      return static_cast<uint16_t>(sequenceNumber - (offset_ - leftOut_.size()));
    }
    if (ahead >= kMaxDropout) leftOut_.clear();  // a new stream of the same source
    highest_ = sequenceNumber;
    while (!leftOut_.empty() && static_cast<uint16_t>(highest_ - leftOut_.front()) >= kWindow) {
      leftOut_.pop_front();
    }
  }
  if (paddingOnly) {
    leftOut_.push_back(sequenceNumber);
    ++offset_;
    return std::nullopt;
  }
  return static_cast<uint16_t>(sequenceNumber - offset_);
}

}  // namespace vf::transcoder
