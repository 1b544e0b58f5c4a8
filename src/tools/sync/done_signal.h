#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace vf::sync {

// Closed by the first Stop of its owner and observed by every wait of the
// owner's tasks. Closing is idempotent; Close() reports whether this caller
// was the one that closed it, so a Stop can run its clean-up exactly once.
class DoneSignal {
 public:
  bool Close() noexcept { return source_.request_stop(); }
  bool IsClosed() const noexcept { return source_.stop_requested(); }
  std::stop_token Token() const noexcept { return source_.get_token(); }

  // Blocks until the signal closes or `wait` passes; true when closed.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> wait) const {
    Waiter w(Token());
    std::unique_lock lock(w.mu);
    return w.cv.wait_for(lock, wait, [&] { return w.closed; });
  }

  // Blocks until the signal closes.
  void Wait() const {
    Waiter w(Token());
    std::unique_lock lock(w.mu);
    w.cv.wait(lock, [&] { return w.closed; });
  }

 private:
  // One wait's own condition, set by a stop callback. The stop-token waits
  // of libstdc++ 12's condition_variable_any answer "not stopped" when the
  // stop lands between their first check and their sleep, so a close that
  // races a wait would read as a time-out; this waits on a plain flag.
  struct Waiter {
    explicit Waiter(std::stop_token token)
        : callback(std::move(token), [this] {
            std::lock_guard lock(mu);
            closed = true;
            cv.notify_all();
          }) {}
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;  // guarded by mu
    // Last member: registered once the rest exists, and unregistered (waiting
    // for a callback that runs now) before the rest goes.
    std::stop_callback<std::function<void()>> callback;
  };

  std::stop_source source_;
};

}  // namespace vf::sync
