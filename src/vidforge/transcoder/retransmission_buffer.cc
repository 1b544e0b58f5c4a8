#include "vidforge/transcoder/retransmission_buffer.h"

namespace vf::transcoder {
namespace {

constexpr float kVideoClockRate = 90000.0f;

}  // namespace

void RetransmissionBuffer::Push(uint16_t key, RtpPacketPtr packet) {
  const uint32_t timestamp = packet->Timestamp();
  map_.Set(key, std::move(packet));
  if (map_.Len() >= kMinEntriesToEvict) {
    // The age of the oldest entry, from the RTP timestamps at 90 kHz,
    // computed in single precision; no modulo-2^32 wrap, so a wrapped stream
    // ages negatively and evicts nothing until its old keys are refilled.
    const int64_t ticks =
        static_cast<int64_t>(timestamp) - static_cast<int64_t>(map_.FrontPacket().Timestamp());
    const float ageMs = static_cast<float>(ticks) / kVideoClockRate * 1000.0f;
    if (ageMs > static_cast<float>(spanMs_)) map_.Delete(map_.FrontKey());
  }
  while (map_.Bytes() > maxBytes_) map_.Delete(map_.FrontKey());
}

void RetransmissionBuffer::LookUpNack(uint16_t packetID, uint16_t lostPackets,
                                      std::vector<RtpPacketPtr>& found,
                                      std::vector<uint16_t>& missed) const {
  for (uint16_t seq : ExpandGenericNack(packetID, lostPackets)) {
    if (RtpPacketPtr p = map_.Get(seq)) {
      found.push_back(std::move(p));
    } else {
      missed.push_back(seq);
    }
  }
}

}  // namespace vf::transcoder
