#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "tools/logger/logger.h"

namespace vf::testsupport {

// A log sink that keeps every line it is given, for tests that look for
// log texts. Safe to write from many threads.
class CaptureSink : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line);
  }
  bool Contains(const std::string& part) {
    std::lock_guard lock(mu_);
    return text_.find(part) != std::string::npos;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Polls `pred` every 20 ms until it holds or `timeout` passes; its last value.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace vf::testsupport
