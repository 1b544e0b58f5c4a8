#pragma once

#include <bitset>
#include <cstdint>

namespace vf::transcoder {

// Counts the RTP packets of one stream that never arrive, from their 16-bit
// sequence numbers in arrival order. A number skipped by a jump ahead counts
// as lost only once kWindow newer numbers have been seen without it, so a
// reordered packet that turns up late is not counted; a duplicate, or a
// packet older than the window, changes nothing. Wraparound from 65535 to
// 0 is a step like any other. A jump of kMaxDropout or more either way is
// taken as a new stream (the sender restarted or switched streams): the
// count starts over from it without counting the jump, and numbers still
// missing before it are dropped uncounted.
//
// One thread only (the relay's reader); Observe costs a few bit operations
// per packet, more only for a gap.
class SequenceGapCounter {
 public:
  static constexpr uint16_t kWindow = 256;
  static constexpr uint16_t kMaxDropout = 3000;

  // The packets newly known to be lost once this one arrived.
  uint64_t Observe(uint16_t sequenceNumber);

 private:
  void restart(uint16_t sequenceNumber);

  bool started_ = false;
  uint16_t highest_ = 0;
  // Bit s % kWindow: sequence number s, within kWindow of highest_, is
  // still missing. kWindow divides 65536, so the slots wrap with the numbers.
  std::bitset<kWindow> missing_;
};

}  // namespace vf::transcoder
