#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace vf::router {

// Takes CPU profiles of the whole process in the pprof format, on request
// only. The sampling profiler is process-wide, so one profile runs at a time
// in the process: a Take while another runs (from this object or any other)
// fails at once with kProfileBusy. Take blocks its caller for the whole
// duration; Cancel (any thread) ends a running Take early and makes every
// later one fail, so the owner can stop without waiting out a profile.
//
// The samples go to a private temporary file (mode 0600, unlinked as soon as
// the profiler has it open), which is read back and closed when the profile
// ends.
class CpuProfiler {
 public:
  static constexpr std::chrono::seconds kMinDuration{1};
  static constexpr std::chrono::seconds kMaxDuration{60};
  static constexpr std::chrono::seconds kDefaultDuration{30};
  static constexpr std::chrono::milliseconds kClientCheck{100};

  CpuProfiler() = default;
  CpuProfiler(const CpuProfiler&) = delete;
  CpuProfiler& operator=(const CpuProfiler&) = delete;

  // The duration of a "seconds" query value: absent (nullopt) is
  // kDefaultDuration; otherwise whole seconds from kMinDuration to
  // kMaxDuration, anything else an InvalidArgument error with a text for
  // the client.
  static absl::StatusOr<std::chrono::seconds> ParseSeconds(std::optional<std::string_view> value);

  // Profiles the process for `duration` and returns the profile.
  // Unavailable (kProfileBusy) while another profile runs; Cancelled after
  // Cancel. `clientGone`, when given, is asked every kClientCheck: once it
  // answers true the profile ends at once (Aborted, kClientLeft), so that a
  // client that left does not keep the profiler from the next one.
  absl::StatusOr<std::string> Take(std::chrono::milliseconds duration,
                                   const std::function<bool()>& clientGone = {});
  void Cancel();

  // The profiler library starts a profile when the process loads if the
  // CPUPROFILE variable names a file, and toggles one on the signal that
  // CPUPROFILESIGNAL names. The service profiles only on request: this stops
  // such a profile (its file is written) and gives that signal back its
  // default action. Call it first thing in main, before any signal setup.
  static void StopLoadTimeProfile();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;  // guarded by mu_
};

inline constexpr char kProfileBusy[] = "a CPU profile is already being taken; try again later";
inline constexpr char kClientLeft[] = "the client left before the profile ended";

}  // namespace vf::router
