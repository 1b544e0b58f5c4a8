/*
 * Encodes RTP headers from field structs, and parses datagrams into reference-counted packets that
 * read their fields straight from a copy of the bytes. RtpMarshalSize does all the validation and
 * sizing. MarshalRtp relies on it and writes into a zero-filled buffer, so fill and padding need
 * no explicit writes. Parse checks structure once, using the same walkExtensions that Extensions()
 * uses, so the accessors can later index the bytes without bounds checks. Marshal on a packet
 * rebuilds an RtpHeader through Header() and feeds it back to MarshalRtp, which packs the elements
 * and zeroes padding filler.
 */
#include "vidforge/transcoder/rtp_packet.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <new>

namespace vf::transcoder {
namespace {

// Big-endian reads and writes of 16- and 32-bit fields; callers ensure the bytes exist.
uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t load32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// OneByte and TwoByte profiles frame elements with id and length bytes. Opaque covers every other
// profile value, whose whole block is handed over as one element with id 0.
enum class ExtensionKind { OneByte, TwoByte, Opaque };

ExtensionKind kindOf(uint16_t profile) {
  if (profile == kOneByteExtensionProfile) return ExtensionKind::OneByte;
  // The mask ignores the low four bits, so 0x1000 through 0x100F all select the two-byte form; for
  // example 0x100F & 0xFFF0 is 0x1000.
  if ((profile & kTwoByteExtensionProfileMask) == kTwoByteExtensionProfile) {
    return ExtensionKind::TwoByte;
  }
  return ExtensionKind::Opaque;
}

// Walks the elements of an extension block, calling onElement(id, payload)
// for each; fails when an element does not fit the block.
template <typename F>
absl::Status walkExtensions(uint16_t profile, std::span<const uint8_t> block, F&& onElement) {
  switch (kindOf(profile)) {
    case ExtensionKind::Opaque:
      // An empty opaque block yields no element, so an extension with no elements round-trips as
      // none.
      if (!block.empty()) onElement(uint8_t{0}, block);
      return absl::OkStatus();
    case ExtensionKind::OneByte:
      for (size_t i = 0; i < block.size();) {
        // Each element header byte holds the id in the high nibble and length minus one in the low
        // nibble. A low nibble of 0x3 therefore means 4 payload bytes, and lengths run 1..16.
        uint8_t id = block[i] >> 4;
        if (id == 0) {  // padding byte
          ++i;
          continue;
        }
        if (id == 15) break;  // reserved: nothing after it is read
        size_t len = (block[i] & 0x0F) + 1u;
        // Here i < block.size(), so the subtraction cannot wrap; it compares the bytes after the
        // header byte with the declared length.
        if (block.size() - i - 1 < len) {
          return absl::InvalidArgumentError(fmt::format(
              "RTP one-byte header extension {} of {} bytes overruns the block", id, len));
        }
        onElement(id, block.subspan(i + 1, len));
        i += 1 + len;
      }
      return absl::OkStatus();
    case ExtensionKind::TwoByte:
      for (size_t i = 0; i < block.size();) {
        uint8_t id = block[i];
        // Unlike the one-byte form, the length byte is the full payload size, so 0 is a valid
        // empty element and 255 is the maximum.
        if (id == 0) {  // padding byte
          ++i;
          continue;
        }
        if (block.size() - i < 2) {
          return absl::InvalidArgumentError(
              fmt::format("RTP two-byte header extension {} has no length", id));
        }
        size_t len = block[i + 1];
        if (block.size() - i - 2 < len) {
          return absl::InvalidArgumentError(fmt::format(
              "RTP two-byte header extension {} of {} bytes overruns the block", id, len));
        }
        onElement(id, block.subspan(i + 2, len));
        i += 2 + len;
      }
      return absl::OkStatus();
  }
  return absl::OkStatus();
}

// Size of the extension block (elements and zero fill) without its 4-byte
// profile/length word.
absl::StatusOr<size_t> extensionBlockSize(const RtpHeader& h) {
  // Accumulates element header bytes plus payloads, then rounds up to a 4-byte boundary. The
  // checks below allow only what walkExtensions and MarshalRtp can represent.
  size_t n = 0;
  switch (kindOf(h.ExtensionProfile)) {
    case ExtensionKind::Opaque:
      if (h.Extensions.size() > 1) {
        return absl::InvalidArgumentError(
            fmt::format("RTP header extension profile {:#06x} carries one element, got {}",
                        h.ExtensionProfile, h.Extensions.size()));
      }
      if (!h.Extensions.empty()) {
        n = h.Extensions[0].payload.size();
        // The opaque payload is written verbatim as the block, and the length field counts whole
        // words, so any other size could not be described.
        if (n % 4 != 0) {
          return absl::InvalidArgumentError(fmt::format(
              "RTP header extension of profile {:#06x} must be a multiple of 4 bytes, got {}",
              h.ExtensionProfile, n));
        }
      }
      break;
    case ExtensionKind::OneByte:
      for (const auto& e : h.Extensions) {
        // Id 0 is read back as a padding byte and id 15 ends the walk, so neither can carry an
        // element.
        if (e.id < 1 || e.id > 14) {
          return absl::InvalidArgumentError(
              fmt::format("RTP one-byte header extension id {} outside 1..14", e.id));
        }
        if (e.payload.empty() || e.payload.size() > 16) {
          return absl::InvalidArgumentError(fmt::format(
              "RTP one-byte header extension {} has {} bytes, not 1..16", e.id, e.payload.size()));
        }
        n += 1 + e.payload.size();
      }
      break;
    case ExtensionKind::TwoByte:
      for (const auto& e : h.Extensions) {
        if (e.id == 0) {
          return absl::InvalidArgumentError("RTP two-byte header extension id 0 is reserved");
        }
        if (e.payload.size() > 255) {
          return absl::InvalidArgumentError(fmt::format(
              "RTP two-byte header extension {} has {} bytes, over 255", e.id, e.payload.size()));
        }
        n += 2 + e.payload.size();
      }
      break;
  }
  // Rounds up to whole words. For one-byte elements of 1+2 and 1+1 bytes, n is 5 and becomes 8, a
  // length field of 2.
  n = (n + 3) / 4 * 4;
  // The block length travels as a 16-bit word count, so at most 65535 words fit.
  if (n / 4 > std::numeric_limits<uint16_t>::max()) {
    return absl::InvalidArgumentError(
        fmt::format("RTP header extension of {} bytes is too long", n));
  }
  return n;
}

}  // namespace

absl::StatusOr<size_t> RtpMarshalSize(const RtpHeader& h, size_t payloadSize, uint8_t paddingSize) {
  if (h.Version > 3) {
    return absl::InvalidArgumentError(fmt::format("RTP version {} does not fit 2 bits", h.Version));
  }
  if (h.PayloadType > 127) {
    return absl::InvalidArgumentError(
        fmt::format("RTP payload type {} does not fit 7 bits", h.PayloadType));
  }
  if (h.CSRC.size() > 15) {
    return absl::InvalidArgumentError(
        fmt::format("RTP packet with {} CSRC, at most 15 allowed", h.CSRC.size()));
  }
  // The last padding byte carries the count, so a set flag needs at least one byte and a clear
  // flag allows none.
  if (h.Padding && paddingSize == 0) {
    return absl::InvalidArgumentError("RTP padding flag set without padding bytes");
  }
  if (!h.Padding && paddingSize != 0) {
    return absl::InvalidArgumentError(
        fmt::format("RTP padding of {} bytes without the padding flag", paddingSize));
  }
  // 12 fixed bytes plus 4 per CSRC; the extension then adds its 4-byte profile/length word and the
  // rounded block.
  size_t size = kRtpFixedHeaderSize + 4 * h.CSRC.size();
  if (h.Extension) {
    auto block = extensionBlockSize(h);
    if (!block.ok()) return block.status();
    size += 4 + *block;
  } else if (!h.Extensions.empty()) {
    return absl::InvalidArgumentError("RTP header extension elements without the extension flag");
  }
  return size + payloadSize + paddingSize;
}

absl::StatusOr<std::vector<uint8_t>> MarshalRtp(const RtpHeader& h,
                                                std::span<const uint8_t> payload,
                                                uint8_t paddingSize) {
  // Everything below writes without checks because the buffer has exactly the size RtpMarshalSize
  // computed from the same inputs.
  auto size = RtpMarshalSize(h, payload.size(), paddingSize);
  if (!size.ok()) return size.status();
  std::vector<uint8_t> out(*size);  // zero-filled: extension fill and padding stay 0
  uint8_t* p = out.data();
  // The CSRC count fits the low nibble because RtpMarshalSize capped it at 15. Version 2 gives
  // 0x80, and padding plus extension add 0x30.
  p[0] = static_cast<uint8_t>((h.Version << 6) | (h.Padding ? 0x20 : 0) | (h.Extension ? 0x10 : 0) |
                              h.CSRC.size());
  p[1] = static_cast<uint8_t>((h.Marker ? 0x80 : 0) | h.PayloadType);
  store16(p + 2, h.SequenceNumber);
  store32(p + 4, h.Timestamp);
  store32(p + 8, h.SSRC);
  p += kRtpFixedHeaderSize;
  for (uint32_t c : h.CSRC) {
    store32(p, c);
    p += 4;
  }
  if (h.Extension) {
    uint8_t* block = p + 4;
    uint8_t* w = block;
    ExtensionKind kind = kindOf(h.ExtensionProfile);
    for (const auto& e : h.Extensions) {
      // One-byte headers store length minus one, which the 1..16 check keeps inside the nibble.
      // For the opaque kind no header byte is written, and the payload is the block itself.
      if (kind == ExtensionKind::OneByte) {
        *w++ = static_cast<uint8_t>((e.id << 4) | (e.payload.size() - 1));
      } else if (kind == ExtensionKind::TwoByte) {
        *w++ = e.id;
        *w++ = static_cast<uint8_t>(e.payload.size());
      }
      if (!e.payload.empty()) std::memcpy(w, e.payload.data(), e.payload.size());
      w += e.payload.size();
    }
    // Rounds the written bytes up to words, matching extensionBlockSize; the gap left behind is
    // already zero from the vector fill.
    size_t words = (static_cast<size_t>(w - block) + 3) / 4;
    store16(p, h.ExtensionProfile);
    store16(p + 2, static_cast<uint16_t>(words));
    p = block + 4 * words;
  }
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
  p += payload.size();
  // Padding bytes before the last stay zero from the vector fill, and the last holds the count: 3
  // bytes of padding end 00 00 03.
  if (paddingSize > 0) p[paddingSize - 1] = paddingSize;
  return out;
}

absl::StatusOr<RtpPacketPtr> RtpPacket::Parse(std::span<const uint8_t> d) {
  if (d.size() < kRtpFixedHeaderSize) {
    return absl::InvalidArgumentError(
        fmt::format("RTP header size insufficient: {} < {}", d.size(), kRtpFixedHeaderSize));
  }
  // size_ is 32 bits, so longer inputs are refused before the length could be truncated.
  if (d.size() > std::numeric_limits<uint32_t>::max()) {
    return absl::InvalidArgumentError(fmt::format("RTP packet of {} bytes is too long", d.size()));
  }
  // Every check below subtracts an offset already proven no larger than d.size(), so nothing
  // wraps. off advances only past parts shown to fit.
  size_t csrc = d[0] & 0x0F;
  size_t off = kRtpFixedHeaderSize + 4 * csrc;
  if (d.size() < off) {
    return absl::InvalidArgumentError(
        fmt::format("RTP header size insufficient for {} CSRC: {} < {}", csrc, d.size(), off));
  }
  if (d[0] & 0x10) {
    if (d.size() - off < 4) {
      return absl::InvalidArgumentError(
          fmt::format("RTP header size insufficient for extension: {} < {}", d.size(), off + 4));
    }
    uint16_t profile = load16(&d[off]);
    // The length field counts 32-bit words, not bytes.
    size_t len = 4 * size_t{load16(&d[off + 2])};
    off += 4;
    if (d.size() - off < len) {
      return absl::InvalidArgumentError(fmt::format(
          "RTP header size insufficient for extension length: {} < {}", d.size(), off + len));
    }
    // Validation only: the callback ignores the elements, since Extensions() walks the stored
    // bytes again later.
    auto st = walkExtensions(profile, d.subspan(off, len), [](uint8_t, auto) {});
    if (!st.ok()) return st;
    off += len;
  }
  if (d[0] & 0x20) {
    if (d.size() == off) {
      return absl::InvalidArgumentError("RTP padding flag set but the packet has no padding");
    }
    // The count includes itself, so pad 1 is just the count byte. Padding may cover every byte
    // after the header, leaving an empty payload.
    uint8_t pad = d.back();
    if (pad == 0) return absl::InvalidArgumentError("RTP padding count is 0");
    if (pad > d.size() - off) {
      return absl::InvalidArgumentError(fmt::format(
          "RTP padding of {} bytes exceeds the {} bytes after the header", pad, d.size() - off));
    }
  }
  // One allocation holds the object and, right after it, the datagram, which is where data() looks
  // (this + 1). release undoes this with an explicit destructor call and operator delete on the
  // same address.
  void* mem = ::operator new(sizeof(RtpPacket) + d.size());
  // The new packet starts with a reference count of 1, which Adopt takes over without adding
  // another.
  auto* pkt = new (mem) RtpPacket(static_cast<uint32_t>(d.size()));
  std::memcpy(pkt->data(), d.data(), d.size());
  return RtpPacketPtr::Adopt(pkt);
}

RtpPacketPtr RtpPacket::Renumbered(RtpPacketPtr packet, uint16_t sequenceNumber) {
  // With one reference, no other handle can see the write, so editing in place keeps the packet
  // unchanged for everyone else.
  if (packet->refs_.load(std::memory_order_acquire) != 1) {
    // Shared: the others keep the packet as it was.
    auto copy = Parse(packet->Bytes());
    packet = std::move(*copy);  // the bytes parsed once already
  }
  auto* p = const_cast<RtpPacket*>(packet.get());
  // Only bytes 2 and 3 change, so padding, extensions and payload stay in place, and every other
  // accessor gives the same result.
  p->data()[2] = static_cast<uint8_t>(sequenceNumber >> 8);
  p->data()[3] = static_cast<uint8_t>(sequenceNumber);
  return packet;
}

void RtpPacket::release() const {
  // acq_rel orders every earlier use by other handles before the destructor runs, in whichever
  // thread drops the count to zero.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    const void* mem = this;
    this->~RtpPacket();
    ::operator delete(const_cast<void*>(mem));
  }
}

// These fixed offsets stay within the bytes because Parse rejected anything under 12 bytes.
// CSRC(i) expects i < CSRCCount().
uint16_t RtpPacket::SequenceNumber() const { return load16(data() + 2); }
uint32_t RtpPacket::Timestamp() const { return load32(data() + 4); }
uint32_t RtpPacket::SSRC() const { return load32(data() + 8); }
uint32_t RtpPacket::CSRC(size_t i) const { return load32(data() + kRtpFixedHeaderSize + 4 * i); }

uint16_t RtpPacket::ExtensionProfile() const {
  if (!Extension()) return 0;
  return load16(data() + kRtpFixedHeaderSize + 4 * CSRCCount());
}

size_t RtpPacket::headerSize() const {
  size_t off = kRtpFixedHeaderSize + 4 * CSRCCount();
  // Parse proved that the profile/length word and the block fit, so this offset never passes
  // size_.
  if (Extension()) off += 4 + 4 * size_t{load16(data() + off + 2)};
  return off;
}

std::vector<RtpExtension> RtpPacket::Extensions() const {
  std::vector<RtpExtension> out;
  if (!Extension()) return out;
  size_t off = kRtpFixedHeaderSize + 4 * CSRCCount();
  // The block spans the declared length, including trailing zero fill, which the one-byte and
  // two-byte walks skip as padding bytes.
  std::span<const uint8_t> block(data() + off + 4, 4 * size_t{load16(data() + off + 2)});
  // Parse has checked the block, so the walk cannot fail here.
  (void)walkExtensions(ExtensionProfile(), block, [&](uint8_t id, std::span<const uint8_t> p) {
    out.push_back({id, p});
  });
  return out;
}

// When the flag is set, Parse guaranteed a nonzero count that fits after the header.
uint8_t RtpPacket::PaddingSize() const { return Padding() ? data()[size_ - 1] : 0; }

std::span<const uint8_t> RtpPacket::Payload() const {
  size_t off = headerSize();
  // Parse ensured headerSize() + PaddingSize() <= size_, so the length cannot wrap and may be 0.
  return {data() + off, size_ - off - PaddingSize()};
}

RtpHeader RtpPacket::Header() const {
  RtpHeader h;
  h.Version = Version();
  h.Padding = Padding();
  h.Extension = Extension();
  h.Marker = Marker();
  h.PayloadType = PayloadType();
  h.SequenceNumber = SequenceNumber();
  h.Timestamp = Timestamp();
  h.SSRC = SSRC();
  h.CSRC.reserve(CSRCCount());
  for (size_t i = 0; i < CSRCCount(); ++i) h.CSRC.push_back(CSRC(i));
  h.ExtensionProfile = ExtensionProfile();
  h.Extensions = Extensions();
  return h;
}

absl::StatusOr<std::vector<uint8_t>> RtpPacket::Marshal() const {
  // Header() returns spans into this packet, which stays alive for the whole call.
  return MarshalRtp(Header(), Payload(), PaddingSize());
}

// Only the low 16 bits of the id are kept, and the cast below wraps past 65535: id 65530 with bits
// 5 and 10 set gives 65530, 0 and 5.
std::vector<uint16_t> ExpandGenericNack(uint32_t packetID, uint32_t lostPackets) {
  std::vector<uint16_t> out;
  out.reserve(17);
  auto id = static_cast<uint16_t>(packetID);
  out.push_back(id);
  // Bits above 15 are never tested, so a mask of 0xFFFF0002 acts as 0x0002.
  for (unsigned i = 0; i < 16; ++i) {
    if (lostPackets & (1u << i)) out.push_back(static_cast<uint16_t>(id + i + 1));
  }
  return out;
}

}  // namespace vf::transcoder
