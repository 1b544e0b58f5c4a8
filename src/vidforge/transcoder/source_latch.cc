/*
 * Decides which sender an input accepts. Admit compares each datagram's address and port with the
 * latched source and refreshes its last-seen time on a match. It refuses any other source until
 * the latched one has been silent for the takeover span. Once that span has passed, it latches the
 * newcomer and keeps the displaced source for Previous. Format renders these addresses as text for
 * logs.
 */
#include "vidforge/transcoder/source_latch.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace vf::transcoder {
namespace {

// Address family, address and port alike; IPv6 flow labels and scope
// changes of one sender do not make it another.
bool sameSource(const sockaddr_storage& a, const sockaddr_storage& b) {
  // Families must match, so an IPv4 sender and the same sender seen as an IPv4-mapped IPv6 address
  // count as two sources.
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    // Both fields stay in network byte order; equality needs no conversion.
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    // sin6_flowinfo and sin6_scope_id are not compared.
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  // Any other family never matches, so such a datagram is handled as another source: refused while
  // the latch is alive, otherwise latched in its place.
  return false;
}

}  // namespace

SourceLatch::Verdict SourceLatch::Admit(const sockaddr_storage& from, socklen_t len,
                                        TimePoint now) {
  sockaddr_storage copy{};
  // The copy starts zeroed and len is clamped to the storage size, so a short address leaves
  // zeros, not stale bytes, in the compared and stored source.
  std::memcpy(&copy, &from, std::min<size_t>(len, sizeof copy));
  if (latched_ && sameSource(copy, source_)) {
    lastSeen_ = now;
    return Verdict::kSame;
  }
  // Strictly less: with a 1000 ms takeover and last seen at 900 ms, a stranger at 1900 ms takes
  // over. A refused datagram does not touch lastSeen_, so strangers cannot keep the latch alive.
  if (latched_ && now - lastSeen_ < takeover_) return Verdict::kRefused;
  const Verdict verdict = latched_ ? Verdict::kTakenOver : Verdict::kFirst;
  if (latched_) {
    tookOver_ = true;
    // previous_ is set only on a takeover, which is why Previous reports nothing until one
    // happens.
    previous_ = source_;
  }
  latched_ = true;
  source_ = copy;
  lastSeen_ = now;
  return verdict;
}

std::string SourceLatch::Format(const sockaddr_storage& from) {
  char text[INET6_ADDRSTRLEN] = "";
  if (from.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(from);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(a.sin_port));
  }
  if (from.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
    // An IPv4-mapped address holds the IPv4 address in its last four bytes, printed here as plain
    // IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
      return fmt::format("{}:{}", text, ntohs(a.sin6_port));
    }
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    // Brackets keep the port's colon apart from the colons of the IPv6 address.
    return fmt::format("[{}]:{}", text, ntohs(a.sin6_port));
  }
  return "unknown";
}

}  // namespace vf::transcoder
