#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "configs/config.h"
#include "tools/logger/logger.h"
#include "tools/sys/unique_fd.h"
#include "vidforge/transcoder/retransmission_buffer.h"
#include "vidforge/transcoder/rtp_packet.h"

namespace vf::transcoder {

class RtpRetranslator;

// The relay of one output's input stream. `config` gives the span of the
// retransmission buffer (RetranslatorVideoBufferSizeMs) and its byte bound
// (RetranslatorVideoBufferMaxBytes). `listenAddress` and
// `sendAddress` are ":port" (or "a.b.c.d:port"): the input socket is bound on
// all interfaces (IPv6 and IPv4 where the host has IPv6), the send socket is
// connected to 127.0.0.1. Port 0 binds an ephemeral input port.
absl::StatusOr<std::unique_ptr<RtpRetranslator>> NewRTPRetranslator(const configs::Config& config,
                                                                    std::string_view listenAddress,
                                                                    std::string_view sendAddress,
                                                                    logger::Logger logger);

// Receives one output's RTP input stream, keeps each parsable packet in a
// retransmission buffer keyed by sequence number, and forwards every datagram
// unchanged (cut to 12000 bytes) to the worker's pipeline port; on a NACK it
// sends buffered packets once more the same way.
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

  // The port the input socket is bound to.
  uint16_t InputPort() const { return inputPort_; }

 private:
  friend absl::StatusOr<std::unique_ptr<RtpRetranslator>> NewRTPRetranslator(const configs::Config&,
                                                                             std::string_view,
                                                                             std::string_view,
                                                                             logger::Logger);
  friend class RtpRetranslatorTestPeer;

  RtpRetranslator(std::string outAddress, int32_t videoBufferSizeMs, size_t videoBufferMaxBytes,
                  logger::Logger logger)
      : outAddress_(std::move(outAddress)),
        videoBuffer_(videoBufferSizeMs, videoBufferMaxBytes),
        logger_(std::move(logger)) {}

  void processVideo();
  void pushToBuffer(RtpPacketPtr packet);
  void clearBuffer();

  sys::UniqueFd inVideoConn_;   // blocking; read only by the reader thread
  sys::UniqueFd outVideoConn_;  // guarded by outConnMutex_ against closing
  std::string outAddress_;
  mutable std::shared_mutex videoBufferMutex_;
  RetransmissionBuffer videoBuffer_;  // guarded by videoBufferMutex_
  logger::Logger logger_;

  uint16_t inputPort_ = 0;
  // Readers: WriteOneNack while it sends. Writer: Stop while it closes.
  mutable std::shared_mutex outConnMutex_;
  std::atomic<bool> stopping_{false};
  std::mutex stopMutex_;  // serialises Start and Stop
  bool started_ = false;  // guarded by stopMutex_
  bool stopped_ = false;  // guarded by stopMutex_
  std::jthread reader_;
};

}  // namespace vf::transcoder
