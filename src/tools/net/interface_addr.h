#pragma once

#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace vf::net {

// Addresses of the interface `name` (exact, case-sensitive match), each as
// "address/prefix-length", IPv4 and IPv6 alike, in the order the kernel reports
// them. std::nullopt when the host has no interface of that name.
absl::StatusOr<std::optional<std::vector<std::string>>> InterfaceAddrs(const std::string& name);

// Picks entry number indexes[0] (0 when `indexes` is empty) out of `addrs`,
// the address list of interface `name`, and returns its address without the
// prefix length. No interface (nullopt) or no address gives
// "no ipv4 found on <name> interface"; a position outside the list is an
// error as well.
absl::StatusOr<std::string> PickInterfaceAddr(const std::string& name,
                                              const std::optional<std::vector<std::string>>& addrs,
                                              const std::vector<int>& indexes);

// The address at position indexes[0] (0 when empty) of interface `name`, as
// text. The entry is taken whatever its family.
absl::StatusOr<std::string> NetAddrOfInterface(const std::string& name,
                                               const std::vector<int>& indexes);

}  // namespace vf::net
