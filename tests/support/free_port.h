#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>

#include "tools/sys/unique_fd.h"

namespace vf::testsupport {

// A port of `type` (SOCK_STREAM or SOCK_DGRAM) on 127.0.0.1 that was free a
// moment ago. A port from the kernel's ephemeral range can be handed to any
// socket that binds port 0 (a worker's UDP sink, a gRPC client) between this
// check and the test's own bind; so the port is a random one below that
// range, where only an explicit bind takes it, and below 20000: the tests
// that need a fixed span of free ports (the output table's, the port
// allocator's) take theirs from 20000 up, where a random port of another test
// running at the same time must not land. Only where the ephemeral range
// starts too low for that does the kernel pick.
inline int FreeLoopbackPort(int type) {
  auto bindTo = [type](int port, int* bound) {
    sys::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    if (!fd || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return false;
    }
    *bound = ntohs(a.sin_port);
    return true;
  };
  static const int floor = [] {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    if (!(in >> low) || low <= 0) low = 32768;
    return low;
  }();
  constexpr int kFirst = 10000;
  const int end = std::min(floor, 20000);
  int bound = 0;
  if (end > kFirst + 1000) {
    thread_local std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int port = kFirst + static_cast<int>(rng() % static_cast<unsigned>(end - kFirst));
      if (bindTo(port, &bound)) return bound;
    }
  }
  if (!bindTo(0, &bound)) throw std::runtime_error("no free port");
  return bound;
}

}  // namespace vf::testsupport
