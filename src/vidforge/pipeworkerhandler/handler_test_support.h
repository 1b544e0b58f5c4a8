#pragma once

// Test helpers shared by the handler's tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tools/logger/logger.h"
#include "tools/sync/mailbox.h"
#include "vidforge/pipeworkerhandler/pipeworker_handler.h"

namespace vf::pipeworkerhandler::testsupport {

using namespace std::chrono_literals;

struct Entry {
  std::string level;
  std::string msg;
};

// Collects the logger's JSON lines as (level, message) pairs.
class CaptureSink : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    auto j = nlohmann::json::parse(line);
    std::string level = j["level"].get<std::string>();
    Entry e{level.substr(1, level.size() - 2), j["msg"].get<std::string>()};
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(e));
    cv_.notify_all();
  }

  std::vector<Entry> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

  // Waits until some entry satisfies `pred`.
  bool WaitFor(const std::function<bool(const Entry&)>& pred,
               std::chrono::milliseconds wait = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] {
      for (const auto& e : entries_)
        if (pred(e)) return true;
      return false;
    });
  }
  bool WaitForMsg(const std::string& msg, std::chrono::milliseconds wait = 10s) {
    return WaitFor([&](const Entry& e) { return e.msg == msg; }, wait);
  }

  int Count(const std::function<bool(const Entry&)>& pred) {
    int n = 0;
    for (const auto& e : Entries()) n += pred(e) ? 1 : 0;
    return n;
  }
  int CountPrefix(const std::string& prefix) {
    return Count([&](const Entry& e) { return e.msg.rfind(prefix, 0) == 0; });
  }

  // Everything the worker wrote on standard output, in order.
  std::string Stdout() {
    std::lock_guard lock(mu_);
    return stdoutLocked();
  }

  // Waits until the worker's standard output contains `needle`.
  bool WaitForStdout(const std::string& needle, std::chrono::milliseconds wait = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait,
                        [&] { return stdoutLocked().find(needle) != std::string::npos; });
  }

 private:
  std::string stdoutLocked() const {
    std::string out;
    for (const auto& e : entries_)
      if (e.level == "INFO" && e.msg.rfind("from process: ", 0) == 0) out += e.msg.substr(14);
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
};

// Stands in for the handler's owner: a test takes the worker's key-frame
// wishes from KeyFrames (an offer nobody takes in time is withdrawn), and
// waits for and inspects the worker's ends. `handler` is set before Run.
class TestListener : public Listener {
 public:
  bool OnKeyFrameWanted(std::chrono::milliseconds wait, std::stop_token stop) override {
    ++Wanted;
    return KeyFrames.Offer(sync::Token{}, wait, stop);
  }

  void OnWorkerProcess(pid_t pid) override {
    std::lock_guard lock(mu_);
    pids_.push_back(pid);
  }

  void OnWorkerEnded() override {
    std::lock_guard lock(mu_);
    ++ends_;
    pidsAtEnd_ = pids_;
    exitCodeAtEnd_ = handler->ExitCode();
    doneAtEnd_ = handler->Done().IsClosed();
    cv_.notify_all();
  }

  // Waits for the first end; false when none came within `wait`.
  bool WaitEnded(std::chrono::milliseconds wait = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return ends_ > 0; });
  }
  int Ends() {
    std::lock_guard lock(mu_);
    return ends_;
  }
  // What the handler showed when it reported the end.
  int32_t ExitCodeAtEnd() {
    std::lock_guard lock(mu_);
    return exitCodeAtEnd_;
  }
  bool DoneAtEnd() {
    std::lock_guard lock(mu_);
    return doneAtEnd_;
  }
  // The process ids reported so far, and those reported before the end.
  std::vector<pid_t> Pids() {
    std::lock_guard lock(mu_);
    return pids_;
  }
  std::vector<pid_t> PidsAtEnd() {
    std::lock_guard lock(mu_);
    return pidsAtEnd_;
  }

  sync::Rendezvous<sync::Token> KeyFrames;
  std::atomic<int> Wanted{0};  // OnKeyFrameWanted calls, taken or not
  const PipeworkerHandler* handler = nullptr;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ends_ = 0;                  // guarded by mu_
  int32_t exitCodeAtEnd_ = 0;     // guarded by mu_
  bool doneAtEnd_ = false;        // guarded by mu_
  std::vector<pid_t> pids_;       // guarded by mu_
  std::vector<pid_t> pidsAtEnd_;  // guarded by mu_
};

// A port that was free a moment ago on 127.0.0.1 (`type`: SOCK_STREAM or
// SOCK_DGRAM).
inline int32_t freePort(int type = SOCK_STREAM) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A handler of the worker program at `path` running `pipeline`, its control
// port one that was free a moment ago, logging into `sink` and reporting to
// `listener`.
struct HandlerUnderTest {
  HandlerUnderTest(std::string pipeline, std::string path, int32_t callbackPort,
                   int32_t pingTimeoutMS, Timeouts timeouts = {}) {
    config.pipeline = std::move(pipeline);
    config.pathToProcess = std::move(path);
    config.processPort = freePort();
    config.callbackFromProcessPort = callbackPort;
    config.pingTimeoutMS = pingTimeoutMS;
    // The tests read every line the worker writes: no limit on them.
    config.logLines = std::make_shared<logger::KindLimiter>(std::chrono::nanoseconds(0));
    auto secret = NewWorkerSecret();
    EXPECT_TRUE(secret.ok()) << secret.status();
    if (secret.ok()) config.secret = *secret;
    auto h = NewPipeworkerHandler(config, listener, logger::Logger::Make({sink}, -1), timeouts);
    EXPECT_TRUE(h.ok()) << h.status();
    if (h.ok()) handler = std::move(*h);
    listener.handler = handler.get();
  }
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  // Declared before the handler, which must not outlive it.
  TestListener listener;
  Config config;
  std::unique_ptr<PipeworkerHandler> handler;
};

}  // namespace vf::pipeworkerhandler::testsupport
