#include "tools/net/interface_addr.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vf::net {
namespace {

TEST(NetAddrOfInterface, LoopbackFirstAddressIsIpv4) {
  // An empty index list and {0} both select the first entry, so both must yield the same address.
  for (const std::vector<int>& indexes : {std::vector<int>{}, std::vector<int>{0}}) {
    auto addr = NetAddrOfInterface("lo", indexes);
    ASSERT_TRUE(addr.ok()) << addr.status();
    EXPECT_EQ(*addr, "127.0.0.1");
  }
}

TEST(NetAddrOfInterface, LoopbackAddressListKeepsPrefixes) {
  auto addrs = InterfaceAddrs("lo");
  ASSERT_TRUE(addrs.ok()) << addrs.status();
  ASSERT_TRUE(addrs->has_value());
  ASSERT_FALSE((*addrs)->empty());
  EXPECT_EQ((*addrs)->front(), "127.0.0.1/8");
}

TEST(NetAddrOfInterface, UnknownInterfaceIsNotFound) {
  // A name that differs only in case, a name with an alias suffix and the empty name are each
  // unknown, because matching is exact. The message still embeds the name, so "" gives "no ipv4
  // found on  interface" with two blanks.
  for (const std::string name : {"vf-no-such0", "LO", "lo:0", ""}) {
    auto addr = NetAddrOfInterface(name, {0});
    ASSERT_FALSE(addr.ok()) << name;
    EXPECT_EQ(addr.status().message(), "no ipv4 found on " + name + " interface");
  }
}

TEST(NetAddrOfInterface, IndexOutsideTheListIsAnError) {
  auto addrs = InterfaceAddrs("lo");
  ASSERT_TRUE(addrs.ok() && addrs->has_value());
  const int count = static_cast<int>((*addrs)->size());
  // -1 lies below the list, count is one past its end and count + 7 lies further out; each must
  // give kOutOfRange with the index in the message.
  for (int index : {-1, count, count + 7}) {
    auto addr = NetAddrOfInterface("lo", {index});
    ASSERT_FALSE(addr.ok()) << index;
    EXPECT_EQ(addr.status().code(), absl::StatusCode::kOutOfRange);
    EXPECT_NE(addr.status().message().find("address index " + std::to_string(index)),
              std::string::npos)
        << addr.status();
  }
}

TEST(PickInterfaceAddr, Table) {
  using List = std::optional<std::vector<std::string>>;
  // Holds entries of both families. "fd00:0:0::2/64" is written in long form so that case {1}
  // shows the picked address comes back in normal form.
  const List both = std::vector<std::string>{"10.1.2.3/24", "fd00:0:0::2/64", "fe80::1/64"};
  struct Case {
    List addrs;
    std::vector<int> indexes;
    std::string want;  // address, or the error text when `ok` is false
    bool ok;
  } cases[] = {
      {both, {}, "10.1.2.3", true},
      {both, {0, 2}, "10.1.2.3", true},  // only the first position counts
      {both, {1}, "fd00::2", true},      // IPv6 is taken as well, in normal form
      {both, {2}, "fe80::1", true},
      {both, {3}, "address index 3 out of range: interface if0 has 3 address(es)", false},
      {both, {-1}, "address index -1 out of range: interface if0 has 3 address(es)", false},
      {std::nullopt, {}, "no ipv4 found on if0 interface", false},
      {std::vector<std::string>{}, {0}, "no ipv4 found on if0 interface", false},
      {std::vector<std::string>{"garbage/8"},
       {0},
       "invalid interface address entry \"garbage/8\"",
       false},
  };
  // Error cases compare the whole message, so any change to the wording of PickInterfaceAddr's
  // errors must be matched here.
  for (const Case& c : cases) {
    auto got = PickInterfaceAddr("if0", c.addrs, c.indexes);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.status();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.status().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace vf::net
