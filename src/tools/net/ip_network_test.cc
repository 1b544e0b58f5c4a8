/*
 * Table tests cover address classes, the equality of both IPv4 spellings and the literals Parse
 * must refuse. They also cover containment at byte and sub-byte prefix edges, network parse
 * errors, list parsing and host resolution. The resolver test uses only literals, localhost and
 * the reserved .invalid domain, so no name server is needed.
 */
#include "tools/net/ip_network.h"

#include <gtest/gtest.h>

namespace vf::net {
namespace {

// When a text does not parse, the test is marked failed and a default IpAddress is returned so the
// remaining cases still run.
IpAddress addr(const char* text) {
  auto a = IpAddress::Parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IpAddress{});
}

TEST(IpAddress, ClassesOfBothFamiliesAndOfMappedForms) {
  struct Case {
    const char* text;
    bool unspecified, loopback, multicast, broadcast;
  } cases[] = {
      {"0.0.0.0", true, false, false, false},
      {"0.1.2.3", true, false, false, false},
      {"::", true, false, false, false},
      {"::ffff:0.0.0.0", true, false, false, false},
      {"127.0.0.1", false, true, false, false},
      {"127.255.0.9", false, true, false, false},
      {"::1", false, true, false, false},
      {"::ffff:127.0.0.1", false, true, false, false},
      {"224.0.0.1", false, false, true, false},
      {"239.255.255.255", false, false, true, false},
      {"ff02::1", false, false, true, false},
      {"::ffff:224.0.0.1", false, false, true, false},
      {"255.255.255.255", false, false, false, true},
      {"10.0.0.1", false, false, false, false},
      {"223.255.255.255", false, false, false, false},
      {"240.0.0.1", false, false, false, false},
      {"fd00::2", false, false, false, false},
      {"::2", false, false, false, false},
  };
  // SCOPED_TRACE tags every failure in the loop with the text of its case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const IpAddress a = addr(c.text);
    EXPECT_EQ(a.IsUnspecified(), c.unspecified);
    EXPECT_EQ(a.IsLoopback(), c.loopback);
    EXPECT_EQ(a.IsMulticast(), c.multicast);
    EXPECT_EQ(a.IsBroadcast(), c.broadcast);
  }
}

TEST(IpAddress, OneIpv4AddressInEitherSpellingIsOneAddress) {
  EXPECT_EQ(addr("192.0.2.7"), addr("::ffff:192.0.2.7"));
  EXPECT_EQ(addr("::ffff:192.0.2.7").Text(), "192.0.2.7");
  EXPECT_EQ(addr("2001:0db8:0:0::1").Text(), "2001:db8::1");
  EXPECT_NE(addr("::1"), addr("127.0.0.1"));
}

TEST(IpAddress, RefusesWhatIsNoAddressLiteral) {
  const std::string texts[] = {"",           "localhost",       "1.2.3",
                               "1.2.3.4 ",   "fe80::1%lo",      "[::1]",
                               "1.2.3.4/32", {"1.2.3.4\0x", 9}, std::string(200, '1')};
  for (const std::string& text : texts) {
    EXPECT_FALSE(IpAddress::Parse(text).has_value()) << text;
  }
}

// Cases sit on either side of each edge: .127 and .128 for the /25, the ::1 and ::2 pair for the
// /127, and the two families. An IPv4 network holds no IPv6 address, but ::/0 holds IPv4 addresses
// too.
TEST(IpNetwork, ContainsExactlyItsPrefix) {
  struct Case {
    const char* network;
    const char* address;
    bool in;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"192.0.2.0/25", "192.0.2.127", true},
      {"192.0.2.0/25", "192.0.2.128", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe00::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "10.0.0.1", true},
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},
      {"2001:db8::/127", "2001:db8::1", true},
      {"2001:db8::/127", "2001:db8::2", false},
  };
  for (const auto& c : cases) {
    auto n = IpNetwork::Parse(c.network);
    ASSERT_TRUE(n.ok()) << c.network << ": " << n.status();
    EXPECT_EQ(n->Contains(addr(c.address)), c.in) << c.network << " " << c.address;
  }
}

TEST(IpNetwork, RefusesMalformedNetworksNamingThem) {
  for (const char* text : {"", "/8", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/8x",
                           "10.0.0.1/8", "fd00::/129", "fd00::1/64", "net-a/8", "10.0.0.0/0008"}) {
    auto n = IpNetwork::Parse(text);
    EXPECT_FALSE(n.ok()) << text;
    EXPECT_NE(n.status().message().find(std::string("\"") + text + "\""), std::string::npos)
        << n.status();
  }
}

TEST(IpNetwork, ListsParseWithBlanksAndKeepTheirText) {
  // Blanks around items are dropped, and Text prints a bare address with its full prefix, /32.
  auto list = ParseNetworkList(" 10.0.0.0/8, 2001:db8::/32 ,192.0.2.7");
  ASSERT_TRUE(list.ok()) << list.status();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Text(), "10.0.0.0/8");
  EXPECT_EQ((*list)[1].Text(), "2001:db8::/32");
  EXPECT_EQ((*list)[2].Text(), "192.0.2.7/32");
  EXPECT_TRUE(ParseNetworkList("").ok());
  EXPECT_TRUE(ParseNetworkList("  ")->empty());
  // Trailing commas leave empty items, and a host name is no network.
  EXPECT_FALSE(ParseNetworkList("10.0.0.0/8,,").ok());
  EXPECT_FALSE(ParseNetworkList("10.0.0.0/8,example.com").ok());
}

TEST(ResolveHost, LiteralsAndLocalhostResolveWithoutANameServer) {
  auto v4 = ResolveHost("192.0.2.7");
  ASSERT_TRUE(v4.ok()) << v4.status();
  EXPECT_EQ(*v4, std::vector<IpAddress>{addr("192.0.2.7")});
  auto local = ResolveHost("localhost");
  ASSERT_TRUE(local.ok()) << local.status();
  // localhost may give IPv4, IPv6 or both; each result must be a loopback address.
  for (const auto& a : *local) EXPECT_TRUE(a.IsLoopback()) << a.Text();
  auto none = ResolveHost("no-such-host.invalid");
  EXPECT_FALSE(none.ok());
  EXPECT_NE(none.status().message().find("\"no-such-host.invalid\" does not resolve"),
            std::string::npos)
      << none.status();
}

}  // namespace
}  // namespace vf::net
