/*
 * Books output costs against a fixed core capacity under one mutex, and hands each booking back
 * through a move-only Reservation that points at its ledger. A reservation returns its cores at
 * most once: a move clears the source's pointer, and Release clears its own pointer before calling
 * the ledger's private release. Refusals are resource-exhausted statuses carrying a payload, which
 * IsCapacityError checks together with the code.
 */
#include "vidforge/capacity/ledger.h"

#include <fmt/format.h>

#include <utility>

namespace vf::capacity {
namespace {

// Marks a status as a capacity refusal; its text stays the ledger's.
constexpr char kCapacityPayload[] = "type.vidforge/capacity";

// Rounding room of sums of decimal costs.
constexpr double kEpsilon = 1e-9;

}  // namespace

absl::Status CapacityError(double cost, double committed, double capacity) {
  absl::Status st = absl::ResourceExhaustedError(
      fmt::format("capacity exceeded: the output costs {:.2f} cores, {:.2f} of {:.2f} cores are "
                  "committed",
                  cost, committed, capacity));
  // The payload tells capacity refusals apart from other resource-exhausted statuses, even ones
  // with the same text.
  st.SetPayload(kCapacityPayload, absl::Cord("1"));
  return st;
}

bool IsCapacityError(const absl::Status& status) {
  return status.code() == absl::StatusCode::kResourceExhausted &&
         status.GetPayload(kCapacityPayload).has_value();
}

Reservation::Reservation(Reservation&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)), cores_(std::exchange(other.cores_, 0)) {}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    // The target gives its own cores back before it takes over the other's booking.
    Release();
    ledger_ = std::exchange(other.ledger_, nullptr);
    cores_ = std::exchange(other.cores_, 0);
  }
  return *this;
}

void Reservation::Release() {
  if (ledger_ == nullptr) return;
  std::exchange(ledger_, nullptr)->release(cores_);
}

Ledger::Ledger(double capacity, double warningShare,
               std::function<void(double committed, double capacity)> onChange)
    : capacity_(capacity), warningShare_(warningShare), onChange_(std::move(onChange)) {
  if (onChange_) onChange_(0, capacity_);
}

absl::StatusOr<Reservation> Ledger::Reserve(double cores) {
  std::lock_guard lock(mu_);
  // The epsilon lets 0.1 + 0.2 + 0.7 fill a capacity of 1.0 even though the double sum can land
  // just above it.
  if (committed_ + cores > capacity_ + kEpsilon) return CapacityError(cores, committed_, capacity_);
  committed_ += cores;
  if (onChange_) onChange_(committed_, capacity_);
  return Reservation(this, cores);
}

void Ledger::release(double cores) {
  std::lock_guard lock(mu_);
  committed_ -= cores;
  // What is left of adding and taking away the same decimals is rounding.
  if (committed_ < kEpsilon) committed_ = 0;
  if (onChange_) onChange_(committed_, capacity_);
}

double Ledger::Committed() const {
  std::lock_guard lock(mu_);
  return committed_;
}

// The comparison is strict: at capacity 1.0 and share 0.5, a committed 0.5 is not above the
// warning, and 0.6 is.
bool Ledger::AboveWarning() const { return Committed() > warningShare_ * capacity_ + kEpsilon; }

}  // namespace vf::capacity
