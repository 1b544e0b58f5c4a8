#include "tools/portgetter/free_port_getter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "tools/portgetter/output_ports.h"
#include "tools/sys/unique_fd.h"

namespace vf::portgetter {
namespace {

// A window of `size` consecutive ports that are free right now, below the
// ephemeral range, starting at a place that differs between processes so
// that parallel test runs rarely meet.
int freeWindow(int size) {
  int start = 20000 + (static_cast<int>(::getpid()) % 400) * 25;
  for (int base = start; base + size < 32768; base += size) {
    bool all = true;
    for (int p = base; p < base + size && all; ++p) all = FreePortGetter::isPortFree(p);
    if (all) return base;
  }
  ADD_FAILURE() << "no free port window";
  return 0;
}

sys::UniqueFd occupy(int type, int port) {
  sys::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd.Get(), 1), 0);
  }
  return fd;
}

std::size_t openFds() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

TEST(FreePortGetter, HandsOutEveryOtherPortUntilTheRangeEnds) {
  int base = freeWindow(10);
  FreePortGetter g(base, base + 10, 2);
  auto fds = openFds();
  for (int want : {base, base + 2, base + 4, base + 6, base + 8}) {
    auto p = g.GetFreePort();
    ASSERT_TRUE(p.ok()) << p.status();
    EXPECT_EQ(*p, want);
  }
  auto none = g.GetFreePort();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), "No free udp port in range " + std::to_string(base) + " to " +
                                         std::to_string(base + 10));
  EXPECT_EQ(openFds(), fds);  // every test socket was closed again

  g.DeletePort(base + 1);  // never handed out: nothing changes
  g.DeletePort(70000);
  EXPECT_FALSE(g.GetFreePort().ok());

  g.DeletePort(base + 6);
  g.DeletePort(base + 2);
  EXPECT_EQ(*g.GetFreePort(), base + 2);  // the lowest returned port comes first
  EXPECT_EQ(*g.GetFreePort(), base + 6);
  EXPECT_FALSE(g.GetFreePort().ok());
}

TEST(FreePortGetter, SkipsPortsBoundByOthersAndRetriesThemLater) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "udp" : "tcp");
    int base = freeWindow(10);
    FreePortGetter g(base, base + 10, 2);
    {
      auto blocker = occupy(type, base);
      EXPECT_FALSE(FreePortGetter::isPortFree(base));
      EXPECT_EQ(*g.GetFreePort(), base + 2);
    }
    EXPECT_EQ(*g.GetFreePort(), base);  // free again once the other socket is gone
  }
}

TEST(FreePortGetter, RangeEdges) {
  int base = freeWindow(4);
  // The first candidate is tried even when it is not below the end.
  FreePortGetter once(base, base, 2);
  EXPECT_EQ(*once.GetFreePort(), base);
  EXPECT_FALSE(once.GetFreePort().ok());

  // No configured end: the search stops after 65535.
  for (int p : {65531, 65533, 65535})
    if (!FreePortGetter::isPortFree(p)) GTEST_SKIP() << "port " << p << " is in use";
  FreePortGetter open_ended(65531, 0, 2);
  for (int want : {65531, 65533, 65535}) EXPECT_EQ(*open_ended.GetFreePort(), want);
  auto none = open_ended.GetFreePort();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), "No free udp port in range 65531 to 0");
}

TEST(FreePortGetter, PortsOutsideTheValidRangeAreNeverFree) {
  for (int p : {0, -1, 65536, 65536 + 20000}) EXPECT_FALSE(FreePortGetter::isPortFree(p)) << p;
  FreePortGetter from_zero(0, 2, 2);  // port 0 would mean "any port"
  EXPECT_FALSE(from_zero.GetFreePort().ok());
}

TEST(FreePortGetter, ConcurrentCallersNeverShareAPort) {
  int base = freeWindow(20);
  FreePortGetter g(base, base + 20, 2);
  constexpr int kThreads = 4;
  std::vector<std::vector<int>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2; ++i) {
        auto p = g.GetFreePort();
        if (p.ok()) got[t].push_back(*p);
      }
      // Return one and take one again, racing with the others.
      if (got[t].empty()) return;
      g.DeletePort(got[t].back());
      auto p = g.GetFreePort();
      if (p.ok())
        got[t].back() = *p;
      else
        got[t].pop_back();
    });
  for (auto& th : threads) th.join();
  std::set<int> all;
  for (const auto& v : got)
    for (int p : v) {
      EXPECT_TRUE(all.insert(p).second) << "port " << p << " handed out twice";
      EXPECT_EQ((p - base) % 2, 0);
    }
  EXPECT_EQ(all.size(), 2u * kThreads);
}

// The lease takes the four ports in order, gives back a partial take when
// the range runs out, and returns its ports exactly once, also after a move.
TEST(OutputPortsLease, TakesFourInOrderAndGivesThemBackOnce) {
  int base = freeWindow(10);
  FreePortGetter g(base, base + 10, 2);  // five candidates
  {
    auto lease = OutputPortsLease::Take(g);
    ASSERT_TRUE(lease.ok()) << lease.status();
    const OutputPorts& p = lease->Ports();
    EXPECT_EQ(p.input, base);
    EXPECT_EQ(p.worker, base + 2);
    EXPECT_EQ(p.callback, base + 4);
    EXPECT_EQ(p.pipeline, base + 6);

    // One candidate is left: a second lease fails and keeps nothing.
    auto second = OutputPortsLease::Take(g);
    ASSERT_FALSE(second.ok());
    EXPECT_NE(std::string(second.status().message()).find("No free udp port"), std::string::npos);
    auto last = g.GetFreePort();
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(*last, base + 8);
    g.DeletePort(*last);

    OutputPortsLease moved = std::move(*lease);
    EXPECT_FALSE(lease->Held());
    EXPECT_TRUE(moved.Held());
    // Still held: the next take starts after them.
    auto one = g.GetFreePort();
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(*one, base + 8);
    g.DeletePort(*one);
  }
  // Both leases are gone and the ports came back once: four takes succeed.
  auto again = OutputPortsLease::Take(g);
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(again->Ports().input, base);
  again->Release();
  again->Release();
  EXPECT_FALSE(again->Held());
  EXPECT_TRUE(OutputPortsLease::Take(g).ok());
}

}  // namespace
}  // namespace vf::portgetter

namespace vf::portgetter {
namespace {

// What the README promises about a range: (MAX - MIN + 1) / 8 outputs.
TEST(FreePortGetter, CandidatesAreEverySecondNumberBelowTheEnd) {
  struct Case {
    int min, max, want;
  } cases[] = {
      {30000, 30010, 5},    {30000, 30008, 4}, {30000, 30007, 4},
      {30000, 30001, 1},    {30000, 30000, 1}, {30000, 29000, 1},
      {48000, 55999, 4000}, {65530, 0, 3},     {65534, 65535, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FreePortGetter(c.min, c.max, 2).Candidates(), c.want) << c.min << ".." << c.max;
  }
  for (int span = 1; span < 40; ++span) {
    EXPECT_EQ(FreePortGetter(30000, 30000 + span, 2).Candidates() / kPortsPerOutput, (span + 1) / 8)
        << span;
  }
}

}  // namespace
}  // namespace vf::portgetter
