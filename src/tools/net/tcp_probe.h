#pragma once

#include <string>

#include "absl/status/status.h"

namespace vf::net {

// Tries to bind a TCP listener on host:port (with SO_REUSEADDR, as a server
// binds) and releases it again. An empty host means every interface over
// IPv6 and IPv4; otherwise the host is an IPv4 or IPv6 literal. The error
// names the address and the reason: "listen tcp <host>:<port>: bad address",
// "listen tcp <host>:<port>: <reason>" when no socket can be made, and
// "listen tcp <host>:<port>: bind: <reason>".
absl::Status CheckTcpListen(const std::string& host, int port);

}  // namespace vf::net
