/*
 * Decides whether the instance reports itself busy and logs each change of that answer once.
 * reason checks the ledger's warning share first, then the sampler's idle share against the floor,
 * and returns an empty string when neither applies. Busy exchanges the result into busy_, so only
 * a flip from the previous call is logged. ExportCostGauges is a ledger observer that registers
 * two gauges on the default registry on its first call and sets them on every call.
 */
#include "vidforge/capacity/load_gate.h"

#include <fmt/format.h>
#include <prometheus/gauge.h>

#include <mutex>

#include "vidforge/metrics/metrics.h"

namespace vf::capacity {

LoadGate::LoadGate(logger::Logger logger, std::shared_ptr<const Ledger> ledger,
                   std::shared_ptr<const IdleSampler> sampler, double idleFloorPercent)
    : logger_(std::move(logger)),
      ledger_(std::move(ledger)),
      sampler_(std::move(sampler)),
      idleFloorPercent_(idleFloorPercent) {}

std::string LoadGate::reason() const {
  // The ledger check comes first, so when both conditions hold only the capacity message is
  // returned.
  if (ledger_ && ledger_->AboveWarning()) {
    return fmt::format(
        "vidforge is near its capacity: {:.2f} of {:.2f} cores are committed, the warning share "
        "is {:.2f}",
        ledger_->Committed(), ledger_->Capacity(), ledger_->WarningShare());
  }
  // A floor of 0 or below turns the idle check off. So does an empty reading (no window yet, or a
  // failed last read), which never makes the gate busy.
  if (sampler_ && idleFloorPercent_ > 0) {
    // The comparison is strict: an idle share exactly at the floor is not busy.
    if (auto idle = sampler_->Idle(); idle && *idle < idleFloorPercent_) {
      return fmt::format(
          "vidforge is short of CPU: the machine is {:.1f}% idle, the floor is {:.1f}%", *idle,
          idleFloorPercent_);
    }
  }
  return "";
}

std::string LoadGate::Busy() {
  std::string why = reason();
  const bool busy = !why.empty();
  // exchange returns the previous state, so repeated calls in the same state log nothing.
  if (busy_.exchange(busy) != busy) {
    if (busy)
      logger_.Warn("vidforge busy, /ping answers 429: {}", why);
    else
      logger_.Info("vidforge takes work again, /ping answers 204");
  }
  return why;
}

void ExportCostGauges(double committed, double capacity) {
  static prometheus::Gauge* committedGauge = nullptr;
  static prometheus::Gauge* capacityGauge = nullptr;
  static std::once_flag once;
  // call_once keeps registration to one attempt per process, however many ledgers use this
  // observer. A gauge whose registration threw stays null and is skipped below.
  std::call_once(once, [] {
    try {
      committedGauge = &prometheus::BuildGauge()
                            .Name("vidforge_cpu_cost_committed_cores")
                            .Help("CPU cost in cores committed to the running outputs")
                            .Register(metrics::DefaultRegistry())
                            .Add({});
      capacityGauge = &prometheus::BuildGauge()
                           .Name("vidforge_cpu_cost_capacity_cores")
                           .Help("capacity of the instance in CPU cores (MAX_CPU_COST)")
                           .Register(metrics::DefaultRegistry())
                           .Add({});
    } catch (const std::exception&) {
      // Registered already by another ledger of this process: that one's
      // figures stay.
    }
  });
  if (committedGauge != nullptr) committedGauge->Set(committed);
  if (capacityGauge != nullptr) capacityGauge->Set(capacity);
}

}  // namespace vf::capacity
