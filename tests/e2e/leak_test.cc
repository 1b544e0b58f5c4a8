// Long uptime leaves nothing behind: after hundreds of outputs added and
// removed at once, and a worker killed again and again under a live output,
// the service holds as many descriptors, threads and children as before,
// no zombie, and about as much memory.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "e2e/api_test_fixture.h"
#include "e2e/service.h"

namespace vf::e2e {
namespace {

// Figures of one process read from /proc.
struct Figures {
  int fds = 0;
  int threads = 0;
  int children = 0;
  int zombies = 0;  // children that ended and were not reaped
  long rssKiB = 0;

  bool SameHandles(const Figures& o) const {
    return fds == o.fds && threads == o.threads && children == o.children && zombies == o.zombies;
  }
};

std::ostream& operator<<(std::ostream& os, const Figures& f) {
  return os << "fds=" << f.fds << " threads=" << f.threads << " children=" << f.children
            << " zombies=" << f.zombies << " rss=" << f.rssKiB << " KiB";
}

int countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

Figures figuresOf(pid_t pid) {
  Figures f;
  const std::string base = "/proc/" + std::to_string(pid);
  f.fds = countEntries(base + "/fd");
  f.threads = countEntries(base + "/task");
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::stol(line.substr(6));
  // Children: every process whose parent is `pid`, by the state field.
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return f;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string s;
    if (!std::getline(stat, s)) continue;
    const auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != pid) continue;
    ++f.children;
    if (state == 'Z') ++f.zombies;
  }
  ::closedir(d);
  return f;
}

class LeakTest : public ServiceApiTest {
 public:
  // Adds and at once removes `n` outputs. An add that finds every port
  // still held by outputs being reaped is tried again a little later.
  void Churn(int n, const std::string& prefix) {
    for (int i = 0; i < n; ++i) {
      const std::string id = prefix + std::to_string(i);
      grpc::Status st;
      const auto until = Clock::now() + 10s;
      while (!(st = Add(AddRequest(id, "ev-" + id, target_))).ok() &&
             st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED && Clock::now() < until) {
        ++portWaits_;
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(st.ok()) << id << ": " << st.error_message() << "\n" << Output();
      ASSERT_TRUE(Remove(id).ok()) << id;
    }
  }

  // The worker of the only output, other than `old`; 0 when none comes.
  pid_t WaitNewWorker(pid_t old, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      for (pid_t p : service_->Workers())
        if (p != old && !isZombie(p)) return p;
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }

  // Reads the service's figures until its handles have not changed for
  // `quiet` (idle pool threads end after 5 s without a task), for at most
  // `timeout`; the last reading.
  Figures Quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    Figures last = figuresOf(service_->Pid());
    auto since = Clock::now();
    for (;;) {
      std::this_thread::sleep_for(100ms);
      Figures now = figuresOf(service_->Pid());
      if (!now.SameHandles(last)) since = Clock::now();
      last = now;
      if (Clock::now() - since >= quiet || Clock::now() >= until) return now;
    }
  }

  // Waits until the service's descriptors, threads, children and zombies
  // are back at `base`; the last figures read.
  Figures Settle(const Figures& base, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    Figures now = figuresOf(service_->Pid());
    while (!now.SameHandles(base) && Clock::now() < until) {
      std::this_thread::sleep_for(100ms);
      now = figuresOf(service_->Pid());
    }
    return now;
  }

  int portWaits_ = 0;

 private:
  static bool isZombie(pid_t p) {
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string s;
    if (!std::getline(stat, s)) return true;
    const auto close = s.rfind(')');
    return close == std::string::npos || s.find('Z', close) == close + 2;
  }
};

TEST_F(LeakTest, AddRemoveCyclesAndWorkerKillsLeaveNothingBehind) {
  constexpr int kWarmUp = 100;
  constexpr int kCycles = 500;
  constexpr int kKills = 20;
  constexpr long kRssSlackKiB = 5 * 1024;
  ASSERT_NO_FATAL_FAILURE(StartService());

  // Cycles first, so that gRPC's and the allocator's pools, the logger and
  // the task pools have reached their working size. Twenty were too few: the
  // allocator's per-thread arenas kept growing for a few hundred cycles more
  // (+4.6 MiB over 500 cycles, but +3.4 MiB over 1,500), a plateau rather
  // than a leak; after 100 the growth is under 2 MiB.
  ASSERT_NO_FATAL_FAILURE(Churn(kWarmUp, "warm-"));
  ASSERT_TRUE(WaitWorkers(0, 10s)) << Output();
  const Figures base = Quiet(6s, 20s);
  std::printf("after %d warm-up cycles, quiet: %s\n", kWarmUp,
              (std::ostringstream() << base).str().c_str());

  const auto churnStart = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Churn(kCycles, "out-"));
  std::printf(
      "%d add/remove cycles took %lld ms (%d waits for ports)\n", kCycles,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - churnStart).count()),
      portWaits_);
  ASSERT_TRUE(WaitWorkers(0, 10s)) << Output();
  // Each cycle did start a worker and end its output. An output's removal
  // is logged after its worker is reaped, so the last lines may trail the
  // workers' count by a moment.
  size_t starts = 0, removed = 0;
  for (const auto until = Clock::now() + 10s;; std::this_thread::sleep_for(50ms)) {
    starts = removed = 0;
    for (const auto& e : service_->Entries()) {
      const std::string m = e.value("msg", "");
      if (m.rfind("start process with command ", 0) == 0) ++starts;
      if (m.rfind("transcoder out-", 0) == 0 && m.find(" removed, eventID = ev-out-") != m.npos)
        ++removed;
    }
    if (removed >= static_cast<size_t>(kCycles) || Clock::now() >= until) break;
  }
  EXPECT_EQ(starts, static_cast<size_t>(kWarmUp + kCycles));
  EXPECT_EQ(removed, static_cast<size_t>(kCycles));
  const Figures afterChurn = Settle(base, 15s);
  std::printf("after the cycles: %s\n", (std::ostringstream() << afterChurn).str().c_str());
  EXPECT_TRUE(afterChurn.SameHandles(base)) << "before: " << base << "\nafter: " << afterChurn;

  // One live output whose worker is killed over and over: the service
  // replaces it each time.
  AddLive("live", "ev-live");
  pid_t worker = WaitNewWorker(0, 10s);
  ASSERT_NE(worker, 0) << Output();
  const auto killStart = Clock::now();
  for (int i = 0; i < kKills; ++i) {
    ASSERT_EQ(::kill(worker, SIGKILL), 0) << "kill " << i;
    const pid_t next = WaitNewWorker(worker, 10s);
    ASSERT_NE(next, 0) << "no new worker after kill " << i << "\n" << Output();
    worker = next;
  }
  std::printf(
      "%d kills and restarts took %lld ms\n", kKills,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killStart).count()));
  // It lived on through every kill, each seen as its worker's end.
  EXPECT_TRUE(service_->EntriesWithMsg("transcoder live removed, eventID = ev-live").empty());
  size_t restarts = 0;
  for (const auto& e : service_->Entries()) {
    const std::string m = e.value("msg", "");
    if (m.rfind("gstreamer down!! exit code=", 0) == 0 && m.find(", will restart") != m.npos &&
        e.value("logger", "") == "[eventID=ev-live, trID=live]")
      ++restarts;
  }
  EXPECT_EQ(restarts, static_cast<size_t>(kKills)) << Output();
  pinger_->Remove("live");
  ASSERT_TRUE(Remove("live").ok());
  ASSERT_TRUE(service_->WaitMsg("transcoder live removed, eventID = ev-live", 10s)) << Output();
  ASSERT_TRUE(WaitWorkers(0, 10s)) << Output();

  const Figures end = Settle(base, 15s);
  std::printf("after %d worker kills: %s (RSS %+ld KiB since the warm-up)\n", kKills,
              (std::ostringstream() << end).str().c_str(), end.rssKiB - base.rssKiB);
  EXPECT_TRUE(end.SameHandles(base)) << "before: " << base << "\nafter: " << end;
  EXPECT_LE(end.rssKiB - base.rssKiB, kRssSlackKiB) << "before: " << base << "\nafter: " << end;
}

}  // namespace
}  // namespace vf::e2e
