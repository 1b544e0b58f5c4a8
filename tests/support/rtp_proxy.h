#pragma once

// A small RTP proxy on 127.0.0.1 that adds what conferencing senders and
// forwarders put into a stream: header extensions, CSRC lists, duplicates,
// reordering, padding-only packets, and a second source sending garbage.
// A test points a real sender at Port() and the proxy sends the changed
// stream on to each destination port, from one socket of its own.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/sys/unique_fd.h"

namespace vf::testsupport {

// What the proxy does to the stream. Every packet (padding-only ones too)
// gets the header extension and the CSRC list; packets that already carry
// either go on without them.
struct RtpFeatures {
  // A one-byte-form header extension (profile 0xBEDE) with two elements, a
  // 3-byte send time and a 2-byte sequence number, as a browser sends them.
  bool headerExtension = false;
  int csrcs = 0;                      // a CSRC list of this many entries (0..15)
  int duplicatePercent = 0;           // share of packets sent twice in a row
  int reorderPercent = 0;             // share of packets held back behind the next one or two
  bool paddingBetweenFrames = false;  // a padding-only packet after each marker packet
  bool paddingInsideFrames = false;   // one after each packet that does not end its frame
  // A second socket sends this many packets a second to every destination:
  // a valid RTP header with the stream's payload type and SSRC, and random
  // payload. It starts once the stream's first packet went on.
  int garbagePerSecond = 0;
  uint32_t seed = 1;
};

// What the proxy did so far.
struct RtpProxyStats {
  int received = 0;     // RTP packets from the sender
  int rtcpDropped = 0;  // RTCP packets from the sender, not sent on
  int sent = 0;         // packets sent on, to each destination
  int duplicated = 0;
  int reordered = 0;         // packets held back behind later ones
  int reorderedPadding = 0;  // of those, padding-only packets
  int extended = 0;          // packets given the header extension
  int withCsrcs = 0;         // packets given the CSRC list
  int paddingBetween = 0;
  int paddingInside = 0;
  int paddingInsideFuA = 0;  // of those, between two fragments of an H.264 FU-A
  int garbage = 0;           // garbage packets sent, to each destination
};

// The stream transformation alone, for one stream in sending order: the
// proxy's thread calls it, a unit test drives it directly. Padding-only
// packets take sequence numbers as a sender's own would: the packets after
// one are renumbered.
class RtpTransform {
 public:
  explicit RtpTransform(const RtpFeatures& features);

  // The datagrams to send now for one datagram of the sender (none for RTCP
  // or a datagram too short for RTP, which is sent on unchanged).
  std::vector<std::string> Push(std::string_view datagram);
  // A packet still held back for reordering, once the sender paused.
  std::vector<std::string> Flush();
  // A garbage packet with the stream's payload type and SSRC, or empty
  // before the first packet.
  std::string Garbage();

  const RtpProxyStats& Stats() const { return stats_; }

 private:
  std::string decorate(std::string packet);
  std::string paddingPacket(uint16_t seq, uint32_t timestamp);
  void emit(std::string packet, std::vector<std::string>& out);

  RtpFeatures features_;
  std::mt19937 rng_;
  RtpProxyStats stats_;
  uint16_t inserted_ = 0;  // padding-only packets added so far
  bool seen_ = false;
  uint8_t payloadType_ = 0;
  uint32_t ssrc_ = 0;
  uint16_t extensionSeq_ = 0;
  std::string held_;  // a packet held back, sent after heldFor_ more
  int heldFor_ = 0;
};

// The proxy: binds a port of 127.0.0.1 and runs one thread that reads the
// sender's datagrams, transforms them and sends them on; the garbage goes
// from a second socket. Stops and joins in its destructor.
class RtpProxy {
 public:
  RtpProxy(const RtpFeatures& features, std::vector<int> destinations);
  ~RtpProxy();
  RtpProxy(const RtpProxy&) = delete;
  RtpProxy& operator=(const RtpProxy&) = delete;

  int Port() const { return port_; }
  RtpProxyStats Stats();
  // Ends the garbage (the test's sender has ended: garbage alone would take
  // the input over once the sender has been silent long enough).
  void StopGarbage() { garbageStopped_ = true; }

 private:
  void run();
  void sendAll(int fd, const std::string& packet);

  RtpTransform transform_;  // used by the thread; stats copied under mu_
  std::vector<int> destinations_;
  const int garbagePerSecond_;
  sys::UniqueFd in_, out_, garbage_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> garbageStopped_{false};
  std::mutex mu_;
  RtpProxyStats stats_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace vf::testsupport
