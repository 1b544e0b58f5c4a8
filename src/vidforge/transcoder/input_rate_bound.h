#pragma once

#include <chrono>
#include <cstddef>

namespace vf::transcoder {

// The packets and bytes per second an output's input may bring in: two token
// buckets, each holding at most one second of its rate, so a key frame's
// burst passes while a flood is cut to the rate. A rate of 0 bounds nothing.
//
// One thread only (the relay's reader). Times come from the caller; the
// first call fills both buckets.
class InputRateBound {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  InputRateBound(double packetsPerSecond, double bytesPerSecond)
      : packetRate_(packetsPerSecond), byteRate_(bytesPerSecond) {}

  // Whether a datagram of `bytes` at `now` is within the bound; one that is
  // takes its share of both buckets, one that is not takes nothing.
  bool Admit(size_t bytes, TimePoint now);

  // How long until both buckets hold `packets` datagrams of `bytes` bytes
  // each (0 when they do now, or when nothing is bounded). Capped at one
  // second.
  std::chrono::nanoseconds UntilRoomFor(size_t packets, size_t bytes, TimePoint now);

  bool Bounded() const { return packetRate_ > 0 || byteRate_ > 0; }

 private:
  void refill(TimePoint now);

  const double packetRate_;
  const double byteRate_;
  bool started_ = false;
  TimePoint last_{};
  double packets_ = 0;  // tokens in the packet bucket
  double bytes_ = 0;    // tokens in the byte bucket
};

}  // namespace vf::transcoder
