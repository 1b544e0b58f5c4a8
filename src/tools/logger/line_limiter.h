#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vf::logger {

// Lets at most one line of one kind through per interval and counts what it
// holds back, so that the next line let through can say how many it stands
// for. A line may stand for several occurrences (a weight): a line about 17
// missed packets has weight 17.
//
// Any number of threads may call Admit at once; the state is two atomics.
// The clock is injected, so tests step time by hand.
class LineLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit LineLimiter(std::chrono::nanoseconds interval = std::chrono::seconds(1),
                       Clock clock = &std::chrono::steady_clock::now)
      : interval_(interval.count()), clock_(std::move(clock)) {}
  LineLimiter(const LineLimiter&) = delete;
  LineLimiter& operator=(const LineLimiter&) = delete;

  // An occurrence of `weight` now. When its line may be written: the total
  // weight held back since the previous line let through (0 if none). When
  // the line is to be left out: nothing, and the weight is counted.
  std::optional<uint64_t> Admit(uint64_t weight = 1);

 private:
  const int64_t interval_;  // ns
  const Clock clock_;
  // Earliest time of the next line, in ns of the clock's epoch.
  std::atomic<int64_t> next_{INT64_MIN};
  std::atomic<uint64_t> held_{0};
};

// One LineLimiter per kind of line, for lines whose kinds are not known in
// advance (what a worker process writes): a kind gets its limiter when it is
// first seen. The first `maxKinds` kinds get one each; all later kinds share
// one more, so that endless new kinds stay bounded in memory and in lines.
//
// Any number of threads may call Admit at once.
class KindLimiter {
 public:
  explicit KindLimiter(std::chrono::nanoseconds interval = std::chrono::seconds(1),
                       LineLimiter::Clock clock = &std::chrono::steady_clock::now,
                       size_t maxKinds = 64)
      : interval_(interval), clock_(clock), maxKinds_(maxKinds), others_(interval, clock) {}
  KindLimiter(const KindLimiter&) = delete;
  KindLimiter& operator=(const KindLimiter&) = delete;

  // As LineLimiter::Admit, for a line of `kind`.
  std::optional<uint64_t> Admit(std::string_view kind, uint64_t weight = 1);

 private:
  const std::chrono::nanoseconds interval_;
  const LineLimiter::Clock clock_;
  const size_t maxKinds_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<LineLimiter>, std::less<>> kinds_;  // guarded by mu_
  LineLimiter others_;
};

}  // namespace vf::logger
