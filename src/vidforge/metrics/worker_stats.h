#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vidforge/metrics/output_metrics.h"

namespace gstreamer {
class Pipeworker;
}  // namespace gstreamer

namespace vf::metrics {

// Reads the workers' Stats over their control service on 127.0.0.1: all
// ports of one Read at once, on one completion queue of the calling thread,
// under one deadline shared by every call, so a worker that does not answer
// (stopped, overloaded) holds the reading no longer than the deadline. Every
// call carries the worker's secret. Keeps one client per port between
// readings (a new one when the port's secret changed); a port left out of a
// reading loses its client. Safe from any thread; readings may overlap.
class WorkerStatsReader final : public SentReader {
 public:
  static constexpr std::chrono::milliseconds kDefaultDeadline{250};

  explicit WorkerStatsReader(std::chrono::milliseconds deadline = kDefaultDeadline);
  ~WorkerStatsReader() override;

  std::vector<std::optional<SentCounts>> Read(const std::vector<WorkerEndpoint>& workers) override;

 private:
  class Stub;
  // The clients of `workers` (null for a port of 0), made or reused; the
  // others are dropped.
  std::vector<std::shared_ptr<Stub>> clientsFor(const std::vector<WorkerEndpoint>& workers);

  const std::chrono::milliseconds deadline_;
  std::mutex mu_;
  std::unordered_map<int32_t, std::shared_ptr<Stub>> clients_;  // guarded by mu_
};

}  // namespace vf::metrics
