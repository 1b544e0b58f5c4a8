#include "tools/portgetter/free_port_getter.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "tools/sys/unique_fd.h"

namespace vf::portgetter {

namespace {

constexpr int64_t kLastPort = 65535;

// Binds a socket of `type` to the port on all interfaces (IPv6 and IPv4
// together where the host has IPv6, IPv4 only otherwise) and, for TCP,
// listens on it. The socket is closed on return.
bool bindsOnAllInterfaces(int type, int port) {
  int family = AF_INET6;
  sys::UniqueFd fd(::socket(AF_INET6, type | SOCK_CLOEXEC, 0));
  if (!fd && errno == EAFNOSUPPORT) {
    family = AF_INET;
    fd = sys::UniqueFd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  }
  if (!fd) return false;
  if (family == AF_INET6) {
    int off = 0;
    if (::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) return false;
  }
  if (type == SOCK_STREAM) {
    // As every TCP server here does, so that connections of an earlier
    // owner left in TIME_WAIT do not make the port look taken.
    int on = 1;
    if (::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return false;
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return false;
  if (type == SOCK_STREAM && ::listen(fd.Get(), 1) != 0) return false;
  return true;
}

}  // namespace

FreePortGetter::FreePortGetter(int minPort, int maxPort, int stepToGetPort)
    : minPort_(minPort), maxPort_(maxPort), stepToGetPort_(stepToGetPort < 1 ? 1 : stepToGetPort) {}

bool FreePortGetter::isPortFree(int port) {
  // Port 0 would bind to an ephemeral port: it names no usable port.
  if (port < 1 || port > kLastPort) return false;
  return bindsOnAllInterfaces(SOCK_STREAM, port) && bindsOnAllInterfaces(SOCK_DGRAM, port);
}

absl::StatusOr<int> FreePortGetter::GetFreePort() {
  std::unique_lock lock(mutex_);
  int64_t candidate = minPort_;
  for (;;) {
    int port = static_cast<int>(candidate);
    if (!busyPorts_.contains(port) && isPortFree(port)) {
      busyPorts_[port] = true;
      return port;
    }
    candidate += stepToGetPort_;
    // Beyond the last port number nothing can be free, whatever maxPort says.
    if ((maxPort_ != 0 && candidate >= maxPort_) || candidate > kLastPort) break;
  }
  return absl::UnavailableError(
      fmt::format("No free udp port in range {} to {}", minPort_, maxPort_));
}

int FreePortGetter::Candidates() const {
  const int64_t end = maxPort_ == 0 ? kLastPort + 1 : std::min<int64_t>(maxPort_, kLastPort + 1);
  if (minPort_ < 1 || end <= minPort_) return minPort_ >= 1 && minPort_ <= kLastPort ? 1 : 0;
  return static_cast<int>((end - minPort_ + stepToGetPort_ - 1) / stepToGetPort_);
}

void FreePortGetter::DeletePort(int port) {
  std::unique_lock lock(mutex_);
  busyPorts_.erase(port);
}

}  // namespace vf::portgetter
