/*
 * Tests CheckTcpListen against loopback ports the test itself holds, free ports, port 0 and hosts
 * that are not address literals.
 */
#include "tools/net/tcp_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "tools/net/udp.h"
#include "tools/sys/unique_fd.h"

namespace vf::net {
namespace {

// A TCP socket bound to 127.0.0.1 on an ephemeral port, listening or not.
struct TcpSocket {
  sys::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;

  explicit TcpSocket(bool listening) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port stays 0, so the kernel picks an ephemeral port, which LocalPort then reads back.
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd.Get(), 1), 0);
    }
    port = LocalPort(fd.Get());
  }
};

TEST(CheckTcpListen, TakenPortIsRefusedWithTheReason) {
  // A port that is only bound, not listening, must block the probe just as a listening one does.
  for (bool listening : {true, false}) {
    TcpSocket taken(listening);
    ASSERT_NE(taken.port, 0);
    auto st = CheckTcpListen("127.0.0.1", taken.port);
    EXPECT_EQ(st.message(), "listen tcp 127.0.0.1:" + std::to_string(taken.port) +
                                ": bind: Address already in use")
        << "listening " << listening;
  }
}

TEST(CheckTcpListen, FreePortPassesAndIsReleased) {
  uint16_t port;
  {
    // The end of the block closes the probe's socket, leaving a port known to be free.
    TcpSocket probe(false);
    port = probe.port;
  }
  ASSERT_NE(port, 0);
  // The second round passes only if the first round released its listener.
  for (int round = 0; round < 2; ++round) {
    auto st = CheckTcpListen("127.0.0.1", port);
    EXPECT_TRUE(st.ok()) << "round " << round << ": " << st;
  }
  // Port 0 asks for any port and always binds.
  EXPECT_TRUE(CheckTcpListen("", 0).ok());
  EXPECT_TRUE(CheckTcpListen("127.0.0.1", 0).ok());
}

TEST(CheckTcpListen, HostThatIsNoAddressLiteralIsRefused) {
  // No name resolution is done, so even localhost is a bad address.
  for (const std::string host : {"localhost", "1.2.3", "[::1]"}) {
    auto st = CheckTcpListen(host, 50051);
    EXPECT_EQ(st.code(), absl::StatusCode::kInvalidArgument) << host;
    EXPECT_EQ(st.message(), "listen tcp " + host + ":50051: bad address");
  }
}

}  // namespace
}  // namespace vf::net
