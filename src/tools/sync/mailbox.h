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
//    withdrawn, so a late taker never sees it.
//  - Post: a buffered send into at most `capacity` slots; false when full.
// Takers get buffered values first (in order), then pending offers (in order).
// Any number of producers and consumers may use one Mailbox concurrently.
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
    auto it = offers_.insert(offers_.end(), Pending{std::move(value), false});
    cv_.notify_all();
    cv_.wait_for(lock, stop, wait, [&] { return it->taken; });
    bool taken = it->taken;
    offers_.erase(it);
    return taken;
  }

  // Queues `value` without waiting; false when the buffer is full.
  bool Post(T value) {
    std::lock_guard lock(mu_);
    if (buffered_.size() >= capacity_) return false;
    buffered_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Takes the next value, waiting at most `wait`; nothing on timeout or stop.
  template <typename Rep, typename Period>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Period> wait, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, wait, [&] { return available(); });
    return takeLocked();
  }

  // Takes the next value, waiting until one comes or `stop` is requested.
  std::optional<T> Take(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return available(); });
    return takeLocked();
  }

  // Takes a value only if one is ready now.
  std::optional<T> TryTake() {
    std::unique_lock lock(mu_);
    return takeLocked();
  }

 private:
  struct Pending {
    T value;
    bool taken;
  };

  bool available() const {
    if (!buffered_.empty()) return true;
    for (const auto& p : offers_)
      if (!p.taken) return true;
    return false;
  }

  std::optional<T> takeLocked() {
    if (!buffered_.empty()) {
      T v = std::move(buffered_.front());
      buffered_.pop_front();
      return v;
    }
    for (auto& p : offers_) {
      if (!p.taken) {
        p.taken = true;
        cv_.notify_all();
        return std::move(p.value);
      }
    }
    return std::nullopt;
  }

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> buffered_;   // guarded by mu_
  std::list<Pending> offers_;  // guarded by mu_
};

// An unbuffered channel: only Offer and Take are meaningful.
template <typename T>
class Rendezvous : public Mailbox<T> {
 public:
  Rendezvous() : Mailbox<T>(0) {}
};

// The value carried by channels that only signal.
struct Token {};

}  // namespace vf::sync
