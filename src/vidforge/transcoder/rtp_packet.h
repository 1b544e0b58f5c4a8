#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace vf::transcoder {

// Header extension profiles with element structure (RFC 8285). Every other
// profile carries one opaque element holding the whole extension block.
inline constexpr uint16_t kOneByteExtensionProfile = 0xBEDE;
inline constexpr uint16_t kTwoByteExtensionProfileMask = 0xFFF0;  // low 4 bits: appbits
inline constexpr uint16_t kTwoByteExtensionProfile = 0x1000;

inline constexpr size_t kRtpFixedHeaderSize = 12;

// One header extension element. `payload` is a view: it points into the packet
// it was read from, or into bytes the caller keeps alive while encoding.
struct RtpExtension {
  uint8_t id = 0;
  std::span<const uint8_t> payload;
};

// The RTP fixed header fields (RFC 3550) with the CSRC list and the header
// extension.
struct RtpHeader {
  uint8_t Version = 2;
  bool Padding = false;
  bool Extension = false;
  bool Marker = false;
  uint8_t PayloadType = 0;
  uint16_t SequenceNumber = 0;
  uint32_t Timestamp = 0;
  uint32_t SSRC = 0;
  std::vector<uint32_t> CSRC;
  uint16_t ExtensionProfile = 0;
  std::vector<RtpExtension> Extensions;
};

// Size of the encoded packet, or an error when the fields cannot be encoded:
// version above 3, payload type above 127, more than 15 CSRC, elements without
// the extension flag, an element the profile cannot carry (one-byte: id 1..14,
// 1..16 bytes; two-byte: id 1..255, 0..255 bytes; other profiles: at most one
// element whose length is a multiple of 4), an extension block over 65535
// words, or padding that does not match the padding flag (flag set: 1..255
// bytes; flag clear: none).
absl::StatusOr<size_t> RtpMarshalSize(const RtpHeader& header, size_t payloadSize,
                                      uint8_t paddingSize);

// Encodes a packet: the header, elements packed back to back and zero-filled
// to a 4-byte boundary, the payload, then `paddingSize` padding bytes (zeros,
// the last one holding the count). The result has exactly the encoded size.
absl::StatusOr<std::vector<uint8_t>> MarshalRtp(const RtpHeader& header,
                                                std::span<const uint8_t> payload,
                                                uint8_t paddingSize);

class RtpPacketPtr;

// An RTP packet as parsed from one datagram. Immutable; it lives in a single
// allocation together with a copy of the datagram's bytes, and is shared
// through RtpPacketPtr handles from any thread.
//
// Parsing accepts any version number and checks structure only: the CSRC
// list, the extension block and the padding must fit the datagram, a padding
// count must not be 0, and one-byte and two-byte extension elements must fit
// their block. Extension padding bytes (id 0) are skipped; a one-byte element
// with id 15 ends the element list, the rest of the block being ignored.
//
// Marshal re-encodes the parsed fields. The result equals the datagram when
// the datagram is in canonical form: padding bytes before the count are zero,
// and one-byte or two-byte elements sit back to back from the start of the
// block, followed only by the zero bytes that reach the next 4-byte boundary.
// Otherwise the re-encoded packet differs in exactly those places: padding
// filler becomes zeros, and the elements are packed and the block re-padded
// (which may shorten it).
class RtpPacket {
 public:
  // Copies the datagram into a new packet, or explains why it is no RTP packet.
  static absl::StatusOr<RtpPacketPtr> Parse(std::span<const uint8_t> datagram);

  // The packet under another sequence number: the packet itself, changed in
  // place, while `packet` is its only handle (as Parse returns it, before it
  // is shared); otherwise a copy.
  static RtpPacketPtr Renumbered(RtpPacketPtr packet, uint16_t sequenceNumber);

  RtpPacket(const RtpPacket&) = delete;
  RtpPacket& operator=(const RtpPacket&) = delete;

  uint8_t Version() const { return data()[0] >> 6; }
  bool Padding() const { return (data()[0] & 0x20) != 0; }
  bool Extension() const { return (data()[0] & 0x10) != 0; }
  bool Marker() const { return (data()[1] & 0x80) != 0; }
  uint8_t PayloadType() const { return data()[1] & 0x7F; }
  uint16_t SequenceNumber() const;
  uint32_t Timestamp() const;
  uint32_t SSRC() const;
  size_t CSRCCount() const { return data()[0] & 0x0F; }
  uint32_t CSRC(size_t i) const;
  uint16_t ExtensionProfile() const;
  // The elements, in order; payloads point into this packet.
  std::vector<RtpExtension> Extensions() const;
  std::span<const uint8_t> Payload() const;
  uint8_t PaddingSize() const;

  // All parsed header fields; extension payloads point into this packet.
  RtpHeader Header() const;
  // The datagram as received.
  std::span<const uint8_t> Bytes() const { return {data(), size_}; }

  // The packet encoded again from its fields (see the class comment).
  absl::StatusOr<std::vector<uint8_t>> Marshal() const;

 private:
  friend class RtpPacketPtr;
  explicit RtpPacket(uint32_t size) : size_(size) {}
  ~RtpPacket() = default;

  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
  size_t headerSize() const;  // fixed header, CSRC list and extension block
  void addRef() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() const;

  mutable std::atomic<uint32_t> refs_{1};
  uint32_t size_;
  // The datagram's bytes follow the object in the same allocation.
};

// A counted handle to an immutable RtpPacket; cheap to copy, and the packet
// lives until the last handle is gone. Copies may be used and dropped from
// any thread.
class RtpPacketPtr {
 public:
  RtpPacketPtr() = default;
  RtpPacketPtr(const RtpPacketPtr& o) noexcept : p_(o.p_) {
    if (p_) p_->addRef();
  }
  RtpPacketPtr(RtpPacketPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  RtpPacketPtr& operator=(RtpPacketPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~RtpPacketPtr() {
    if (p_) p_->release();
  }

  const RtpPacket& operator*() const { return *p_; }
  const RtpPacket* operator->() const { return p_; }
  const RtpPacket* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // For containers that keep raw pointers: Release gives up this handle's
  // reference without dropping it; Adopt takes such a reference back; Share
  // makes a new handle to a packet that someone else holds a reference to.
  const RtpPacket* Release() noexcept { return std::exchange(p_, nullptr); }
  static RtpPacketPtr Adopt(const RtpPacket* p) noexcept { return RtpPacketPtr(p); }
  static RtpPacketPtr Share(const RtpPacket* p) noexcept {
    if (p) p->addRef();
    return RtpPacketPtr(p);
  }

 private:
  explicit RtpPacketPtr(const RtpPacket* p) noexcept : p_(p) {}
  const RtpPacket* p_ = nullptr;
};

// The sequence numbers named by one generic NACK entry (RFC 4585): first
// `packetID`, then packetID + i + 1 (modulo 65536) for each set bit i of
// `lostPackets`, from bit 0 up to bit 15. Only the low 16 bits of each
// argument count.
std::vector<uint16_t> ExpandGenericNack(uint32_t packetID, uint32_t lostPackets);

}  // namespace vf::transcoder
