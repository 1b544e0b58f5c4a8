#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vidforge/transcoder/ordered_packet_map.h"
#include "vidforge/transcoder/rtp_packet.h"

namespace vf::transcoder {

// The relay's retransmission buffer: the input packets of about the last
// span of RTP time, keyed by sequence number, held in arrival order of their
// keys. Two rules make room, both from the front (the oldest key):
//  - time: once an insertion leaves 2000 entries or more, the front entry is
//    dropped when the new packet's timestamp is more than the span ahead of
//    it (at most one entry per insertion);
//  - bytes: the datagram bytes held never exceed a bound; front entries are
//    dropped until they fit. The time rule alone lets a sender that keeps
//    one timestamp pin all 65536 keys of up to 12000 bytes each.
// Each entry costs about 40 bytes beyond its datagram (packet header, heap
// and table slot), so memory stays within the bound plus 65536 x 40 bytes.
//
// Not thread-safe: the relay guards it with its lock. Packets handed out
// stay valid after their entry is dropped.
class RetransmissionBuffer {
 public:
  // Entries, counted after an insertion, from which on the time rule acts.
  static constexpr size_t kMinEntriesToEvict = 2000;

  RetransmissionBuffer(int32_t spanMs, size_t maxBytes) : spanMs_(spanMs), maxBytes_(maxBytes) {}

  // Inserts the packet under its sequence number (a new key goes to the
  // back; a known key keeps its place and gets the new packet), then applies
  // the time rule and the byte bound.
  void Push(RtpPacketPtr packet) {
    const uint16_t key = packet->SequenceNumber();
    Push(key, std::move(packet));
  }
  // The same under `key`, the number the sender gave a packet that goes on
  // renumbered: NACKs name the sender's numbers.
  void Push(uint16_t key, RtpPacketPtr packet);
  // The packet with this sequence number, or an empty handle.
  RtpPacketPtr Get(uint16_t sequenceNumber) const { return map_.Get(sequenceNumber); }
  // Looks up every sequence number that one generic NACK entry names, in
  // order (see ExpandGenericNack): a packet found is appended to `found`, a
  // sequence number not buffered to `missed`.
  void LookUpNack(uint16_t packetID, uint16_t lostPackets, std::vector<RtpPacketPtr>& found,
                  std::vector<uint16_t>& missed) const;

  size_t Len() const { return map_.Len(); }
  // The datagram bytes held; never more than MaxBytes().
  size_t Bytes() const { return map_.Bytes(); }
  size_t MaxBytes() const { return maxBytes_; }
  // The oldest key; only when Len() > 0.
  uint16_t FrontKey() const { return map_.FrontKey(); }
  void Clear() { map_.Clear(); }

 private:
  const int32_t spanMs_;
  const size_t maxBytes_;
  OrderedPacketMap map_;
};

}  // namespace vf::transcoder
