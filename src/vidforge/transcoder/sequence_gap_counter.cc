#include "vidforge/transcoder/sequence_gap_counter.h"

namespace vf::transcoder {

static_assert(65536 % SequenceGapCounter::kWindow == 0);

void SequenceGapCounter::restart(uint16_t sequenceNumber) {
  started_ = true;
  highest_ = sequenceNumber;
  missing_.reset();
}

uint64_t SequenceGapCounter::Observe(uint16_t sequenceNumber) {
  if (!started_) {
    restart(sequenceNumber);
    return 0;
  }
  const uint16_t ahead = static_cast<uint16_t>(sequenceNumber - highest_);
  if (ahead == 0) return 0;  // a duplicate of the newest
  const uint16_t behind = static_cast<uint16_t>(highest_ - sequenceNumber);
  if (behind < kWindow) {
    // Late: it was missing (now found) or it is a duplicate.
    missing_.reset(sequenceNumber % kWindow);
    return 0;
  }
  if (ahead >= kMaxDropout) {
    // Too old to matter, or a new stream.
    if (behind >= kMaxDropout) restart(sequenceNumber);
    return 0;
  }
  uint64_t lost = 0;
  if (ahead > kWindow) {
    // Everything missing now leaves the window, and so does every skipped
    // number more than kWindow behind the new one.
    lost = missing_.count() + (ahead - kWindow);
    missing_.set();
    missing_.reset(sequenceNumber % kWindow);
  } else {
    for (uint16_t step = 1; step <= ahead; ++step) {
      const uint16_t s = static_cast<uint16_t>(highest_ + step);
      const size_t slot = s % kWindow;
      // The slot held s - kWindow, which now leaves the window.
      if (missing_.test(slot)) ++lost;
      missing_.set(slot, s != sequenceNumber);
    }
  }
  highest_ = sequenceNumber;
  return lost;
}

}  // namespace vf::transcoder
