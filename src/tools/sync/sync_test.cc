#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "tools/sync/done_signal.h"
#include "tools/sync/mailbox.h"
#include "tools/sync/task_group.h"

namespace vf::sync {
namespace {

using namespace std::chrono_literals;

TEST(DoneSignal, OnlyFirstCloseWinsAndWaitersWake) {
  DoneSignal done;
  std::atomic<int> winners{0};
  std::thread waiter([&] { EXPECT_TRUE(done.WaitFor(10s)); });
  std::vector<std::thread> closers;
  for (int i = 0; i < 8; ++i) closers.emplace_back([&] { winners += done.Close() ? 1 : 0; });
  for (auto& t : closers) t.join();
  waiter.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(done.IsClosed());
}

// A close that lands while the waits start must read as closed, never as a
// time-out: each round closes while sixteen waiters are entering WaitFor.
TEST(DoneSignal, EveryWaitSeesACloseThatRacesItsStart) {
  constexpr int kRounds = 64, kWaiters = 16;
  int missed = 0;
  for (int r = 0; r < kRounds; ++r) {
    DoneSignal done;
    std::atomic<int> entering{0}, timedOut{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&] {
        ++entering;
        if (!done.WaitFor(10s)) ++timedOut;
      });
    }
    while (entering.load() < kWaiters) std::this_thread::yield();
    done.Close();
    for (auto& t : waiters) t.join();
    missed += timedOut.load();
  }
  EXPECT_EQ(missed, 0);
}

TEST(DoneSignal, WaitForTimesOutWhileOpen) {
  DoneSignal done;
  EXPECT_FALSE(done.WaitFor(10ms));
}

TEST(Rendezvous, OfferWithoutTakerIsWithdrawn) {
  Rendezvous<int> ch;
  EXPECT_FALSE(ch.Offer(1, 20ms));
  // The withdrawn value is never seen by a late taker.
  EXPECT_FALSE(ch.TryTake().has_value());
}

TEST(Rendezvous, OfferSucceedsOnlyWhenTaken) {
  Rendezvous<int> ch;
  std::thread taker([&] {
    auto v = ch.TakeFor(5s);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 7);
  });
  EXPECT_TRUE(ch.Offer(7, 5s));
  taker.join();
}

TEST(Rendezvous, StopEndsOfferAndTake) {
  Rendezvous<int> ch;
  std::stop_source stop;
  std::thread t([&] { stop.request_stop(); });
  EXPECT_FALSE(ch.Offer(1, 10s, stop.get_token()));
  t.join();
  EXPECT_FALSE(ch.Take(stop.get_token()).has_value());
}

TEST(Rendezvous, ConcurrentOffersAreTakenOneByOne) {
  Rendezvous<int> ch;
  std::atomic<int> ok{0};
  std::vector<std::thread> offerers;
  for (int i = 0; i < 4; ++i) offerers.emplace_back([&, i] { ok += ch.Offer(i, 5s) ? 1 : 0; });
  int sum = 0;
  for (int i = 0; i < 4; ++i) sum += ch.TakeFor(5s).value_or(100);
  for (auto& t : offerers) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(sum, 0 + 1 + 2 + 3);
}

TEST(Mailbox, PostBuffersUpToCapacityInOrder) {
  Mailbox<std::variant<int, std::string>> box(2);
  EXPECT_TRUE(box.Post(1));
  EXPECT_TRUE(box.Post(std::string("a")));
  EXPECT_FALSE(box.Post(3));
  EXPECT_EQ(std::get<int>(*box.TryTake()), 1);
  EXPECT_EQ(std::get<std::string>(*box.TryTake()), "a");
  EXPECT_FALSE(box.TryTake().has_value());
}

// Starts a taker and repeats `send(value)` until it succeeds (the taker may
// not be waiting yet), for at most 5 s; what the taker got, or nothing when
// no send succeeded.
template <typename Send>
std::optional<int> SendToAWaitingTaker(Rendezvous<int>& ch, Send send, int value) {
  std::optional<int> got;
  std::thread taker([&] { got = ch.TakeFor(5s); });
  bool sent = false;
  for (auto end = std::chrono::steady_clock::now() + 5s;
       !sent && std::chrono::steady_clock::now() < end;)
    sent = send(value);
  taker.join();
  return sent ? got : std::nullopt;
}

// The sends that never wait reach a taker that waits, and otherwise fail
// leaving nothing behind (a rendezvous buffers nothing, not even Post).
TEST(Rendezvous, SendsWithoutWaitReachOnlyAWaitingTaker) {
  struct Case {
    const char* name;
    std::function<bool(Rendezvous<int>&, int)> send;
  } cases[] = {
      {"TryOffer", [](Rendezvous<int>& ch, int v) { return ch.TryOffer(v); }},
      {"Offer 0 ms", [](Rendezvous<int>& ch, int v) { return ch.Offer(v, 0ms); }},
      {"Post", [](Rendezvous<int>& ch, int v) { return ch.Post(v); }},
  };
  for (const auto& c : cases) {
    Rendezvous<int> ch;
    EXPECT_FALSE(c.send(ch, 1)) << c.name;
    EXPECT_FALSE(ch.TryTake().has_value()) << c.name;
    EXPECT_EQ(SendToAWaitingTaker(
                  ch, [&](int v) { return c.send(ch, v); }, 9),
              9)
        << c.name;
  }
}

// A taker whose wait ends just as a value is handed to it still gets the
// value: every hand-off reported as taken was received exactly once.
TEST(Rendezvous, NoHandOffIsLostWhenTheTakersWaitEndsAtTheSameTime) {
  Rendezvous<int> ch;
  std::atomic<bool> stop{false};
  std::atomic<long> received{0};
  std::thread taker([&] {
    while (!stop.load())
      if (ch.TakeFor(std::chrono::microseconds(20))) ++received;
  });
  long handed = 0;
  for (int i = 0; i < 20000; ++i) {
    if (i % 2 == 0 ? ch.TryOffer(i) : ch.Offer(i, std::chrono::microseconds(20))) ++handed;
  }
  stop = true;
  taker.join();
  EXPECT_GT(handed, 0);
  EXPECT_EQ(received.load(), handed);
}

TEST(Rendezvous, AStoppedOfferFailsEvenWhenATakerWaits) {
  Rendezvous<int> ch;
  std::stop_source stopped;
  stopped.request_stop();
  // Until the plain hand-off passes, the taker may be waiting: the stopped
  // offer must fail all the same.
  auto got = SendToAWaitingTaker(
      ch,
      [&](int v) {
        EXPECT_FALSE(ch.Offer(1, 0ms, stopped.get_token()));
        return ch.TryOffer(v);
      },
      2);
  EXPECT_EQ(got, 2);
}

// Many offers wait at once; one taker drains them all, each exactly once.
TEST(Rendezvous, ManyWaitingOffersAreEachTakenOnce) {
  Rendezvous<int> ch;
  constexpr int kOffers = 64;
  std::atomic<int> ok{0};
  std::vector<std::thread> offerers;
  for (int i = 0; i < kOffers; ++i)
    offerers.emplace_back([&, i] { ok += ch.Offer(i, 10s) ? 1 : 0; });
  std::vector<int> seen(kOffers, 0);
  for (int i = 0; i < kOffers; ++i) {
    auto v = ch.TakeFor(10s);
    ASSERT_TRUE(v.has_value());
    ++seen[*v];
  }
  for (auto& t : offerers) t.join();
  EXPECT_EQ(ok.load(), kOffers);
  for (int i = 0; i < kOffers; ++i) EXPECT_EQ(seen[i], 1) << i;
  EXPECT_FALSE(ch.TryTake().has_value());
}

TEST(TaskGroup, JoinsRunningTasksAndReapsFinishedOnes) {
  std::atomic<int> ran{0};
  {
    TaskGroup g;
    for (int i = 0; i < 3; ++i) g.Spawn([&] { ++ran; });
    g.JoinAll();
    EXPECT_EQ(g.Size(), 0u);
    g.Spawn([&] {
      std::this_thread::sleep_for(20ms);
      ++ran;
    });
  }  // destructor joins the sleeping task
  EXPECT_EQ(ran.load(), 4);
}

// Polls `pred` until it holds or `limit` passes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Closes a signal when the test leaves its scope, however it leaves.
struct CloseOnExit {
  DoneSignal& signal;
  ~CloseOnExit() { signal.Close(); }
};

TEST(TaskPool, ReusesAnIdleThreadAndStartsANewOneWhenAllAreBusy) {
  // Declared before the pool, and released on every way out of the test, so
  // that a failed assertion never leaves a task waiting on a freed signal.
  DoneSignal release, blocked, secondRan;
  TaskPool pool(10s);
  CloseOnExit releaseOnExit{release};
  std::atomic<bool> ran{false};
  pool.Spawn([&] { ran = true; });
  ASSERT_TRUE(eventually([&] { return pool.Idle() == 1; }));
  ASSERT_TRUE(ran.load());
  pool.Spawn([&] {
    blocked.Close();
    release.Wait();
  });
  EXPECT_EQ(pool.Threads(), 1u);  // handed to the idle thread
  ASSERT_TRUE(blocked.WaitFor(5s));
  // The only thread is busy: the next task gets a thread of its own and
  // runs while the other still blocks.
  pool.Spawn([&] { secondRan.Close(); });
  EXPECT_TRUE(secondRan.WaitFor(5s));
  EXPECT_EQ(pool.Threads(), 2u);
  release.Close();
  pool.JoinAll();
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_EQ(pool.Idle(), 0u);
}

TEST(TaskPool, IdleThreadsEndAfterTheTimeoutAndThePoolStillServes) {
  TaskPool pool(20ms);
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) pool.Spawn([&] { ++ran; });
  EXPECT_TRUE(eventually([&] { return pool.Threads() == 0; }));
  EXPECT_EQ(pool.Idle(), 0u);
  pool.Spawn([&] { ++ran; });
  EXPECT_TRUE(eventually([&] { return ran.load() == 5; }));
}

TEST(TaskPool, KeepsAtMostMaxIdleThreadsAfterABurst) {
  DoneSignal release;
  TaskPool pool(10s, 2);
  CloseOnExit releaseOnExit{release};
  std::atomic<int> started{0};
  for (int i = 0; i < 5; ++i) {
    pool.Spawn([&] {
      ++started;
      release.Wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return started.load() == 5; }));
  EXPECT_EQ(pool.Threads(), 5u);
  release.Close();
  // Three end at once, long before the idle timeout; two stay for reuse.
  EXPECT_TRUE(eventually([&] { return pool.Threads() == 2u; }));
  EXPECT_EQ(pool.Idle(), 2u);
}

TEST(TaskPool, EveryTaskRunsOnceUnderConcurrentSpawnsAndTheDestructorJoins) {
  std::atomic<int> ran{0};
  {
    TaskPool pool(50ms);
    std::vector<std::thread> spawners;
    for (int s = 0; s < 4; ++s) {
      spawners.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
          pool.Spawn([&, i] {
            if (i % 100 == 0) std::this_thread::sleep_for(2ms);
            ++ran;
          });
          if (i % 50 == 0) std::this_thread::sleep_for(1ms);  // let some threads idle
        }
      });
    }
    for (auto& t : spawners) t.join();
    pool.Spawn([&] {
      std::this_thread::sleep_for(20ms);
      ++ran;
    });
  }  // waits for the sleeping task
  EXPECT_EQ(ran.load(), 2001);
}

}  // namespace
}  // namespace vf::sync
