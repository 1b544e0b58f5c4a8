#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace vf::grpcClients {

// The channel target for the media controller's address list.
//
// One address goes to the channel as it is (a plain host:port is given the
// "dns:///" scheme explicitly). Several addresses are resolved once, here, and
// become one "ipv4:a:p,b:p" target (or "ipv6:[a]:p,[b]:p" when any address is
// IPv6, IPv4 ones then written as ::ffff:a.b.c.d) that the channel balances
// round robin. An item may carry the scheme "dns:", "ipv4:" or "ipv6:"; any
// other item is a plain host:port.
struct MKTarget {
  std::string target;
  // Several addresses: spread calls round robin over them.
  bool roundRobin = false;
  // Several addresses: host:port of the first item, sent as the call authority
  // instead of the whole list.
  std::string authority;
  // The host of every item (name or IP literal, without brackets), in order.
  std::vector<std::string> hosts;
};

// Builds the target, or an error for an empty list, a malformed item or an
// item that does not resolve.
absl::StatusOr<MKTarget> MakeMKTarget(const std::vector<std::string>& addresses);

// The channel target of a caller's callback address (CallbackAddress of an
// add request): "ipv4:a.b.c.d:port", "ipv6:[v6]:port" for IP literals,
// "dns:///name:port" for a host name. The host must be an IP literal or a
// plain host name, as for a target address, and the port from 1 to 65535;
// anything else (a scheme, a path, a bracketed or zoned address, blanks) is
// an error naming the field.
absl::StatusOr<std::string> MakeCallbackTarget(std::string_view ip, int32_t port);

}  // namespace vf::grpcClients
