#pragma once

#include <cstddef>
#include <cstdint>

#include "vidforge/transcoder/rtp_packet.h"

namespace vf::transcoder {

// Packets keyed by their 16-bit sequence number, kept in the order in which
// each key was first inserted. Every operation is constant time: a table of
// 65536 slots indexed by the key, threaded by a doubly linked list in
// insertion order. The table is reserved as zero pages that the kernel only
// backs once used, so an entry costs its packet plus one 16-byte slot.
// Not thread-safe; the relay guards it with its lock.
class OrderedPacketMap {
 public:
  OrderedPacketMap();
  ~OrderedPacketMap();
  OrderedPacketMap(const OrderedPacketMap&) = delete;
  OrderedPacketMap& operator=(const OrderedPacketMap&) = delete;

  // A new key goes to the back; an existing key keeps its position and gets
  // the new packet.
  void Set(uint16_t key, RtpPacketPtr packet);
  // The packet of `key`, or an empty handle.
  RtpPacketPtr Get(uint16_t key) const;
  // Removes `key`; false when it was not there.
  bool Delete(uint16_t key);
  // The oldest key and its packet; only when Len() > 0.
  uint16_t FrontKey() const { return head_; }
  const RtpPacket& FrontPacket() const { return *slots_[head_].packet; }
  size_t Len() const { return len_; }
  // The datagram bytes of every packet held.
  size_t Bytes() const { return bytes_; }
  // Drops every entry and hands the table's memory back.
  void Clear();

 private:
  struct Slot {  // all zero: empty
    const RtpPacket* packet;
    uint16_t prev;
    uint16_t next;
  };
  static constexpr size_t kSlots = 65536;

  Slot* slots_;
  size_t len_ = 0;
  size_t bytes_ = 0;
  uint16_t head_ = 0;
  uint16_t tail_ = 0;
};

}  // namespace vf::transcoder
