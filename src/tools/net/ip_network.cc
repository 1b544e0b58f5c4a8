/*
 * Parses, classifies and prints IP addresses and CIDR networks, and resolves host names, all in
 * one 16-byte form in which IPv4 carries the IPv4-mapped prefix. IpNetwork::Parse builds on
 * IpAddress::Parse, and ParseNetworkList builds on IpNetwork::Parse. Contains, Text and the Is*
 * tests read the family through IsV4, so every IPv4 value must hold kMappedPrefix in bytes 0 to
 * 11.
 */
#include "tools/net/ip_network.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "absl/status/status.h"

namespace vf::net {
namespace {

// The first twelve bytes of an IPv4-mapped IPv6 address; bytes 12 to 15 then hold the IPv4 address
// in network order.
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Strips only spaces and tabs, the blanks that ParseNetworkList allows around its items.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  // inet_pton reads up to a NUL: a text holding one is no address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  const std::string s(text);
  IpAddress a;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes.begin());
    std::memcpy(a.bytes.data() + 12, &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.bytes.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

bool IpAddress::IsV4() const {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

std::string IpAddress::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (IsV4()) {
    inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  }
  return text;
}

bool IpAddress::IsUnspecified() const {
  if (IsV4()) return bytes[12] == 0;
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

bool IpAddress::IsLoopback() const {
  if (IsV4()) return bytes[12] == 127;
  return std::all_of(bytes.begin(), bytes.end() - 1, [](uint8_t b) { return b == 0; }) &&
         bytes[15] == 1;
}

bool IpAddress::IsMulticast() const {
  if (IsV4()) return (bytes[12] & 0xf0) == 0xe0;
  return bytes[0] == 0xff;
}

bool IpAddress::IsBroadcast() const {
  return IsV4() && bytes[12] == 0xff && bytes[13] == 0xff && bytes[14] == 0xff && bytes[15] == 0xff;
}

absl::StatusOr<IpNetwork> IpNetwork::Parse(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return absl::InvalidArgumentError(fmt::format("\"{}\" is not a network: {}", text, why));
  };
  const size_t slash = text.find('/');
  auto base = IpAddress::Parse(text.substr(0, slash));
  if (!base) return bad("no IP address before the \"/\"");
  // A bare address gets the full width, which makes it a network of one address.
  const int width = base->IsV4() ? 32 : 128;
  int prefix = width;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    // from_chars accepts a leading minus, so "-1" parses and is then caught by prefix < 0. More
    // than three digits, as in "0008", are refused even when the value fits.
    if (digits.empty() || digits.size() > 3 || ec != std::errc() ||
        end != digits.data() + digits.size() || prefix < 0 || prefix > width)
      return bad(fmt::format("the prefix length must be 0 to {}", width));
  }
  IpNetwork n;
  n.base_ = *base;
  n.prefix_ = prefix + (128 - width);
  for (int bit = n.prefix_; bit < 128; ++bit) {
    if (n.base_.bytes[bit / 8] & (0x80 >> (bit % 8))) return bad("host bits are set");
  }
  return n;
}

bool IpNetwork::Contains(const IpAddress& address) const {
  const int whole = prefix_ / 8;
  if (!std::equal(base_.bytes.begin(), base_.bytes.begin() + whole, address.bytes.begin()))
    return false;
  const int rest = prefix_ % 8;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (base_.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

std::string IpNetwork::Text() const {
  // Subtracting 96 turns the stored IPv4 prefix back into its written length.
  return fmt::format("{}/{}", base_.Text(), base_.IsV4() ? prefix_ - 96 : prefix_);
}

absl::StatusOr<std::vector<IpNetwork>> ParseNetworkList(std::string_view text) {
  std::vector<IpNetwork> out;
  if (trim(text).empty()) return out;
  for (;;) {
    const size_t comma = text.find(',');
    auto n = IpNetwork::Parse(trim(text.substr(0, comma)));
    if (!n.ok()) return n.status();
    out.push_back(*n);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

absl::StatusOr<std::vector<IpAddress>> ResolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver returns each address once per socket type; SOCK_DGRAM keeps
  // it to one entry per address.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return absl::NotFoundError(fmt::format("\"{}\" does not resolve: {}", host,
                                           rc == EAI_SYSTEM ? "system error" : gai_strerror(rc)));
  }
  std::vector<IpAddress> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    IpAddress a;
    if (ai->ai_family == AF_INET) {
      std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes.begin());
      std::memcpy(a.bytes.data() + 12, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    // Keeps the resolver's order and drops repeats, so the first occurrence of each address wins.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeaddrinfo(res);
  if (out.empty()) return absl::NotFoundError(fmt::format("\"{}\" has no IP address", host));
  return out;
}

}  // namespace vf::net
