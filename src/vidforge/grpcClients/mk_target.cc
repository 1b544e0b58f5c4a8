/*
 * Turns the media controller address list, and a callback address, into gRPC channel target
 * strings. parseItem reads each entry's scheme prefix, then splitHostPort checks the host and
 * port. MakeMKTarget also records every host for certificate checks. A single entry is passed on
 * unresolved. Several are resolved once with getaddrinfo into a deduplicated Addr list, written as
 * one ipv4: or ipv6: target marked round robin. MakeCallbackTarget validates a host and a port and
 * picks the scheme by the kind of host.
 */
#include "vidforge/grpcClients/mk_target.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "absl/status/status.h"
#include "configs/gstconfig.h"
#include "tools/errors/status_format.h"

namespace vf::grpcClients {
namespace {

// Plain is an entry with no recognised scheme prefix; each other value follows its prefix.
enum class Scheme { Plain, Dns, Ipv4, Ipv6, Unix };

struct Item {
  Scheme scheme = Scheme::Plain;
  std::string host;  // without brackets
  std::string port;
  std::string dnsServer;  // authority of "dns://server/host:port"
};

// One resolved address: family and text form of the IP, port.
struct Addr {
  int family = AF_INET;
  std::string ip;
  std::string port;
  // Defaulted equality over family, ip and port lets resolve drop an address that an earlier entry
  // already gave.
  bool operator==(const Addr&) const = default;
};

bool validPort(std::string_view port) {
  int value = 0;
  // At most five characters, so "000001" is refused before parsing. from_chars takes no sign or
  // blank and must consume every character. The range test then refuses "0" and "65536".
  if (port.empty() || port.size() > 5) return false;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value > 0 && value <= 65535;
}

bool validHostName(std::string_view host) {
  if (host.empty()) return false;
  // Only letters, digits, '.', '-' and '_' pass, so blanks, colons, slashes and brackets all fail.
  // An IPv4 literal passes as a name.
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
  });
}

bool isIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool isIPv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// Splits "host:port" or "[v6]:port"; the port may be missing only when
// defaultPort is given.
absl::Status splitHostPort(std::string_view s, std::string_view defaultPort, Item& item) {
  std::string_view host;
  std::string_view port;
  bool bracketed = false;
  // A bracket encloses an IPv6 literal, whose colons must not be taken for the port separator:
  // "[::1]:7000" gives host "::1" and port "7000".
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return absl::InvalidArgumentError("missing ']'");
    host = s.substr(1, close - 1);
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return absl::InvalidArgumentError("unexpected text after ']'");
      port = rest.substr(1);
      if (port.empty()) return absl::InvalidArgumentError("empty port");
    }
    bracketed = true;
  } else {
    // Without brackets the last colon separates the port. A further colon in the host means an
    // unbracketed IPv6 address, so "::1:5" is refused rather than read as host "::1", port "5".
    size_t colon = s.rfind(':');
    if (colon != std::string_view::npos) {
      host = s.substr(0, colon);
      port = s.substr(colon + 1);
      if (host.find(':') != std::string_view::npos) {
        return absl::InvalidArgumentError("too many colons (IPv6 needs brackets)");
      }
      if (port.empty()) return absl::InvalidArgumentError("empty port");
    } else {
      host = s;
    }
  }
  if (port.empty()) {
    if (defaultPort.empty()) return absl::InvalidArgumentError("missing port");
    port = defaultPort;
  }
  if (!validPort(port)) return absl::InvalidArgumentError(fmt::format("bad port \"{}\"", port));
  item.host = std::string(host);
  item.port = std::string(port);
  if (bracketed ? !isIPv6(item.host) : !validHostName(host)) {
    return absl::InvalidArgumentError(fmt::format("bad host \"{}\"", host));
  }
  return absl::OkStatus();
}

// The path of a "scheme:" URI with an empty authority: "x", "/x" and "///x"
// all give "x".
absl::StatusOr<std::string_view> sockaddrPath(std::string_view rest) {
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    if (!rest.starts_with("/")) return absl::InvalidArgumentError("authority not supported");
  }
  if (rest.starts_with("/")) rest.remove_prefix(1);
  return rest;
}

absl::StatusOr<Item> parseItem(std::string_view s) {
  Item item;
  if (s.starts_with("unix:") || s.starts_with("unix-abstract:")) {
    item.scheme = Scheme::Unix;
    // Only a non-empty path is required. Host and port stay empty.
    if (s.substr(s.find(':') + 1).empty()) return absl::InvalidArgumentError("empty path");
    return item;
  }
  if (s.starts_with("dns:")) {
    item.scheme = Scheme::Dns;
    std::string_view rest = s.substr(4);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      size_t slash = rest.find('/');
      if (slash == std::string_view::npos) return absl::InvalidArgumentError("missing '/'");
      item.dnsServer = std::string(rest.substr(0, slash));
      rest.remove_prefix(slash + 1);
    }
    // Like the channel's own DNS resolver: port 443 when none is given.
    if (absl::Status st = splitHostPort(rest, "443", item); !st.ok()) return st;
    return item;
  }
  if (s.starts_with("ipv4:") || s.starts_with("ipv6:")) {
    bool v4 = s.starts_with("ipv4:");
    item.scheme = v4 ? Scheme::Ipv4 : Scheme::Ipv6;
    absl::StatusOr<std::string_view> path = sockaddrPath(s.substr(5));
    if (!path.ok()) return path.status();
    if (absl::Status st = splitHostPort(*path, "", item); !st.ok()) return st;
    if (v4 ? !isIPv4(item.host) : !isIPv6(item.host)) {
      return absl::InvalidArgumentError(
          fmt::format("\"{}\" is not an IPv{} address", item.host, v4 ? 4 : 6));
    }
    if (!v4 && !path->starts_with("[")) {
      return absl::InvalidArgumentError("IPv6 address needs brackets");
    }
    return item;
  }
  if (absl::Status st = splitHostPort(s, "", item); !st.ok()) return st;
  return item;
}

absl::Status resolve(const Item& item, std::vector<Addr>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is already validated digits, hence AI_NUMERICSERV. SOCK_STREAM keeps each address
  // from coming back once per socket type.
  hints.ai_flags = AI_NUMERICSERV;
  if (item.scheme == Scheme::Ipv4) hints.ai_family = AF_INET;
  if (item.scheme == Scheme::Ipv6) hints.ai_family = AF_INET6;
  // ipv4: and ipv6: entries were checked to be literals of their family, so no name lookup is made
  // for them.
  if (item.scheme == Scheme::Ipv4 || item.scheme == Scheme::Ipv6) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(item.host.c_str(), item.port.c_str(), &hints, &res);
  if (rc != 0) {
    return absl::UnavailableError(
        fmt::format("can't resolve \"{}\": {}", item.host,
                    rc == EAI_SYSTEM ? "system error" : gai_strerror(rc)));
  }
  bool any = false;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    Addr a;
    a.family = ai->ai_family;
    a.port = item.port;
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text,
                sizeof text);
    } else {
      // Other families are skipped and do not count towards any.
      continue;
    }
    any = true;
    a.ip = text;
    // A name may give several addresses, and all are kept. An address already listed, such as a
    // repeated "[::1]:1", is kept once, in its first position.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  freeaddrinfo(res);
  if (!any) return absl::UnavailableError(fmt::format("no address for \"{}\"", item.host));
  return absl::OkStatus();
}

std::string hostPort(const std::string& host, const std::string& port) {
  // Only an IPv6 literal contains a colon: "::1" with "1" gives "[::1]:1", and "localhost" gives
  // "localhost:1".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

absl::StatusOr<MKTarget> MakeMKTarget(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return absl::InvalidArgumentError("no media controller address");
  std::vector<Item> items;
  MKTarget out;
  for (const std::string& a : addresses) {
    absl::StatusOr<Item> item = parseItem(a);
    if (!item.ok()) {
      return absl::InvalidArgumentError(
          fmt::format("bad media controller address \"{}\": {}", a, item.status()));
    }
    out.hosts.push_back(item->host);
    items.push_back(std::move(*item));
  }

  if (items.size() == 1) {
    out.target = items[0].scheme == Scheme::Plain ? "dns:///" + addresses[0] : addresses[0];
    return out;
  }

  std::vector<Addr> addrs;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    // A unix path or a named DNS server cannot be written into one ipv4:/ipv6: address list, so
    // such entries are refused in a list.
    if (item.scheme == Scheme::Unix) {
      return absl::InvalidArgumentError(fmt::format(
          "media controller address \"{}\": unix sockets can't be part of a list", addresses[i]));
    }
    if (!item.dnsServer.empty()) {
      return absl::InvalidArgumentError(fmt::format(
          "media controller address \"{}\": a DNS server can't be named in a list", addresses[i]));
    }
    // An entry that does not resolve fails the whole list with UNAVAILABLE, naming the entry as
    // configured.
    if (absl::Status st = resolve(item, addrs); !st.ok()) {
      return absl::UnavailableError(
          fmt::format("media controller address \"{}\": {}", addresses[i], st));
    }
  }

  bool allV4 =
      std::all_of(addrs.begin(), addrs.end(), [](const Addr& a) { return a.family == AF_INET; });
  std::string list;
  for (const Addr& a : addrs) {
    if (!list.empty()) list += ',';
    if (allV4) {
      list += fmt::format("{}:{}", a.ip, a.port);
    } else if (a.family == AF_INET) {
      list += fmt::format("[::ffff:{}]:{}", a.ip, a.port);
    } else {
      list += fmt::format("[{}]:{}", a.ip, a.port);
    }
  }
  out.target = (allV4 ? "ipv4:" : "ipv6:") + list;
  out.roundRobin = true;
  // The first entry as configured rather than its resolved address: "localhost:5001" stays
  // "localhost:5001".
  out.authority = hostPort(items[0].host, items[0].port);
  return out;
}

absl::StatusOr<std::string> MakeCallbackTarget(std::string_view ip, int32_t port) {
  // The error repeats a host text only while it is short.
  if (!configs::IsValidHostAddress(ip)) {
    // Longer than the 253 bytes of the longest DNS name, the text is reported by size only, so a
    // 100000-byte value does not end up in the message.
    if (ip.size() > 253)
      return absl::InvalidArgumentError(
          fmt::format("CallbackAddress.IP of {} bytes is not a host address", ip.size()));
    return absl::InvalidArgumentError(
        fmt::format("CallbackAddress.IP \"{}\" is not a host address", ip));
  }
  // Checked on the int32 itself, so negative values down to INT32_MIN and values above 65535 are
  // refused, with the number in the message.
  if (port < 1 || port > 65535)
    return absl::InvalidArgumentError(
        fmt::format("CallbackAddress.Port {} is not a port from 1 to 65535", port));
  const std::string host(ip);
  if (isIPv4(host)) return fmt::format("ipv4:{}:{}", host, port);
  if (isIPv6(host)) return fmt::format("ipv6:[{}]:{}", host, port);
  return fmt::format("dns:///{}:{}", host, port);
}

}  // namespace vf::grpcClients
