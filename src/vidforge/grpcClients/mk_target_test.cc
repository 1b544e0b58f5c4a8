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
    SCOPED_TRACE(::testing::PrintToString(c.addresses));
    absl::StatusOr<MKTarget> t = MakeMKTarget(c.addresses);
    ASSERT_TRUE(t.ok()) << t.status();
    EXPECT_EQ(t->target, c.target);
    EXPECT_EQ(t->roundRobin, c.roundRobin);
  }
}

TEST(MKTarget, ListResolvesHostNamesAndKeepsFirstItemAsAuthority) {
  absl::StatusOr<MKTarget> t = MakeMKTarget({"localhost:5001", "[::1]:5002"});
  ASSERT_TRUE(t.ok()) << t.status();
  EXPECT_TRUE(t->target.starts_with("ipv6:")) << t->target;
  EXPECT_THAT(t->target, HasSubstr("[::ffff:127.0.0.1]:5001"));
  EXPECT_THAT(t->target, HasSubstr("[::1]:5002"));
  EXPECT_EQ(t->authority, "localhost:5001");
  EXPECT_THAT(t->hosts, ElementsAre("localhost", "::1"));
}

TEST(MKTarget, RefusesUnusableLists) {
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
    EXPECT_FALSE(t.ok()) << ::testing::PrintToString(c) << " gave " << t->target;
  }
}

}  // namespace
}  // namespace vf::grpcClients
