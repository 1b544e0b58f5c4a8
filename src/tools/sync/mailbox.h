#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>

namespace vf::sync {

// A channel between tasks, usable in two ways at once:
//  - Offer: an unbuffered hand-off with a bounded wait. It succeeds only when
//    a taker received the value; an offer that nobody took in time is
//    withdrawn, so a late taker never sees it. TryOffer is the same hand-off
//    without any wait: it succeeds only when a taker is waiting right now.
//  - Post: a send without waiting, straight to a waiting taker or else into
//    at most `capacity` buffered slots; false when full.
// Takers get buffered values first (in order), then pending offers (in order).
// Any number of producers and consumers may use one Mailbox concurrently.
//
// Every waiting party sleeps on a condition of its own, so a hand-off wakes
// exactly the two parties it concerns, however many others wait.
template <typename T>
class Mailbox {
 public:
  explicit Mailbox(std::size_t capacity = 0) : capacity_(capacity) {}
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Hands `value` to a taker, waiting at most `wait`; false when no taker
  // took it in time or `stop` was requested first.
  template <typename Rep, typename Period>
  bool Offer(T value, std::chrono::duration<Rep, Period> wait, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    // A stopped offer reaches nobody, not even a taker that waits.
    if (stop.stop_requested()) return false;
    if (handToWaiter(value)) return true;
    if (wait <= wait.zero()) return false;
    auto it = offers_.emplace(offers_.end(), std::move(value));
    it->cv.wait_for(lock, stop, wait, [&] { return it->taken; });
    bool taken = it->taken;
    offers_.erase(it);
    return taken;
  }

  // Hands `value` to a taker that is waiting now; false (and `value` dropped)
  // when none is.
  bool TryOffer(T value) {
    std::lock_guard lock(mu_);
    return handToWaiter(value);
  }

  // Queues `value` without waiting; false when the buffer is full.
  bool Post(T value) {
    std::lock_guard lock(mu_);
    if (handToWaiter(value)) return true;
    if (buffered_.size() >= capacity_) return false;
    buffered_.push_back(std::move(value));
    return true;
  }

  // Takes the next value, waiting at most `wait`; nothing on timeout or stop.
  template <typename Rep, typename Period>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Period> wait, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (auto v = takeLocked()) return v;
    Waiter w;
    auto pos = waiters_.insert(waiters_.end(), &w);
    w.cv.wait_for(lock, stop, wait, [&] { return w.slot.has_value(); });
    return leave(w, pos);
  }

  // Takes the next value, waiting until one comes or `stop` is requested.
  std::optional<T> Take(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (auto v = takeLocked()) return v;
    Waiter w;
    auto pos = waiters_.insert(waiters_.end(), &w);
    w.cv.wait(lock, stop, [&] { return w.slot.has_value(); });
    return leave(w, pos);
  }

  // Takes a value only if one is ready now.
  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }

 private:
  struct Pending {
    explicit Pending(T v) : value(std::move(v)) {}
    T value;
    bool taken = false;
    std::condition_variable_any cv;
  };
  // A taker asleep with nothing to take. A producer that finds one fills its
  // slot and unlists it, so the value is the taker's even if its wait ends
  // for another reason at the same moment.
  struct Waiter {
    std::optional<T> slot;
    std::condition_variable_any cv;
  };
  using WaiterList = std::list<Waiter*>;

  // Requires mu_. While a taker waits nothing is buffered or on offer, so a
  // new value goes straight to the longest-waiting taker.
  bool handToWaiter(T& value) {
    if (waiters_.empty()) return false;
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->slot.emplace(std::move(value));
    w->cv.notify_one();
    return true;
  }

  // Requires mu_; `pos` is where `w` was listed.
  std::optional<T> leave(Waiter& w, typename WaiterList::iterator pos) {
    if (!w.slot) waiters_.erase(pos);  // still listed: nobody filled it
    return std::move(w.slot);
  }

  // Requires mu_.
  std::optional<T> takeLocked() {
    if (!buffered_.empty()) {
      T v = std::move(buffered_.front());
      buffered_.pop_front();
      return v;
    }
    // Taken offers stay listed until their offerer wakes and erases them.
    for (auto& p : offers_) {
      if (!p.taken) {
        p.taken = true;
        p.cv.notify_one();
        return std::move(p.value);
      }
    }
    return std::nullopt;
  }

  const std::size_t capacity_;
  std::mutex mu_;
  std::deque<T> buffered_;     // guarded by mu_
  std::list<Pending> offers_;  // guarded by mu_
  WaiterList waiters_;         // guarded by mu_
};

// An unbuffered channel: only Offer, TryOffer and the takes are meaningful.
template <typename T>
class Rendezvous : public Mailbox<T> {
 public:
  Rendezvous() : Mailbox<T>(0) {}
};

// The value carried by channels that only signal.
struct Token {};

}  // namespace vf::sync
