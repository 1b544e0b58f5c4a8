/*
 * Tests the UDP helpers by sending real datagrams over loopback between the socket under test and
 * a Peer socket. IPv6 cases run only when a Peer of that family can bind, so the tests also pass
 * on hosts that have only IPv4.
 */
#include "tools/net/udp.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>

namespace vf::net {
namespace {

// The loopback address of `family` with `port`; returns its length.
socklen_t loopback(int family, uint16_t port, sockaddr_storage& ss) {
  // Clearing ss first leaves the unused parts zero, whichever family is filled in.
  ss = {};
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = htons(port);
  return sizeof *a;
}

// A UDP socket of `family` bound to the loopback address on an ephemeral
// port; receives wait at most 2 s. Invalid when the host lacks the family.
struct Peer {
  sys::UniqueFd fd;
  uint16_t port = 0;

  explicit Peer(int family = AF_INET) : fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage ss;
    const socklen_t len = loopback(family, 0, ss);
    // On any failure fd is reset, and callers test fd to skip a family the host lacks.
    if (!fd || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      fd.Reset();
      return;
    }
    port = LocalPort(fd.Get());
    // The 2 s receive timeout makes a lost datagram fail the test instead of blocking it.
    timeval tv{2, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // True only when the whole text went out as one datagram.
  bool SendTo(int family, uint16_t to, const std::string& text) {
    sockaddr_storage ss;
    const socklen_t len = loopback(family, to, ss);
    return ::sendto(fd.Get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) ==
           static_cast<ssize_t>(text.size());
  }
};

std::optional<std::string> receive(int fd) {
  // A datagram longer than 2048 bytes would be cut to that size. A failing recv, including one
  // that times out, gives nullopt.
  std::string b(2048, '\0');
  ssize_t n = ::recv(fd, b.data(), b.size(), 0);
  if (n < 0) return std::nullopt;
  b.resize(static_cast<size_t>(n));
  return b;
}

bool sendText(int fd, const std::string& text) {
  // Uses send rather than sendto, for sockets the dial functions have already connected.
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

TEST(ListenUdp, PortZeroOnAllInterfacesTakesIpv4AndIpv6) {
  // ":0" takes the empty-host path, which gives a dual-stack socket where the host has IPv6.
  auto in = ListenUdp(":0");
  ASSERT_TRUE(in.ok()) << in.status();
  const uint16_t port = LocalPort(in->Get());
  ASSERT_NE(port, 0);
  timeval tv{2, 0};
  ::setsockopt(in->Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // An IPv4 datagram that reaches this socket shows it serves IPv4 as well.
  Peer v4(AF_INET);
  ASSERT_TRUE(v4.fd);
  ASSERT_TRUE(v4.SendTo(AF_INET, port, "over ipv4"));
  EXPECT_EQ(receive(in->Get()), "over ipv4");

  Peer v6(AF_INET6);
  if (v6.fd) {  // the host has IPv6 loopback
    ASSERT_TRUE(v6.SendTo(AF_INET6, port, "over ipv6"));
    EXPECT_EQ(receive(in->Get()), "over ipv6");
  }
}

TEST(ListenUdp, TakenPortIsRefusedAndPortIsFreeAgainAfterClose) {
  auto first = ListenUdp("127.0.0.1:0");
  ASSERT_TRUE(first.ok()) << first.status();
  const uint16_t port = LocalPort(first->Get());
  ASSERT_NE(port, 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);

  // A second bind to the same address fails, with the EADDRINUSE text in the message.
  auto second = ListenUdp(address);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(), "listen udp " + address + ": Address already in use");

  // Closing the first socket must free the port for an immediate rebind.
  first->Reset();
  auto again = ListenUdp(address);
  EXPECT_TRUE(again.ok()) << again.status();
}

TEST(DialUdpIpv4, EmptyHostSendsToLoopback) {
  Peer peer;
  ASSERT_TRUE(peer.fd);
  for (const std::string host : {"", "127.0.0.1"}) {
    auto out = DialUdpIpv4(host + ":" + std::to_string(peer.port));
    ASSERT_TRUE(out.ok()) << host << ": " << out.status();
    ASSERT_TRUE(sendText(out->Get(), "to " + host));
    EXPECT_EQ(receive(peer.fd.Get()), "to " + host);
  }
}

TEST(DialUdp, ResolvesNamesAndBracketedIpv6) {
  Peer v4(AF_INET);
  ASSERT_TRUE(v4.fd);
  // Both a literal and a name must reach the IPv4 peer.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto out = DialUdp(host + ":" + std::to_string(v4.port));
    ASSERT_TRUE(out.ok()) << host << ": " << out.status();
    ASSERT_TRUE(sendText(out->Get(), "to " + host));
    EXPECT_EQ(receive(v4.fd.Get()), "to " + host);
  }
  Peer v6(AF_INET6);
  if (v6.fd) {
    auto out = DialUdp("[::1]:" + std::to_string(v6.port));
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_TRUE(sendText(out->Get(), "to ::1"));
    EXPECT_EQ(receive(v6.fd.Get()), "to ::1");
  }
}

TEST(DialUdp, AddressErrorsNameTheAddress) {
  struct Case {
    std::string address, error;
  } cases[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:", "address 127.0.0.1:: missing port"},
      {"[::1]:", "address [::1]:: missing port"},
  };
  // The port check follows the removal of the brackets, yet each message quotes the address as it
  // was given.
  for (const auto& c : cases) {
    auto fd = DialUdp(c.address);
    ASSERT_FALSE(fd.ok()) << c.address;
    EXPECT_EQ(fd.status().message(), c.error);
  }
  auto unknown = DialUdp("127.0.0.1:no-such-service");
  ASSERT_FALSE(unknown.ok());
  // The rest of the message comes from gai_strerror and varies, so only the prefix is compared.
  EXPECT_THAT(std::string(unknown.status().message()),
              ::testing::StartsWith("lookup 127.0.0.1:no-such-service: "));
}

}  // namespace
}  // namespace vf::net
