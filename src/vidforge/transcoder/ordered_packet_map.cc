/*
 * Implements the sequence-number table as one anonymous mapping of 65536 slots, where zero bytes
 * mean empty. Set, Delete and Clear keep the linked order, len_ and bytes_ in step. Each occupied
 * slot owns one reference to its packet, taken from a handle with Release and given back with
 * Adopt.
 */
#include "vidforge/transcoder/ordered_packet_map.h"

#include <sys/mman.h>

#include <new>

namespace vf::transcoder {

OrderedPacketMap::OrderedPacketMap() {
  void* m = ::mmap(nullptr, kSlots * sizeof(Slot), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  slots_ = static_cast<Slot*>(m);
}

OrderedPacketMap::~OrderedPacketMap() {
  Clear();
  ::munmap(slots_, kSlots * sizeof(Slot));
}

void OrderedPacketMap::Set(uint16_t key, RtpPacketPtr packet) {
  if (!packet) {
    Delete(key);
    return;
  }
  Slot& s = slots_[key];
  bytes_ += packet->Bytes().size();
  if (s.packet) {
    // A replacement keeps the slot's prev and next links, so the key keeps its position. Adopting
    // the old pointer drops the slot's reference when old goes out of scope.
    RtpPacketPtr old = RtpPacketPtr::Adopt(s.packet);
    bytes_ -= old->Bytes().size();
    s.packet = packet.Release();
    return;
  }
  s.packet = packet.Release();
  // An empty list makes the key the head. A stale prev left from an earlier use of the slot does
  // no harm, because the head's prev is never read.
  if (len_ == 0) {
    head_ = key;
  } else {
    s.prev = tail_;
    slots_[tail_].next = key;
  }
  tail_ = key;
  ++len_;
}

RtpPacketPtr OrderedPacketMap::Get(uint16_t key) const {
  return RtpPacketPtr::Share(slots_[key].packet);
}

bool OrderedPacketMap::Delete(uint16_t key) {
  Slot& s = slots_[key];
  if (!s.packet) return false;
  RtpPacketPtr old = RtpPacketPtr::Adopt(s.packet);
  bytes_ -= old->Bytes().size();
  s.packet = nullptr;
  // The head's prev and the tail's next are never read.
  if (len_ > 1) {
    if (key == head_) {
      head_ = s.next;
    } else if (key == tail_) {
      tail_ = s.prev;
    } else {
      slots_[s.prev].next = s.next;
      slots_[s.next].prev = s.prev;
    }
  }
  --len_;
  return true;
}

void OrderedPacketMap::Clear() {
  // Walks the list from the head len_ times, dropping each slot's reference. The slots themselves
  // are zeroed afterwards by madvise.
  uint16_t key = head_;
  for (size_t i = 0; i < len_; ++i) {
    uint16_t next = slots_[key].next;
    RtpPacketPtr::Adopt(slots_[key].packet);
    key = next;
  }
  len_ = 0;
  bytes_ = 0;
  // Zeroes the table and returns its pages to the system.
  ::madvise(slots_, kSlots * sizeof(Slot), MADV_DONTNEED);
}

}  // namespace vf::transcoder
