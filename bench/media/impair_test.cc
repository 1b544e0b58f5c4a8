// The impairing relay of the media benchmark's robustness rows: it must
// drop and delay as asked, the same way for the same seed, hold no more
// than its bound, and pass everything through untouched when not impaired.
#include "impair.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>

namespace vf::mediabench {
namespace {

using namespace std::chrono_literals;

struct Arrival {
  uint32_t id;
  Clock::time_point sentAt, readAt;
};

// Sends `n` numbered datagrams through a relay made by `make` (given the
// destination port) `gap` apart, and reads what arrives, on a thread of its
// own, until nothing has for `quiet` after the last was sent.
std::vector<Arrival> sendThrough(const std::function<std::unique_ptr<ImpairedRelay>(int)>& make,
                                 uint32_t n, std::chrono::microseconds gap, Ms quiet) {
  int rxPort = 0, txPort = 0;
  auto rx = LoopbackUdp(&rxPort, 1 << 22);
  auto tx = LoopbackUdp(&txPort);
  auto relay = make(rxPort);
  std::vector<Clock::time_point> sent(n);
  std::vector<std::pair<uint32_t, Clock::time_point>> read;
  std::atomic<bool> allSent{false};
  std::thread reader([&] {
    for (;;) {
      pollfd p{rx.Get(), POLLIN, 0};
      if (::poll(&p, 1, int(quiet.count())) <= 0) {
        if (allSent) return;
        continue;
      }
      uint8_t buf[64];
      if (::recv(rx.Get(), buf, sizeof buf, 0) < 4) continue;
      uint32_t id = 0;
      std::memcpy(&id, buf, sizeof id);
      read.emplace_back(id, Clock::now());
    }
  });
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t packet[32] = {};
    std::memcpy(packet, &i, sizeof i);
    sent[i] = Clock::now();
    SendTo(tx.Get(), relay->Port(), packet, sizeof packet);
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
  }
  allSent = true;
  reader.join();
  std::vector<Arrival> got;
  for (const auto& [id, at] : read)
    if (id < n) got.push_back({id, sent[id], at});
  return got;
}

std::set<uint32_t> ids(const std::vector<Arrival>& a) {
  std::set<uint32_t> s;
  for (const auto& x : a) s.insert(x.id);
  return s;
}

int64_t outOfOrder(const std::vector<Arrival>& a) {
  int64_t n = 0;
  uint32_t highest = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i > 0 && a[i].id < highest) ++n;
    highest = std::max(highest, a[i].id);
  }
  return n;
}

TEST(ImpairedRelay, DropsAndDelaysAsAsked) {
  struct Case {
    const char* name;
    double loss;
    Ms delay;
    uint32_t packets;
    double minLost, maxLost;  // share of the packets, in %
    bool reorders;
  };
  const Case cases[] = {
      {"pass-through", 0, 0ms, 500, 0, 0, false},
      {"2% loss", 2, 0ms, 5000, 1, 3.5, false},
      {"30 ms delay jitter", 0, 30ms, 500, 0, 0, true},
      {"both", 2, 30ms, 2000, 1, 3.5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImpairedRelay* seen = nullptr;
    auto got = sendThrough(
        [&](int dest) {
          auto r = std::make_unique<ImpairedRelay>(
              dest, ImpairedRelay::Impairment{c.loss, c.delay, 7, 1 << 16});
          seen = r.get();
          return r;
        },
        c.packets, c.delay.count() > 0 ? 200us : 0us, 300ms);
    ASSERT_NE(seen, nullptr);
    const double lostPct = 100.0 * double(c.packets - got.size()) / c.packets;
    EXPECT_GE(lostPct, c.minLost);
    EXPECT_LE(lostPct, c.maxLost);
    EXPECT_EQ(ids(got).size(), got.size()) << "a packet came twice";
    if (c.reorders)
      EXPECT_GT(outOfOrder(got), 0);
    else
      EXPECT_EQ(outOfOrder(got), 0);
    for (const auto& a : got) {
      // Late by at most the drawn delay, plus a generous margin for a loaded
      // machine.
      EXPECT_LT(a.readAt - a.sentAt, c.delay + 500ms) << "packet " << a.id;
    }
  }
}

TEST(ImpairedRelay, CountsWhatItDidAndStopsAtOnce) {
  int rxPort = 0, txPort = 0;
  auto rx = LoopbackUdp(&rxPort, 1 << 22);
  auto tx = LoopbackUdp(&txPort);
  const auto start = Clock::now();
  {
    // Ten packets held at most, each for up to 5 s: the rest overflow, and
    // the relay ends without waiting for the held ones.
    ImpairedRelay relay(rxPort, {0, 5000ms, 3, 10});
    uint8_t packet[16] = {};
    for (int i = 0; i < 50; ++i) SendTo(tx.Get(), relay.Port(), packet, sizeof packet);
    const auto until = Clock::now() + 2s;
    while (relay.Received() < 50 && Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(relay.Received(), 50);
    EXPECT_EQ(relay.Overflow(), 40);
    EXPECT_EQ(relay.Lost(), 0);
  }
  EXPECT_LT(Clock::now() - start, 4s);
}

TEST(ImpairedRelay, SameSeedSameFate) {
  auto run = [](uint64_t seed) {
    return ids(sendThrough(
        [&](int dest) {
          return std::make_unique<ImpairedRelay>(dest,
                                                 ImpairedRelay::Impairment{10, 0ms, seed, 1 << 16});
        },
        2000, 0us, 300ms));
  };
  const auto a = run(11), b = run(11), c = run(12);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST(ImpairedRelay, SetChangesTheImpairmentLive) {
  int rxPort = 0, txPort = 0;
  auto rx = LoopbackUdp(&rxPort, 1 << 22);
  auto tx = LoopbackUdp(&txPort);
  ImpairedRelay relay(rxPort, {100, 0ms, 5, 1 << 16});
  uint8_t packet[16] = {};
  auto sendAndWait = [&](int n, int64_t total) {
    for (int i = 0; i < n; ++i) SendTo(tx.Get(), relay.Port(), packet, sizeof packet);
    const auto until = Clock::now() + 2s;
    while (relay.Received() < total && Clock::now() < until) std::this_thread::sleep_for(5ms);
  };
  sendAndWait(100, 100);
  EXPECT_EQ(relay.Lost(), 100);
  relay.Set(0, 0ms);
  sendAndWait(100, 200);
  const auto until = Clock::now() + 2s;
  while (relay.Forwarded() < 100 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(relay.Lost(), 100);
  EXPECT_EQ(relay.Forwarded(), 100);
}

}  // namespace
}  // namespace vf::mediabench
