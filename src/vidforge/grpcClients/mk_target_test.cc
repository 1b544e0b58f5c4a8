/*
 * Table tests for MakeMKTarget and MakeCallbackTarget, each case run in a loop that names its
 * input on failure. Accepted cases pin the exact target and round-robin flag. Refused address
 * lists only have to fail. Refused callback addresses must also give INVALID_ARGUMENT and a
 * message naming the field. Resolution is exercised only with loopback literals, localhost and a
 * name under the reserved .invalid domain.
 */
#include "vidforge/grpcClients/mk_target.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vf::grpcClients {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct TargetCase {
  std::vector<std::string> addresses;
  std::string target;
  bool roundRobin;
};

TEST(MKTarget, BuildsTargets) {
  const TargetCase cases[] = {
      // One address: handed to the channel, never resolved here.
      {{"127.0.0.1:7000"}, "dns:///127.0.0.1:7000", false},
      {{"mk.example:443"}, "dns:///mk.example:443", false},
      {{"[::1]:7000"}, "dns:///[::1]:7000", false},
      {{"ipv4:127.0.0.1:7000"}, "ipv4:127.0.0.1:7000", false},
      {{"dns:///mk.example:443"}, "dns:///mk.example:443", false},
      {{"unix:/run/mk.sock"}, "unix:/run/mk.sock", false},
      // Several: resolved into one address list, balanced round robin.
      {{"127.0.0.1:1", "127.0.0.2:2"}, "ipv4:127.0.0.1:1,127.0.0.2:2", true},
      {{"ipv4:127.0.0.1:1", "ipv4:///127.0.0.3:3"}, "ipv4:127.0.0.1:1,127.0.0.3:3", true},
      {{"dns:127.0.0.1", "dns:///127.0.0.2:9"}, "ipv4:127.0.0.1:443,127.0.0.2:9", true},
      {{"ipv4:127.0.0.1:1", "ipv6:[::1]:2"}, "ipv6:[::ffff:127.0.0.1]:1,[::1]:2", true},
      {{"[::1]:1", "127.0.0.1:2", "[::1]:1"}, "ipv6:[::1]:1,[::ffff:127.0.0.1]:2", true},
  };
  for (const TargetCase& c : cases) {
    // Prints the input list with any failure inside the loop, so a failing case can be told apart
    // from the others.
    SCOPED_TRACE(::testing::PrintToString(c.addresses));
    absl::StatusOr<MKTarget> t = MakeMKTarget(c.addresses);
    ASSERT_TRUE(t.ok()) << t.status();
    EXPECT_EQ(t->target, c.target);
    EXPECT_EQ(t->roundRobin, c.roundRobin);
  }
}

TEST(MKTarget, ListResolvesHostNamesAndKeepsFirstItemAsAuthority) {
  // localhost may resolve to one or both loopback addresses, so only the mapped IPv4 entry and
  // "[::1]:5002" are required. The "[::1]" entry already makes the target ipv6:.
  absl::StatusOr<MKTarget> t = MakeMKTarget({"localhost:5001", "[::1]:5002"});
  ASSERT_TRUE(t.ok()) << t.status();
  EXPECT_TRUE(t->target.starts_with("ipv6:")) << t->target;
  EXPECT_THAT(t->target, HasSubstr("[::ffff:127.0.0.1]:5001"));
  EXPECT_THAT(t->target, HasSubstr("[::1]:5002"));
  // The authority keeps the name as written. hosts keeps each host without brackets, in input
  // order.
  EXPECT_EQ(t->authority, "localhost:5001");
  EXPECT_THAT(t->hosts, ElementsAre("localhost", "::1"));
}

TEST(MKTarget, RefusesUnusableLists) {
  // Each list fails at a different step: empty list, missing or bad port, blank or extra colons,
  // bad brackets, wrong family for the scheme, empty dns: or unix: path. In a list, unix and
  // named-DNS entries fail, and so does a name that does not resolve.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"127.0.0.1"},
      {"127.0.0.1:"},
      {"127.0.0.1:0"},
      {"127.0.0.1:65536"},
      {"127.0.0.1:http"},
      {" 127.0.0.1:1"},
      {"::1:5"},
      {"[::1:5"},
      {"[127.0.0.1]:5"},
      {"ipv4:localhost:5"},
      {"ipv4:127.0.0.1"},
      {"ipv6:127.0.0.1:5"},
      {"ipv6:::1:5"},
      {"dns:///"},
      {"unix:"},
      {"127.0.0.1:1", ""},
      {"127.0.0.1:1", " 127.0.0.1:2"},
      {"127.0.0.1:1", "unix:/run/mk.sock"},
      {"127.0.0.1:1", "dns://127.0.0.53/mk.example:1"},
      {"127.0.0.1:1", "nonexistent.invalid:1"},
  };
  for (const std::vector<std::string>& c : cases) {
    absl::StatusOr<MKTarget> t = MakeMKTarget(c);
    // The message is built only when the expectation fails, that is when t holds a value, so
    // reading t->target is then valid.
    EXPECT_FALSE(t.ok()) << ::testing::PrintToString(c) << " gave " << t->target;
  }
}

TEST(CallbackTarget, FormatsEachKindOfHost) {
  struct Case {
    std::string ip;
    int32_t port;
    std::string target;
  } cases[] = {
      {"127.0.0.1", 50000, "ipv4:127.0.0.1:50000"},
      {"::1", 50000, "ipv6:[::1]:50000"},
      {"fd00::1:2", 1, "ipv6:[fd00::1:2]:1"},
      {"::ffff:10.0.0.1", 65535, "ipv6:[::ffff:10.0.0.1]:65535"},
      {"localhost", 7, "dns:///localhost:7"},
      {"cb-1.media.example.", 443, "dns:///cb-1.media.example.:443"},
  };
  for (const auto& c : cases) {
    absl::StatusOr<std::string> t = MakeCallbackTarget(c.ip, c.port);
    ASSERT_TRUE(t.ok()) << c.ip << ": " << t.status();
    EXPECT_EQ(*t, c.target);
  }
}

TEST(CallbackTarget, RefusesAnythingButAHostAndAPort) {
  struct Case {
    std::string ip;
    int32_t port;
    std::string error;
  } cases[] = {
      {"unix:/run/cb.sock", 1, "CallbackAddress.IP \"unix:/run/cb.sock\" is not a host address"},
      {"unix-abstract:cb", 1, "CallbackAddress.IP"},
      {"dns://8.8.8.8/cb.example", 1, "CallbackAddress.IP"},
      {"ipv4:127.0.0.1", 1, "CallbackAddress.IP"},
      {"[::1]", 1, "CallbackAddress.IP"},
      {"127.0.0.1:5000", 1, "CallbackAddress.IP"},
      {"fe80::1%eth0", 1, "CallbackAddress.IP"},
      {"", 1, "CallbackAddress.IP"},
      {"a b", 1, "CallbackAddress.IP"},
      {"cb,127.0.0.2", 1, "CallbackAddress.IP"},
      {std::string(100000, 'a'), 1, "CallbackAddress.IP of 100000 bytes is not a host address"},
      {"127.0.0.1", 0, "CallbackAddress.Port 0 is not a port from 1 to 65535"},
      {"127.0.0.1", -1, "CallbackAddress.Port -1"},
      {"::1", 65536, "CallbackAddress.Port 65536"},
      {"localhost", INT32_MIN, "CallbackAddress.Port -2147483648"},
  };
  for (const auto& c : cases) {
    absl::StatusOr<std::string> t = MakeCallbackTarget(c.ip, c.port);
    // *t is read only when the assertion fails, that is when t holds a value. The ip is cut to 40
    // characters so the 100000-byte case stays readable.
    ASSERT_FALSE(t.ok()) << c.ip.substr(0, 40) << " gave " << *t;
    EXPECT_EQ(t.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(std::string(t.status().message()), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace vf::grpcClients
