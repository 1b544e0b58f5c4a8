/*
 * Opens UDP sockets. ListenUdp and DialUdpIpv4 split "host:port" themselves and accept only an
 * IPv4 literal or an empty host; DialUdp hands host and port to getaddrinfo and tries each result
 * in turn. splitAddress and ipv4Of produce the address errors the first two share, and failing
 * socket calls go to ErrnoStatus with a "listen udp" or "dial udp" prefix.
 */
#include "tools/net/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "fmt/core.h"
#include "tools/sys/errno_status.h"

namespace vf::net {
namespace {

struct HostPort {
  std::string host;  // empty or a dotted IPv4 address
  uint16_t port = 0;
};

absl::StatusOr<HostPort> splitAddress(std::string_view address) {
  // The split is at the last colon, so ":53" gives an empty host and port 53. An IPv6 literal
  // splits at its last colon and then fails in ipv4Of.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return absl::InvalidArgumentError(fmt::format("address {}: missing port in address", address));
  }
  HostPort hp;
  hp.host = std::string(address.substr(0, colon));
  std::string_view port = address.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars into an unsigned refuses a sign and trailing characters, and the 65535 bound keeps
  // the narrowing cast below exact.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return absl::InvalidArgumentError(fmt::format("address {}: invalid port", address));
  }
  hp.port = static_cast<uint16_t>(value);
  return hp;
}

// The IPv4 socket address of `hp`; an empty host stands for `whenEmpty`.
absl::StatusOr<sockaddr_in> ipv4Of(const HostPort& hp, in_addr_t whenEmpty,
                                   std::string_view address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(hp.port);
  // whenEmpty is in host order; an address from inet_pton below replaces it.
  sa.sin_addr.s_addr = htonl(whenEmpty);
  if (!hp.host.empty() && inet_pton(AF_INET, hp.host.c_str(), &sa.sin_addr) != 1) {
    return absl::InvalidArgumentError(
        fmt::format("address {}: host is not an IPv4 address", address));
  }
  return sa;
}

}  // namespace

absl::StatusOr<sys::UniqueFd> ListenUdp(std::string_view address) {
  auto hp = splitAddress(address);
  if (!hp.ok()) return hp.status();
  const std::string what = fmt::format("listen udp {}", address);
  // For an empty host a dual-stack IPv6 socket is tried first. With IPV6_V6ONLY cleared, IPv4
  // datagrams arrive on it as mapped addresses.
  if (hp->host.empty()) {
    sys::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd) {
      int off = 0;
      if (::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        return sys::ErrnoStatus(what);
      }
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_any;
      sa.sin6_port = htons(hp->port);
      if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        return sys::ErrnoStatus(what);
      }
      return fd;
    }
    // Only a kernel without IPv6 (EAFNOSUPPORT) falls back to an IPv4 socket on INADDR_ANY; any
    // other socket failure is returned.
    if (errno != EAFNOSUPPORT) return sys::ErrnoStatus(what);
  }
  auto sa = ipv4Of(*hp, INADDR_ANY, address);
  if (!sa.ok()) return sa.status();
  sys::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return sys::ErrnoStatus(what);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&*sa), sizeof *sa) != 0) {
    return sys::ErrnoStatus(what);
  }
  return fd;
}

absl::StatusOr<sys::UniqueFd> DialUdpIpv4(std::string_view address) {
  auto hp = splitAddress(address);
  if (!hp.ok()) return hp.status();
  // An empty host dials 127.0.0.1.
  auto sa = ipv4Of(*hp, INADDR_LOOPBACK, address);
  if (!sa.ok()) return sa.status();
  const std::string what = fmt::format("dial udp {}", address);
  sys::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return sys::ErrnoStatus(what);
  // connect on a UDP socket only fixes the peer, so send works without a destination address; no
  // datagram goes out.
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&*sa), sizeof *sa) != 0) {
    return sys::ErrnoStatus(what);
  }
  return fd;
}

absl::StatusOr<sys::UniqueFd> DialUdp(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos)
    return absl::InvalidArgumentError("address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  // Brackets are removed only as a pair, so "[::1]:53" reaches getaddrinfo as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // The port is checked after the brackets are removed, but the message keeps the original
  // address: "[::1]:" gives "address [::1]:: missing port".
  if (port.empty()) return absl::InvalidArgumentError("address " + address + ": missing port");
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  // The port may also be a service name. An empty host passes nullptr, which getaddrinfo resolves
  // to loopback because AI_PASSIVE is not set.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return absl::InvalidArgumentError("lookup " + address + ": " + ::gai_strerror(rc));
  // Holds the failure of the last entry tried, so the returned error comes from the final
  // candidate.
  absl::Status last = absl::UnknownError("dial udp " + address + ": no address");
  for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
    sys::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last = absl::UnknownError(std::string("socket: ") + std::strerror(errno));
      continue;
    }
    if (::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last = absl::UnknownError("dial udp " + address + ": " + std::strerror(errno));
      continue;
    }
    ::freeaddrinfo(res);
    return fd;
  }
  ::freeaddrinfo(res);
  return last;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // An unbound socket reports port 0 here, which matches the "none" case.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  // Any other family is read as sockaddr_in.
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace vf::net
