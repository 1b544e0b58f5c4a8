#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "tools/logger/logger.h"
#include "vidforge/capacity/idle.h"
#include "vidforge/capacity/ledger.h"

namespace vf::capacity {

// Whether the instance should tell Consul it is busy ("/ping" 429): the
// committed cost has passed the ledger's warning share, or the machine's CPU
// idle is below the floor. Each change of that state is logged once, by the
// check that sees it first (a warning when it turns busy, with the reason;
// an info line when it takes work again). Any thread; the ledger and the
// sampler outlive the gate.
class LoadGate {
 public:
  // A null ledger or sampler, or a floor of 0, leaves that test out.
  LoadGate(logger::Logger logger, std::shared_ptr<const Ledger> ledger,
           std::shared_ptr<const IdleSampler> sampler, double idleFloorPercent);

  // Empty while the instance takes work; else why it does not.
  std::string Busy();

 private:
  std::string reason() const;

  const logger::Logger logger_;
  const std::shared_ptr<const Ledger> ledger_;
  const std::shared_ptr<const IdleSampler> sampler_;
  const double idleFloorPercent_;
  std::atomic<bool> busy_{false};
};

// The ledger's observer that shows its figures as the gauges
// "vidforge_cpu_cost_committed_cores" and "vidforge_cpu_cost_capacity_cores"
// in the process registry behind "/metrics"; the families are registered on
// the first call, so an instance without a capacity shows neither.
void ExportCostGauges(double committed, double capacity);

}  // namespace vf::capacity
