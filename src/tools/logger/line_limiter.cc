#include "tools/logger/line_limiter.h"

namespace vf::logger {

std::optional<uint64_t> LineLimiter::Admit(uint64_t weight) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch()).count();
  int64_t next = next_.load(std::memory_order_relaxed);
  // Of several threads that find the interval over, one wins the exchange
  // and writes the line; the others are counted.
  if (now >= next && next_.compare_exchange_strong(next, now + interval_)) {
    return held_.exchange(0, std::memory_order_relaxed);
  }
  held_.fetch_add(weight, std::memory_order_relaxed);
  return std::nullopt;
}

std::optional<uint64_t> KindLimiter::Admit(std::string_view kind, uint64_t weight) {
  LineLimiter* limiter = &others_;
  {
    std::lock_guard lock(mu_);
    auto it = kinds_.find(kind);
    if (it != kinds_.end()) {
      limiter = it->second.get();
    } else if (kinds_.size() < maxKinds_) {
      limiter = kinds_.emplace(std::string(kind), std::make_unique<LineLimiter>(interval_, clock_))
                    .first->second.get();
    }
  }
  // Limiters are never removed: the pointer outlives the lock.
  return limiter->Admit(weight);
}

}  // namespace vf::logger
