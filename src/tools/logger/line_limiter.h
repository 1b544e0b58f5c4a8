#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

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

}  // namespace vf::logger
