#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>

namespace vf::transcoder {

// Which sender an output's input takes packets from: the first source
// (address and port) latches, and packets from any other are refused, so a
// stranger who learns the input port cannot feed the output. Once the
// latched source has been silent for `takeover`, the next source that sends
// takes its place: a sender that restarts on a new port carries on.
//
// One thread only (the relay's reader). Times come from the caller, one
// reading per batch of datagrams.
class SourceLatch {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  enum class Verdict {
    kSame,       // from the latched source
    kFirst,      // the first source: latched now
    kTakenOver,  // another source, latched now in place of a silent one
    kRefused,    // from another source while the latched one is alive
  };

  explicit SourceLatch(std::chrono::milliseconds takeover) : takeover_(takeover) {}

  // A datagram from `from` (`len` bytes of address, as recvmsg filled it)
  // at `now`.
  Verdict Admit(const sockaddr_storage& from, socklen_t len, TimePoint now);

  // The latched source as "address:port" ("" before the first datagram).
  std::string Latched() const { return latched_ ? Format(source_) : std::string(); }
  // The source latched before the last takeover ("" before any).
  std::string Previous() const { return tookOver_ ? Format(previous_) : std::string(); }
  // `from` as "address:port" (IPv4-mapped IPv6 addresses as IPv4).
  static std::string Format(const sockaddr_storage& from);

 private:
  const std::chrono::milliseconds takeover_;
  bool latched_ = false;
  bool tookOver_ = false;
  sockaddr_storage source_{};
  sockaddr_storage previous_{};
  TimePoint lastSeen_{};
};

}  // namespace vf::transcoder
