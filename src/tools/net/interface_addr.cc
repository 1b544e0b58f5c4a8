/*
 * Lists and picks an interface's IP addresses from getifaddrs. InterfaceAddrs first maps each
 * link-layer (AF_PACKET) entry's name to its interface index and resolves the requested name to a
 * link index. It then collects "address/prefix" text for every IPv4 and IPv6 entry on that index,
 * including alias labels. PickInterfaceAddr chooses one entry by the first given index (0 by
 * default) and returns its address in canonical text; NetAddrOfInterface chains the two and passes
 * errors through.
 */
#include "tools/net/interface_addr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "fmt/core.h"

namespace vf::net {
namespace {

// Builds an Unknown status from the failing call's name and the errno text, such as "getifaddrs: "
// followed by the message.
absl::Status errnoStatus(const char* what, int err) {
  return absl::UnknownError(fmt::format("{}: {}", what, std::strerror(err)));
}

// Lets unique_ptr free the getifaddrs list on every return path.
struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const noexcept { freeifaddrs(list); }
};

// Number of leading one bits of a netmask of `len` bytes.
int prefixLength(const unsigned char* mask, size_t len) {
  int bits = 0;
  for (size_t i = 0; i < len; ++i) bits += std::popcount(mask[i]);
  return bits;
}

// "address/prefix" for an IPv4 or IPv6 entry; empty for any other family.
std::string formatEntry(const ifaddrs& ifa) {
  char text[INET6_ADDRSTRLEN] = {};
  const int family = ifa.ifa_addr->sa_family;
  int prefix = 0;
  if (family == AF_INET) {
    const auto* addr = reinterpret_cast<const sockaddr_in*>(ifa.ifa_addr);
    if (inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text) == nullptr) return {};
    // Without a netmask, the prefix is the full address width: 32 for IPv4, 128 for IPv6.
    prefix = 32;
    if (ifa.ifa_netmask != nullptr) {
      const auto* mask = reinterpret_cast<const sockaddr_in*>(ifa.ifa_netmask);
      prefix = prefixLength(reinterpret_cast<const unsigned char*>(&mask->sin_addr), 4);
    }
  } else if (family == AF_INET6) {
    const auto* addr = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_addr);
    if (inet_ntop(AF_INET6, &addr->sin6_addr, text, sizeof text) == nullptr) return {};
    prefix = 128;
    if (ifa.ifa_netmask != nullptr) {
      const auto* mask = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_netmask);
      prefix = prefixLength(reinterpret_cast<const unsigned char*>(&mask->sin6_addr), 16);
    }
  } else {
    return {};
  }
  return fmt::format("{}/{}", text, prefix);
}

// Index of the link called exactly `name`, 0 when there is none. An address
// label such as "eth0:1" is not a link name, so it never matches here.
unsigned linkIndex(const std::string& name, const std::map<std::string, unsigned>& links) {
  // Link names from AF_PACKET entries are checked first, with if_nametoindex as the fallback. The
  // round trip through if_indextoname rejects a name that resolves to a link with a different
  // name.
  if (auto it = links.find(name); it != links.end()) return it->second;
  const unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return 0;
  char back[IF_NAMESIZE] = {};
  if (if_indextoname(index, back) == nullptr || name != back) return 0;
  return index;
}

}  // namespace

absl::StatusOr<std::optional<std::vector<std::string>>> InterfaceAddrs(const std::string& name) {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return errnoStatus("getifaddrs", errno);
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);

  // Link entries carry the interface index; address entries only a name,
  // which for IPv4 aliases is the label ("eth0:1") rather than the link.
  std::map<std::string, unsigned> links;
  for (const ifaddrs* ifa = list.get(); ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
    // emplace keeps the first index when a link name appears more than once.
    links.emplace(ifa->ifa_name, static_cast<unsigned>(ll->sll_ifindex));
  }
  const unsigned target = linkIndex(name, links);
  // An unknown link is a success holding nullopt, which is distinct from a link with no addresses,
  // an empty vector.
  if (target == 0) return std::nullopt;

  std::vector<std::string> addrs;
  for (const ifaddrs* ifa = list.get(); ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // Entries with exactly the requested name are taken without a lookup. Any other entry matches
    // only if its name resolves to the target index.
    if (name != ifa->ifa_name) {
      auto it = links.find(ifa->ifa_name);
      const unsigned index =
          it != links.end() ? it->second : if_nametoindex(ifa->ifa_name);  // alias label
      if (index != target) continue;
    }
    std::string entry = formatEntry(*ifa);
    if (!entry.empty()) addrs.push_back(std::move(entry));
  }
  return addrs;
}

absl::StatusOr<std::string> PickInterfaceAddr(const std::string& name,
                                              const std::optional<std::vector<std::string>>& addrs,
                                              const std::vector<int>& indexes) {
  // A missing link and an empty address list give the same NotFound error.
  if (!addrs || addrs->empty()) {
    return absl::NotFoundError(fmt::format("no ipv4 found on {} interface", name));
  }
  // Only the first index is used; any later ones are ignored.
  const int index = indexes.empty() ? 0 : indexes.front();
  if (index < 0 || static_cast<size_t>(index) >= addrs->size()) {
    return absl::OutOfRangeError(
        fmt::format("address index {} out of range: interface {} has {} address(es)", index, name,
                    addrs->size()));
  }
  const std::string& entry = (*addrs)[static_cast<size_t>(index)];
  // Strips the "/prefix" part. An entry without '/' is used whole, because find returns npos.
  const std::string addr = entry.substr(0, entry.find('/'));

  // Normalise through the binary form; this also rejects a malformed entry.
  unsigned char bin[sizeof(in6_addr)] = {};
  char text[INET6_ADDRSTRLEN] = {};
  // IPv4 is tried first. inet_ntop writes IPv6 in canonical form, so "fe80:0:0::1" comes back as
  // "fe80::1".
  for (int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, addr.c_str(), bin) == 1 &&
        inet_ntop(family, bin, text, sizeof text) != nullptr) {
      return std::string(text);
    }
  }
  return absl::InvalidArgumentError(fmt::format("invalid interface address entry \"{}\"", entry));
}

absl::StatusOr<std::string> NetAddrOfInterface(const std::string& name,
                                               const std::vector<int>& indexes) {
  auto addrs = InterfaceAddrs(name);
  if (!addrs.ok()) return addrs.status();
  return PickInterfaceAddr(name, *addrs, indexes);
}

}  // namespace vf::net
