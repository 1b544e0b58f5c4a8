/*
 * Checks that a TCP listener could be opened on a host and port. It builds the socket address from
 * the literal, binds and listens once, then returns, and the socket goes out of scope on every
 * path.
 */
#include "tools/net/tcp_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "fmt/core.h"
#include "tools/sys/unique_fd.h"

namespace vf::net {

absl::Status CheckTcpListen(const std::string& host, int port) {
  std::string shown = fmt::format("{}:{}", host, port);
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  // An empty host binds in6addr_any on an IPv6 socket.
  if (host.empty()) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
             inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    // The IPv4 and IPv6 views share one sockaddr_storage; only the branch whose inet_pton succeeds
    // fills in the family and port.
    family = AF_INET;
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a4;
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
             inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a6;
  } else {
    return absl::InvalidArgumentError(fmt::format("listen tcp {}: bad address", shown));
  }
  sys::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return absl::UnknownError(fmt::format("listen tcp {}: {}", shown, std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A backlog of 1 is enough because no connection is ever accepted. A failing listen is also
  // reported under "bind:".
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.Get(), 1) != 0)
    return absl::UnknownError(fmt::format("listen tcp {}: bind: {}", shown, std::strerror(errno)));
  return absl::OkStatus();
}

}  // namespace vf::net
