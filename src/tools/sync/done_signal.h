#pragma once

#include <chrono>
#include <condition_variable>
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
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    auto token = Token();
    return cv.wait_for(lock, token, wait, [&] { return token.stop_requested(); });
  }

  // Blocks until the signal closes.
  void Wait() const {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    auto token = Token();
    cv.wait(lock, token, [&] { return token.stop_requested(); });
  }

 private:
  std::stop_source source_;
};

}  // namespace vf::sync
