#pragma once

// A UDP relay that impairs what it forwards, as a poor network would: it
// drops packets at random and delays each by a random time, so that packets
// overtake each other. The draws come from a seeded generator: the same
// seed and the same packets give the same drops and delays.
//
//   sender --> [ImpairedRelay port] --(lost / delayed)--> destination

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "media.h"
#include "tools/sys/unique_fd.h"

namespace vf::mediabench {

class ImpairedRelay {
 public:
  struct Impairment {
    double lossPercent = 0;  // chance of each packet to be dropped
    Ms maxDelay{0};          // each packet held a uniform 0..maxDelay
    uint64_t seed = 1;       // of the drop and delay draws
    size_t maxHeld = 4096;   // packets held at most; more are dropped
  };
  ImpairedRelay(int destination, const Impairment& impairment);
  // Stops both threads; packets still held are dropped.
  ~ImpairedRelay();
  ImpairedRelay(const ImpairedRelay&) = delete;
  ImpairedRelay& operator=(const ImpairedRelay&) = delete;

  int Port() const { return port_; }
  // From now on, impairs with `impairment`'s loss and delay (the seed and
  // bound stay); a zero impairment is a pass-through.
  void Set(double lossPercent, Ms maxDelay);

  int64_t Received() const { return received_; }
  int64_t Forwarded() const { return forwarded_; }
  int64_t Lost() const { return lost_; }          // dropped at random
  int64_t Overflow() const { return overflow_; }  // dropped as the queue was full
  // Packets that left after one received later than them.
  int64_t Reordered() const { return reordered_; }

 private:
  struct Held {
    Clock::time_point due;
    uint64_t order;  // arrival order: packets due at the same time keep it
    std::vector<uint8_t> data;
    bool operator>(const Held& o) const { return due != o.due ? due > o.due : order > o.order; }
  };
  void receive();
  void release();

  int destination_;
  sys::UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> received_{0}, forwarded_{0}, lost_{0}, overflow_{0}, reordered_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  double lossPercent_;  // guarded by mu_
  Ms maxDelay_;         // guarded by mu_
  size_t maxHeld_;
  std::mt19937_64 rng_;                                                // guarded by mu_
  uint64_t arrivals_ = 0;                                              // guarded by mu_
  uint64_t lastSent_ = 0;                                              // release thread only
  bool anySent_ = false;                                               // release thread only
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held_;  // guarded by mu_
  std::thread receiver_, releaser_;
};

}  // namespace vf::mediabench
