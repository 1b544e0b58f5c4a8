#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace vf::transcoder {

// Renumbers one input stream for the worker so that the packets the relay
// leaves out (those that carry nothing but padding: senders probe bandwidth
// with them) leave no hole in its sequence numbers. Leaving them out alone
// would look like loss to the worker's jitter buffer and depayloader.
//
// A packet goes on under its number minus the packets left out before it in
// sequence order, so reordered and late packets map to the number their
// place calls for. A padding-only packet that arrives after a newer packet
// already went on cannot be taken out of the numbers any more: it is left
// out, and the worker sees one missing number. A stream that never sends a
// padding-only packet keeps its numbers. A new SSRC starts the mapping
// afresh; a jump of kMaxDropout or more keeps the offset reached.
//
// One thread only (the relay's reader); constant time per packet in order,
// a binary search for a late one.
class SequenceRewriter {
 public:
  // Late packets map exactly within this many numbers behind the newest.
  static constexpr uint16_t kWindow = 1024;
  // A step of this many numbers or more either way is a new stream.
  static constexpr uint16_t kMaxDropout = 3000;

  // The number under which the packet `sequenceNumber` of `ssrc` goes to the
  // worker, or nothing when it is left out (`paddingOnly`).
  std::optional<uint16_t> Map(uint32_t ssrc, uint16_t sequenceNumber, bool paddingOnly);

  // Packets left out since the mapping last started afresh, modulo 2^16.
  uint16_t Offset() const { return offset_; }

 private:
  void restart(uint32_t ssrc, uint16_t sequenceNumber);
  // The packets left out before the late packet `behind` numbers behind the
  // newest.
  uint16_t offsetBehind(uint16_t behind) const;

  bool started_ = false;
  uint32_t ssrc_ = 0;
  uint16_t highest_ = 0;
  // Every packet left out at or before highest_ since the restart.
  uint16_t offset_ = 0;
  // The numbers left out within kWindow behind highest_, oldest first.
  std::deque<uint16_t> leftOut_;
};

}  // namespace vf::transcoder
