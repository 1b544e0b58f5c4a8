#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "tools/sys/unique_fd.h"

namespace vf::net {

// The UDP sockets of the service. Every socket is opened close-on-exec, so a
// worker process never inherits it, and blocks on reads and writes.

// A UDP socket bound to `address`, ":port" or "a.b.c.d:port". An empty host
// means every interface, over IPv6 and IPv4 alike where the host has IPv6;
// port 0 binds an ephemeral port (LocalPort tells which). Errors:
// "address <a>: missing port in address", "address <a>: invalid port",
// "address <a>: host is not an IPv4 address", "listen udp <a>: <reason>".
absl::StatusOr<sys::UniqueFd> ListenUdp(std::string_view address);

// A UDP socket connected to `address`, ":port" or "a.b.c.d:port"; an empty
// host means 127.0.0.1. No name lookup. The address errors are those of
// ListenUdp; a failing socket call gives "dial udp <a>: <reason>".
absl::StatusOr<sys::UniqueFd> DialUdpIpv4(std::string_view address);

// A UDP socket connected to `address`, "host:port" with a host name, an
// IPv4 address or a bracketed IPv6 address; the first resolved address that
// connects wins. Errors: "address <a>: missing port in address",
// "address <a>: missing port", "lookup <a>: <reason>", "socket: <reason>",
// "dial udp <a>: <reason>".
absl::StatusOr<sys::UniqueFd> DialUdp(const std::string& address);

// The local port of a bound socket (IPv4 or IPv6), or 0 when it has none.
uint16_t LocalPort(int fd);

}  // namespace vf::net
