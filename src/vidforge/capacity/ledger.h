#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace vf::capacity {

class Ledger;

// One output's share of the committed cost, handed back to its ledger by
// Release or by the destructor, whichever comes first. Move-only; an empty
// reservation (default-made) releases nothing.
class Reservation {
 public:
  Reservation() = default;
  ~Reservation() { Release(); }
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&& other) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  double Cores() const { return cores_; }
  void Release();

 private:
  friend class Ledger;
  Reservation(Ledger* ledger, double cores) : ledger_(ledger), cores_(cores) {}
  Ledger* ledger_ = nullptr;
  double cores_ = 0;
};

// The instance's capacity in CPU cores and the cost committed to running
// outputs. Reserve checks and books a new output's cost in one step under
// the ledger's lock, so concurrent adds never book past the capacity. Any
// thread; the ledger outlives every reservation made from it (the output
// table and the service own it for the life of the process).
class Ledger {
 public:
  // `capacity` > 0 cores; `warningShare` in (0, 1]: the share of the
  // capacity above which the instance says it is busy. `onChange` hears the
  // committed cost and the capacity after every change (the gauges), under
  // the ledger's lock, so it must not call back into the ledger.
  Ledger(double capacity, double warningShare,
         std::function<void(double committed, double capacity)> onChange = nullptr);
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Books `cores` when they fit: committed + cores <= capacity, within 1e-9
  // cores so that decimal costs that fill the capacity exactly fit.
  // Otherwise CapacityError and nothing booked.
  absl::StatusOr<Reservation> Reserve(double cores);

  double Committed() const;
  double Capacity() const { return capacity_; }
  double WarningShare() const { return warningShare_; }
  // The committed cost has passed the warning share of the capacity.
  bool AboveWarning() const;

 private:
  friend class Reservation;
  void release(double cores);

  const double capacity_;
  const double warningShare_;
  const std::function<void(double, double)> onChange_;
  mutable std::mutex mu_;
  double committed_ = 0;  // guarded by mu_
};

// The refusal of an output that does not fit (RESOURCE_EXHAUSTED to the
// caller): "capacity exceeded: the output costs 0.42 cores, 7.30 of 7.50
// cores are committed".
absl::Status CapacityError(double cost, double committed, double capacity);
bool IsCapacityError(const absl::Status& status);

}  // namespace vf::capacity
