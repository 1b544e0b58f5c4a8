#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "configs/config.h"
#include "tools/logger/line_limiter.h"
#include "tools/logger/logger.h"
#include "tools/sys/unique_fd.h"
#include "vidforge/metrics/output_metrics.h"
#include "vidforge/transcoder/input_rate_bound.h"
#include "vidforge/transcoder/retransmission_buffer.h"
#include "vidforge/transcoder/rtp_packet.h"
#include "vidforge/transcoder/sequence_gap_counter.h"
#include "vidforge/transcoder/sequence_rewriter.h"
#include "vidforge/transcoder/source_latch.h"

namespace vf::transcoder {

class RtpRetranslator;

// One generic NACK entry: a lost sequence number and the bitmask of the
// sixteen that follow it.
struct NackPair {
  uint16_t PacketID = 0;
  uint16_t LostPackets = 0;
};

// The relay of one output's input stream. `config` gives the span of the
// retransmission buffer (RetranslatorVideoBufferSizeMs), its byte bound
// (RetranslatorVideoBufferMaxBytes) and the input's rate bound
// (MaxInputPacketRate, MaxInputBitrateKbit). `listenAddress` and
// `sendAddress` are ":port" (or "a.b.c.d:port"): the input socket is bound on
// all interfaces (IPv6 and IPv4 where the host has IPv6), the send socket is
// connected to 127.0.0.1. Port 0 binds an ephemeral input port. `clock`
// paces the relay's repeated warnings and times the sender's silence (tests
// step it by hand).
absl::StatusOr<std::unique_ptr<RtpRetranslator>> NewRTPRetranslator(
    const configs::Config& config, std::string_view listenAddress, std::string_view sendAddress,
    logger::Logger logger, logger::LineLimiter::Clock clock = &std::chrono::steady_clock::now);

// Receives one output's RTP input stream from one sender at a time, keeps
// each parsable packet in a retransmission buffer keyed by its sequence
// number, and forwards the datagrams (cut to 12000 bytes) to the worker's
// pipeline port; on a NACK it sends buffered packets once more the same way.
//
// What the relay does not send on, counted in the output's counters:
//  - the latched sender's datagrams over the input's rate bound (see
//    InputRateBound), and any datagrams over four times that bound, whatever
//    their source: once a bound runs dry, the reader also waits until a
//    batch fits again, so that a flood costs the relay no more than the
//    bounds do, and the kernel drops what overflows the socket's queue
//    meanwhile (counted from the socket's drop counter);
//  - datagrams from any source but the latched sender (see SourceLatch;
//    INPUT_SOURCE_TAKEOVER_MS of silence lets another take over);
//  - RTP packets with nothing but padding (bandwidth probes): no depayloader
//    needs them, and some crash on them. The packets after such a packet go
//    on renumbered so that the worker sees no hole (see SequenceRewriter);
//    they are buffered under the sender's numbers, which NACKs name, and
//    re-sent under the numbers the worker knows. A stream without such
//    packets goes on byte for byte.
//
// Lines that hostile or broken input could repeat without end (a datagram
// that is no RTP packet, datagrams over the rate bound or of another source,
// NACKed packets not buffered, re-sends that fail) are written at most once
// a second each; a
// line after others were left out carries in the field "suppressed" how
// many lines one per occurrence would have added (datagrams, missed
// packets, failed re-sends).
//
// Threads: the reader thread (started by Start, owned and joined by Stop) is
// the only writer of new entries. GetFromBuffer and WriteOneNack may be called
// from any thread. Stop may be called from any thread, any number of times:
// the first call wakes the reader, joins it, closes both sockets and empties
// the buffer; every call returns once that is done. The destructor stops.
class RtpRetranslator {
 public:
  ~RtpRetranslator();
  RtpRetranslator(const RtpRetranslator&) = delete;
  RtpRetranslator& operator=(const RtpRetranslator&) = delete;

  // Starts the reader thread and returns at once. Has no effect once started
  // or stopped.
  void Start();
  void Stop();

  // The buffered packet with this sequence number, or the error
  // "key <n> dosn't exist in buffer".
  absl::StatusOr<RtpPacketPtr> GetFromBuffer(uint16_t sequenceNumber) const;
  // Encodes the packet again and sends it to the pipeline port. Failures are
  // logged at error level and returned.
  absl::Status WriteOneNack(const RtpPacket& packet);
  // Sends once more every buffered packet that the generic NACK entries name,
  // in order. Returns "all nacks not found in buffer" when no entry found any
  // of its packets (an empty list too). The packets not buffered are one
  // warning for the whole call: the lookup error of the first, with the
  // fields "missed" (their number) and "missedSeqs" (the first few); failed
  // re-sends likewise are one error line with the field "failed".
  absl::Status WriteNacks(std::span<const NackPair> pairs);

  // The port the input socket is bound to.
  uint16_t InputPort() const { return inputPort_; }

  // Where the relay counts what it receives, loses and re-sends: the
  // output's counters, set before Start (the relay has counters of its own
  // until then).
  void CountInto(std::shared_ptr<metrics::OutputCounters> counters);
  const metrics::OutputCounters& Counters() const { return *counters_; }

 private:
  friend absl::StatusOr<std::unique_ptr<RtpRetranslator>> NewRTPRetranslator(
      const configs::Config&, std::string_view, std::string_view, logger::Logger,
      logger::LineLimiter::Clock);
  friend class RtpRetranslatorTestPeer;

  RtpRetranslator(std::string outAddress, int32_t videoBufferSizeMs, size_t videoBufferMaxBytes,
                  std::chrono::milliseconds sourceTakeover, InputRateBound rateBound,
                  InputRateBound readBound, logger::Logger logger,
                  const logger::LineLimiter::Clock& clock)
      : outAddress_(std::move(outAddress)),
        videoBuffer_(videoBufferSizeMs, videoBufferMaxBytes),
        logger_(std::move(logger)),
        clock_(clock),
        latch_(sourceTakeover),
        rate_(rateBound),
        readBound_(readBound),
        overRateLines_(std::chrono::seconds(1), clock),
        badDatagramLines_(std::chrono::seconds(1), clock),
        otherSourceLines_(std::chrono::seconds(1), clock),
        nackMissedLines_(std::chrono::seconds(1), clock),
        nackSendErrorLines_(std::chrono::seconds(1), clock),
        counters_(std::make_shared<metrics::OutputCounters>(
            "", "", metrics::OutputCounters::Clock::now(), nullptr)) {}

  void processVideo();
  void pushToBuffer(RtpPacketPtr packet);
  void pushToBuffer(uint16_t key, RtpPacketPtr packet);
  // Whether the reader sends this datagram from `from` on; counts and logs
  // what it leaves out. `datagram` may be renumbered in place; `packet` is
  // what to buffer under `key` (nothing for a datagram that is no RTP).
  bool admit(std::span<uint8_t> datagram, const sockaddr_storage& from, socklen_t fromLen,
             SourceLatch::TimePoint now, RtpPacketPtr& packet, uint16_t& key, uint64_t& lost,
             uint64_t& overRate);
  void clearBuffer();
  // Encodes and sends one packet; logs nothing.
  absl::Status send(const RtpPacket& packet);
  // `log` unchanged when nothing was left out, else with "suppressed".
  logger::Logger withSuppressed(uint64_t suppressed) const;

  sys::UniqueFd inVideoConn_;   // blocking; read only by the reader thread
  sys::UniqueFd outVideoConn_;  // guarded by outConnMutex_ against closing
  std::string outAddress_;
  mutable std::shared_mutex videoBufferMutex_;
  RetransmissionBuffer videoBuffer_;  // guarded by videoBufferMutex_
  logger::Logger logger_;
  const logger::LineLimiter::Clock clock_;
  SourceLatch latch_;                       // reader thread only
  InputRateBound rate_;                     // reader thread only: the sender's datagrams
  InputRateBound readBound_;                // reader thread only: all datagrams read
  logger::LineLimiter overRateLines_;       // datagrams over the rate bound
  SequenceRewriter rewriter_;               // reader thread only
  logger::LineLimiter badDatagramLines_;    // "can't unmarshal rtp packet"
  logger::LineLimiter otherSourceLines_;    // datagrams of another source
  logger::LineLimiter nackMissedLines_;     // NACKed packets not buffered
  logger::LineLimiter nackSendErrorLines_;  // NACK re-sends that failed

  uint16_t inputPort_ = 0;
  std::shared_ptr<metrics::OutputCounters> counters_;  // fixed once started
  SequenceGapCounter gaps_;                            // reader thread only
  // Readers: WriteOneNack while it sends. Writer: Stop while it closes.
  mutable std::shared_mutex outConnMutex_;
  std::atomic<bool> stopping_{false};
  std::mutex stopMutex_;  // serialises Start and Stop
  bool started_ = false;  // guarded by stopMutex_
  bool stopped_ = false;  // guarded by stopMutex_
  std::jthread reader_;
};

}  // namespace vf::transcoder
