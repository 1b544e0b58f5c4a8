#pragma once

#include <string>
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

}  // namespace vf::grpcClients
