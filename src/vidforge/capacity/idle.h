#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vf::capacity {

// The machine's CPU times summed over all CPUs, in clock ticks, from the
// "cpu " line of /proc/stat: idle counts idle and iowait; total counts every
// column (guest time is already inside user and nice, so it is left out).
struct CpuTimes {
  uint64_t idle = 0;
  uint64_t total = 0;
};

// The first "cpu " line of a /proc/stat text; nothing when it is missing or
// has fewer than four numbers.
std::optional<CpuTimes> ParseProcStat(std::string_view text);

// Percent of CPU time idle between two readings; nothing when no time passed
// or the counters went backwards.
std::optional<double> IdlePercentBetween(const CpuTimes& before, const CpuTimes& after);

// The text of /proc/stat, or nothing when it cannot be read.
std::optional<std::string> ReadProcStat();

// Samples the machine's CPU idle share over windows of about a period each.
// Sample takes one reading and, from the second on, sets Idle() to the share
// since the previous one; Start runs Sample every period on a thread of the
// sampler's own, which the destructor stops and joins. Idle() and Sample may
// be called from any thread. The reader is injected so that tests feed it
// text.
class IdleSampler {
 public:
  using Reader = std::function<std::optional<std::string>()>;
  explicit IdleSampler(Reader read = ReadProcStat);
  ~IdleSampler();
  IdleSampler(const IdleSampler&) = delete;
  IdleSampler& operator=(const IdleSampler&) = delete;

  void Sample();
  // Idle percent of the last window; nothing before two readings, or when
  // the last reading failed.
  std::optional<double> Idle() const;
  // Samples now and then every `period` until the sampler ends; once.
  void Start(std::chrono::milliseconds period);

 private:
  Reader read_;
  mutable std::mutex mu_;
  std::optional<CpuTimes> last_;  // guarded by mu_
  std::optional<double> idle_;    // guarded by mu_
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace vf::capacity
