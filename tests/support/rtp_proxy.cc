/*
 * Implements the stream transformation and the loopback proxy that runs it. RtpTransform::Push
 * takes one sender datagram and renumbers it past the padding-only packets inserted so far.
 * decorate then adds the CSRC list and the one-byte extension, and emit may hold the packet back
 * for reordering until Flush or later packets release it. RtpProxy owns three loopback UDP sockets
 * and one thread whose run loop polls the input, sends the transform's output to every
 * destination, paces Garbage from its own socket, and copies the transform's stats under mu_ for
 * Stats().
 */
#include "support/rtp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace vf::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Fixed RTP header before any CSRC list: flags and CC, marker and payload type, sequence,
// timestamp, SSRC.
constexpr size_t kHeader = 12;
constexpr uint8_t kPaddingBytes = 200;  // a bandwidth probe's size, last byte included

// Network byte order; the caller must make sure at + 1 is inside p.
uint16_t get16(const std::string& p, size_t at) {
  return static_cast<uint16_t>((uint8_t(p[at]) << 8) | uint8_t(p[at + 1]));
}
void put16(std::string& p, size_t at, uint16_t v) {
  p[at] = static_cast<char>(v >> 8);
  p[at + 1] = static_cast<char>(v & 0xff);
}
uint32_t get32(const std::string& p, size_t at) {
  return (uint32_t{get16(p, at)} << 16) | get16(p, at + 2);
}
void put32(std::string& p, size_t at, uint32_t v) {
  put16(p, at, static_cast<uint16_t>(v >> 16));
  put16(p, at + 2, static_cast<uint16_t>(v & 0xffff));
}

// RTCP packet types (SR, RR, SDES, BYE, APP) sit where RTP has its marker
// bit and payload type.
bool isRtcp(std::string_view d) {
  const auto type = static_cast<uint8_t>(d[1]);
  return type >= 200 && type <= 204;
}

// Offset of the payload of an RTP packet, or 0 when the header does not fit.
size_t payloadOffset(const std::string& p) {
  // Fixed header plus 4 bytes per CSRC, e.g. CC 2 gives 12 + 8 = 20.
  size_t at = kHeader + 4 * (uint8_t(p[0]) & 0x0f);
  if (p.size() < at) return 0;
  // X bit set: a 4-byte extension header whose second half counts 32-bit words, e.g. length 2
  // moves the offset 4 + 8 = 12 further. A 0 result can never be a real offset, since the minimum
  // is 12.
  if (uint8_t(p[0]) & 0x10) {
    if (p.size() < at + 4) return 0;
    at += 4 + 4 * size_t{get16(p, at + 2)};
    if (p.size() < at) return 0;
  }
  return at;
}

sys::UniqueFd loopbackUdp(int* port) {
  // The address is value-initialised, so port 0 is bound and the kernel picks a free port, which
  // getsockname reads back.
  sys::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!fd || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("rtp proxy: no loopback UDP socket");
  }
  if (port != nullptr) *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

// Seeding from features.seed makes the reorder, duplicate and garbage choices repeat for the same
// seed and input.
RtpTransform::RtpTransform(const RtpFeatures& features)
    : features_(features), rng_(features.seed) {}

std::string RtpTransform::decorate(std::string p) {
  // A CSRC list is added only when the packet has none, since CC is ORed into a zero nibble; it
  // goes right after the fixed header, before any extension.
  if (features_.csrcs > 0 && (uint8_t(p[0]) & 0x0f) == 0) {
    std::string list(4 * static_cast<size_t>(features_.csrcs), '\0');
    for (int i = 0; i < features_.csrcs; ++i) put32(list, 4 * i, 0x0c5c0000u + i);
    p.insert(kHeader, list);
    p[0] = static_cast<char>(uint8_t(p[0]) | features_.csrcs);
    ++stats_.withCsrcs;
  }
  // This runs after the CSRC step, so the extension lands behind the new CSRC list. Its 12 bytes
  // are a 4-byte header and two words of elements.
  if (features_.headerExtension && !(uint8_t(p[0]) & 0x10)) {
    // 0xBEDE, 2 words: id 3 (3 bytes of send time), id 5 (2 bytes of
    // sequence number), one byte of padding.
    std::string ext(12, '\0');
    put16(ext, 0, 0xBEDE);
    put16(ext, 2, 2);
    // Only the low 24 bits of this microsecond count are written below.
    const auto now = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
            .count());
    // Each one-byte element header is id << 4 | (length - 1): id 3 with 3 bytes gives 0x32, id 5
    // with 2 bytes gives 0x51; byte 11 stays zero as padding.
    ext[4] = static_cast<char>((3 << 4) | 2);
    ext[5] = static_cast<char>(now >> 16);
    ext[6] = static_cast<char>(now >> 8);
    ext[7] = static_cast<char>(now);
    ext[8] = static_cast<char>((5 << 4) | 1);
    put16(ext, 9, extensionSeq_++);
    p.insert(kHeader + 4 * (uint8_t(p[0]) & 0x0f), ext);
    p[0] = static_cast<char>(uint8_t(p[0]) | 0x10);
    ++stats_.extended;
  }
  return p;
}

std::string RtpTransform::paddingPacket(uint16_t seq, uint32_t timestamp) {
  std::string p(kHeader + kPaddingBytes, '\0');
  // CC and X are zero here, so decorate gives padding packets the same additions as media packets.
  p[0] = static_cast<char>(0x80 | 0x20);  // version 2, padding
  p[1] = static_cast<char>(payloadType_);
  put16(p, 2, seq);
  put32(p, 4, timestamp);
  put32(p, 8, ssrc_);
  // The padding count of 200 equals the whole payload, so the packet carries no media bytes.
  p.back() = static_cast<char>(kPaddingBytes);
  return decorate(std::move(p));
}

void RtpTransform::emit(std::string packet, std::vector<std::string>& out) {
  // At most one packet is held at a time. Held with heldFor_ 2, packet A goes out behind B and C:
  // B decrements the count to 1, and C takes it to 0 and appends A.
  const bool hold = held_.empty() && features_.reorderPercent > 0 &&
                    static_cast<int>(rng_() % 100) < features_.reorderPercent;
  if (hold) {
    held_ = std::move(packet);
    heldFor_ = 1 + static_cast<int>(rng_() % 2);
    ++stats_.reordered;
    if (uint8_t(held_[0]) & 0x20) ++stats_.reorderedPadding;  // only ours set the P bit
    return;
  }
  out.push_back(std::move(packet));
  // held_ is cleared after the move so that empty() reliably means nothing is held.
  if (!held_.empty() && --heldFor_ == 0) out.push_back(std::move(held_)), held_.clear();
}

std::vector<std::string> RtpTransform::Push(std::string_view datagram) {
  std::vector<std::string> out;
  // Too short or not version 2: the datagram is passed on unchanged and uncounted, and it sets
  // neither seen_ nor the renumbering.
  if (datagram.size() < kHeader || (uint8_t(datagram[0]) >> 6) != 2) {
    out.emplace_back(datagram);
    return out;
  }
  if (isRtcp(datagram)) {
    ++stats_.rtcpDropped;
    return out;
  }
  ++stats_.received;
  std::string p(datagram);
  const size_t payloadAt = payloadOffset(p);
  seen_ = true;
  payloadType_ = uint8_t(p[1]) & 0x7f;
  ssrc_ = get32(p, 8);
  const bool marker = uint8_t(p[1]) & 0x80;
  // The sequence number is shifted by the padding packets inserted so far, modulo 65536; after 3
  // insertions, sender sequence 100 goes out as 103.
  const uint16_t seq = static_cast<uint16_t>(get16(p, 2) + inserted_);
  const uint32_t timestamp = get32(p, 4);
  // An H.264 FU-A fragment (NAL type 28) that is not the end of its unit.
  const bool openFuA = payloadAt != 0 && p.size() >= payloadAt + 2 &&
                       (uint8_t(p[payloadAt]) & 0x1f) == 28 && !(uint8_t(p[payloadAt + 1]) & 0x40);
  // Renumbering before decorate is safe because decorate only inserts bytes behind the fixed
  // header.
  put16(p, 2, seq);
  p = decorate(std::move(p));
  const bool twice =
      features_.duplicatePercent > 0 && static_cast<int>(rng_() % 100) < features_.duplicatePercent;
  // emit gets a copy so p is still there for the duplicate, which may itself be held back.
  emit(p, out);
  if (twice) {
    ++stats_.duplicated;
    emit(p, out);
  }
  // The padding packet takes seq + 1 and comes after any duplicate. Incrementing inserted_ pushes
  // every later sender packet one number further.
  if ((marker && features_.paddingBetweenFrames) || (!marker && features_.paddingInsideFrames)) {
    ++inserted_;
    emit(paddingPacket(static_cast<uint16_t>(seq + 1), timestamp), out);
    if (marker) {
      ++stats_.paddingBetween;
    } else {
      ++stats_.paddingInside;
      if (openFuA) ++stats_.paddingInsideFuA;
    }
  }
  return out;
}

std::vector<std::string> RtpTransform::Flush() {
  std::vector<std::string> out;
  // Anything still held is released regardless of heldFor_.
  if (!held_.empty()) out.push_back(std::move(held_));
  held_.clear();
  return out;
}

std::string RtpTransform::Garbage() {
  if (!seen_) return "";
  // Sizes range from 32 to 1031 bytes. rng_ is shared, so each garbage packet also shifts the
  // later reorder and duplicate draws.
  std::string p(kHeader + 20 + rng_() % 1000, '\0');
  p[0] = static_cast<char>(0x80);
  p[1] = static_cast<char>(payloadType_ | ((rng_() & 1) << 7));
  put16(p, 2, static_cast<uint16_t>(rng_()));
  put32(p, 4, static_cast<uint32_t>(rng_()));
  put32(p, 8, ssrc_);
  for (size_t i = kHeader; i < p.size(); ++i) p[i] = static_cast<char>(rng_());
  ++stats_.garbage;
  return p;
}

RtpProxy::RtpProxy(const RtpFeatures& features, std::vector<int> destinations)
    : transform_(features),
      destinations_(std::move(destinations)),
      garbagePerSecond_(features.garbagePerSecond) {
  // in_ supplies Port(). out_ and garbage_ are separate sockets, so destinations see the garbage
  // from a second source port. The thread starts only after all three sockets exist.
  in_ = loopbackUdp(&port_);
  out_ = loopbackUdp(nullptr);
  garbage_ = loopbackUdp(nullptr);
  thread_ = std::thread([this] { run(); });
}

RtpProxy::~RtpProxy() {
  // run() checks stop_ once per iteration, and its poll waits at most 20 ms, so the join returns
  // soon after.
  stop_ = true;
  thread_.join();
}

RtpProxyStats RtpProxy::Stats() {
  std::lock_guard lock(mu_);
  return stats_;
}

// sendto results are ignored; each packet goes to every destination in turn.
void RtpProxy::sendAll(int fd, const std::string& packet) {
  for (int port : destinations_) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
}

void RtpProxy::run() {
  // Integer division: 100 a second gives 10000 µs; above 1000000 a second the interval would be 0.
  const auto garbageEvery = garbagePerSecond_ > 0
                                ? std::chrono::microseconds(1000000 / garbagePerSecond_)
                                : std::chrono::microseconds(0);
  auto nextGarbage = Clock::now();
  auto lastPacket = Clock::now();
  int sent = 0;
  std::string buf(65536, '\0');
  while (!stop_) {
    // With garbage active, the wait shrinks to the time left until the next garbage packet,
    // between 0 and 20 ms.
    int timeoutMs = 20;
    if (garbagePerSecond_ > 0 && !garbageStopped_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(nextGarbage - Clock::now());
      timeoutMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 20));
    }
    pollfd pfd{in_.Get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, timeoutMs);
    std::vector<std::string> out;
    if (ready > 0) {
      const ssize_t n = ::recv(in_.Get(), buf.data(), buf.size(), 0);
      if (n > 0) out = transform_.Push(std::string_view(buf.data(), static_cast<size_t>(n)));
      lastPacket = Clock::now();
    } else if (ready == 0 && Clock::now() - lastPacket >= std::chrono::milliseconds(20)) {
      out = transform_.Flush();  // the sender paused: let a held packet go
    }
    for (const auto& p : out) sendAll(out_.Get(), p);
    // sent counts packets once each, not once per destination.
    sent += static_cast<int>(out.size());
    if (garbagePerSecond_ > 0 && !garbageStopped_) {
      // Catches up after a late wake-up, a second's worth at most.
      for (int i = 0; i < garbagePerSecond_ && Clock::now() >= nextGarbage; ++i) {
        nextGarbage += garbageEvery;
        const std::string g = transform_.Garbage();
        if (!g.empty()) sendAll(garbage_.Get(), g);
      }
      // If the schedule falls more than a second behind, it restarts from now instead of bursting.
      if (Clock::now() > nextGarbage + std::chrono::seconds(1)) nextGarbage = Clock::now();
    }
    // The stats are refreshed on every iteration, so Stats() sees at most one iteration's lag.
    std::lock_guard lock(mu_);
    stats_ = transform_.Stats();
    stats_.sent = sent;
  }
}

}  // namespace vf::testsupport
