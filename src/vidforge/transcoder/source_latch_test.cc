/*
 * Tests SourceLatch by building IPv4 and IPv6 addresses by hand and feeding them to Admit at
 * chosen times. The tests check that only the latched address and port is accepted while it stays
 * active. They check that another source takes over after a full takeover span of silence, and
 * that IPv6 flow labels do not change a sender's identity.
 */
#include "vidforge/transcoder/source_latch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

namespace vf::transcoder {
namespace {

using namespace std::chrono_literals;
using V = SourceLatch::Verdict;

// The storage is zeroed first, so the bytes past the IPv4 fields are zeros; the port is stored in
// network byte order.
sockaddr_storage v4(const char* ip, uint16_t port) {
  sockaddr_storage s{};
  auto& a = reinterpret_cast<sockaddr_in&>(s);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return s;
}

// `flow` sets sin6_flowinfo so a test can vary it while keeping address and port.
sockaddr_storage v6(const char* ip, uint16_t port, uint32_t flow = 0) {
  sockaddr_storage s{};
  auto& a = reinterpret_cast<sockaddr_in6&>(s);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_flowinfo = htonl(flow);
  ::inet_pton(AF_INET6, ip, &a.sin6_addr);
  return s;
}

// Time points are offsets from the clock's epoch, so tests set `now` exactly instead of reading a
// clock.
SourceLatch::TimePoint at(std::chrono::milliseconds ms) { return SourceLatch::TimePoint(ms); }

TEST(SourceLatch, TheFirstSourceHoldsTheInputUntilItFallsSilent) {
  SourceLatch latch(1000ms);
  const auto sender = v4("192.0.2.1", 5000), stranger = v4("192.0.2.66", 5000),
             samePortElsewhere = v4("192.0.2.1", 5001);
  EXPECT_EQ(latch.Admit(sender, sizeof(sockaddr_in), at(0ms)), V::kFirst);
  EXPECT_EQ(latch.Latched(), "192.0.2.1:5000");
  EXPECT_EQ(latch.Admit(stranger, sizeof(sockaddr_in), at(10ms)), V::kRefused);
  // Same address on another port is refused: the port is part of the identity.
  EXPECT_EQ(latch.Admit(samePortElsewhere, sizeof(sockaddr_in), at(20ms)), V::kRefused);
  // The sender keeps the latch alive: a stranger a second after the first
  // packet, but right after the latest, is still refused.
  EXPECT_EQ(latch.Admit(sender, sizeof(sockaddr_in), at(900ms)), V::kSame);
  // 1800 − 900 = 900 ms since the latest datagram, below the 1000 ms takeover, so still refused.
  EXPECT_EQ(latch.Admit(stranger, sizeof(sockaddr_in), at(1800ms)), V::kRefused);
  // A full second of silence: the next source takes over, and the old one
  // is now the stranger.
  EXPECT_EQ(latch.Previous(), "");
  // 1900 − 900 = 1000 ms is not below the takeover span; the refused stranger at 1800 ms did not
  // refresh the latch.
  EXPECT_EQ(latch.Admit(samePortElsewhere, sizeof(sockaddr_in), at(1900ms)), V::kTakenOver);
  EXPECT_EQ(latch.Latched(), "192.0.2.1:5001");
  EXPECT_EQ(latch.Previous(), "192.0.2.1:5000");
  // The former sender is now the stranger, refused because the new source was seen 1 ms earlier.
  EXPECT_EQ(latch.Admit(sender, sizeof(sockaddr_in), at(1901ms)), V::kRefused);
  EXPECT_EQ(latch.Admit(samePortElsewhere, sizeof(sockaddr_in), at(1902ms)), V::kSame);
}

TEST(SourceLatch, IPv6SendersDifferByAddressAndPortOnly) {
  SourceLatch latch(1000ms);
  const auto a = v6("2001:db8::1", 7000, 1), aOtherFlow = v6("2001:db8::1", 7000, 99);
  const auto mapped = v6("::ffff:198.51.100.7", 7000);
  EXPECT_EQ(latch.Admit(a, sizeof(sockaddr_in6), at(0ms)), V::kFirst);
  // Only sin6_flowinfo differs, so the datagram counts as the same source.
  EXPECT_EQ(latch.Admit(aOtherFlow, sizeof(sockaddr_in6), at(1ms)), V::kSame);
  // An IPv4-mapped address is a different IPv6 address from the latched one and is refused.
  EXPECT_EQ(latch.Admit(mapped, sizeof(sockaddr_in6), at(2ms)), V::kRefused);
  EXPECT_EQ(latch.Latched(), "[2001:db8::1]:7000");
  // The mapped form is printed as IPv4 without brackets.
  EXPECT_EQ(SourceLatch::Format(mapped), "198.51.100.7:7000");
}

}  // namespace
}  // namespace vf::transcoder
