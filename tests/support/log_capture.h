#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/logger/logger.h"

namespace vf::testsupport {

// A log sink that keeps every line it is given (each with its newline), for
// tests that look for log texts. Safe to write from many threads.
class CaptureSink : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Every line written so far, in order, as one text.
  std::string Text() {
    std::string text;
    for (const auto& l : Lines()) text += l;
    return text;
  }
  bool Contains(std::string_view part) { return Text().find(part) != std::string::npos; }
  // How many lines contain `part`.
  size_t Count(std::string_view part) {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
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
