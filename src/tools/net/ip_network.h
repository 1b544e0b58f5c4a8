#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace vf::net {

// An IP address as 16 bytes: IPv4 addresses in their IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), so that both spellings of one IPv4 address compare
// equal. Parsed from the text forms inet_pton takes; no names, no zones.
struct IpAddress {
  std::array<uint8_t, 16> bytes{};

  static std::optional<IpAddress> Parse(std::string_view text);
  bool IsV4() const;  // IPv4, also when written as ::ffff:a.b.c.d
  // The text form: dotted quad for IPv4, RFC 5952 for IPv6.
  std::string Text() const;

  bool IsUnspecified() const;  // 0.0.0.0/8 ("this network") or ::
  bool IsLoopback() const;     // 127.0.0.0/8 or ::1
  bool IsMulticast() const;    // 224.0.0.0/4 or ff00::/8
  bool IsBroadcast() const;    // 255.255.255.255

  bool operator==(const IpAddress&) const = default;
};

// A network in CIDR form ("10.0.0.0/8", "fd00::/8"; a bare address is the
// network of that one address). Pure values, any thread.
class IpNetwork {
 public:
  // Refuses a malformed address or prefix, and a prefix that leaves host
  // bits set ("10.0.0.1/8"): such a text is more likely a typing error than
  // a network.
  static absl::StatusOr<IpNetwork> Parse(std::string_view text);

  bool Contains(const IpAddress& address) const;
  // The text form, "10.0.0.0/8".
  std::string Text() const;

 private:
  IpAddress base_;
  int prefix_ = 0;  // in bits of the 16-byte form
};

// A comma-separated list of networks; blanks around items are ignored, an
// empty text is the empty list. The error names the first bad item.
absl::StatusOr<std::vector<IpNetwork>> ParseNetworkList(std::string_view text);

// The addresses the system resolver gives for `host` (a name or an IP
// literal), in its order, without repeats; an error naming the host when
// there is none. Blocks for as long as the resolver takes.
absl::StatusOr<std::vector<IpAddress>> ResolveHost(const std::string& host);

}  // namespace vf::net
