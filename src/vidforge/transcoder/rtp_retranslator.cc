#include "vidforge/transcoder/rtp_retranslator.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "tools/net/udp.h"
#include "tools/sys/errno_status.h"

namespace vf::transcoder {
namespace {

// Bytes read per datagram; longer datagrams are cut to this length.
constexpr size_t kReadSize = 12000;
// Datagrams moved per system call by the reader.
constexpr unsigned kBatch = 32;
// Sequence numbers named in the line about NACKed packets not buffered.
constexpr size_t kShownMissed = 8;
// The bound on all datagrams read, in multiples of the sender's bound: a
// stranger's datagrams cost only their read and the source check, so the
// sender keeps its input under a flood of them up to this much.
constexpr double kReadBoundShare = 4;
// Longest wait of the reader for room in the rate bound: a Stop waits for it.
constexpr auto kLongestRateWait = std::chrono::milliseconds(20);

// The socket's drop counter in a datagram's control data, if there.
std::optional<uint32_t> queueDrops(const msghdr& hdr) {
  for (const cmsghdr* c = CMSG_FIRSTHDR(&hdr); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&hdr), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
        c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
      uint32_t drops = 0;
      std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
      return drops;
    }
  }
  return std::nullopt;
}

// The message of an error as a standard string view.
std::string_view textOf(const absl::Status& st) {
  return std::string_view(st.message().data(), st.message().size());
}

}  // namespace

absl::StatusOr<std::unique_ptr<RtpRetranslator>> NewRTPRetranslator(
    const configs::Config& config, std::string_view listenAddress, std::string_view sendAddress,
    logger::Logger logger, logger::LineLimiter::Clock clock) {
  const size_t maxBytes =
      static_cast<size_t>(std::max<int64_t>(config.RetranslatorVideoBufferMaxBytes, 0));
  const auto takeover =
      std::chrono::milliseconds(std::max<int64_t>(config.InputSourceTakeoverMs, 0));
  const double packetRate = std::max(config.MaxInputPacketRate, 0);
  const double byteRate = std::max(config.MaxInputBitrateKbit, 0) * 1000.0 / 8;
  std::unique_ptr<RtpRetranslator> r(
      new RtpRetranslator(std::string(sendAddress), config.RetranslatorVideoBufferSizeMs, maxBytes,
                          takeover, InputRateBound(packetRate, byteRate),
                          InputRateBound(packetRate * kReadBoundShare, byteRate * kReadBoundShare),
                          std::move(logger), clock));
  auto out = net::DialUdpIpv4(sendAddress);
  if (!out.ok()) return out.status();
  auto in = net::ListenUdp(listenAddress);
  if (!in.ok()) return in.status();  // the send socket closes with `out`
  // Each datagram read carries the socket's count of datagrams the kernel
  // dropped for want of room in its queue.
  const int on = 1;
  if (::setsockopt(in->Get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0) {
    return sys::ErrnoStatus("setsockopt SO_RXQ_OVFL");
  }
  r->outVideoConn_ = std::move(*out);
  r->inVideoConn_ = std::move(*in);
  r->inputPort_ = net::LocalPort(r->inVideoConn_.Get());
  return r;
}

RtpRetranslator::~RtpRetranslator() { Stop(); }

void RtpRetranslator::CountInto(std::shared_ptr<metrics::OutputCounters> counters) {
  std::lock_guard lock(stopMutex_);
  if (started_ || !counters) return;
  counters_ = std::move(counters);
}

void RtpRetranslator::Start() {
  std::lock_guard lock(stopMutex_);
  if (started_ || stopped_) return;
  started_ = true;
  reader_ = std::jthread([this] { processVideo(); });
}

void RtpRetranslator::Stop() {
  std::lock_guard lock(stopMutex_);
  if (stopped_) return;
  stopped_ = true;
  stopping_.store(true, std::memory_order_relaxed);
  if (reader_.joinable()) {
    // Wakes a read blocked on the input socket, and makes every later read
    // return at once. On an unconnected socket the call reports ENOTCONN
    // but shuts reading down all the same.
    (void)::shutdown(inVideoConn_.Get(), SHUT_RD);
    // A Stop on the reader itself leaves the join to the destructor.
    if (reader_.get_id() != std::this_thread::get_id()) reader_.join();
  }
  {
    std::unique_lock conn(outConnMutex_);
    inVideoConn_.Reset();
    outVideoConn_.Reset();
  }
  clearBuffer();
}

void RtpRetranslator::processVideo() {
  // One reusable read area; a buffered packet copies only its datagram's bytes.
  std::unique_ptr<uint8_t[]> area(new uint8_t[kBatch * kReadSize]);
  mmsghdr in[kBatch];
  iovec inIov[kBatch];
  sockaddr_storage from[kBatch];
  // Room for the drop counter of each datagram.
  alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(uint32_t))];
  mmsghdr out[kBatch];
  iovec outIov[kBatch];
  std::memset(in, 0, sizeof in);
  std::memset(out, 0, sizeof out);
  for (unsigned i = 0; i < kBatch; ++i) {
    inIov[i] = {area.get() + i * kReadSize, kReadSize};
    in[i].msg_hdr.msg_iov = &inIov[i];
    in[i].msg_hdr.msg_iovlen = 1;
    in[i].msg_hdr.msg_name = &from[i];
    out[i].msg_hdr.msg_iov = &outIov[i];
    out[i].msg_hdr.msg_iovlen = 1;
  }
  const int inFd = inVideoConn_.Get();
  const int outFd = outVideoConn_.Get();
  metrics::OutputCounters& counters = *counters_;
  bool forwarded = false;
  uint32_t queueDropsSeen = 0;  // the socket's drop counter at the last read

  // One call waits for the first datagram and takes whatever else is queued
  // behind it. The flag is checked after every read, so a Stop is seen even
  // when the input never runs dry.
  while (!stopping_.load(std::memory_order_relaxed)) {
    for (unsigned i = 0; i < kBatch; ++i) {
      in[i].msg_hdr.msg_namelen = sizeof from[i];
      in[i].msg_hdr.msg_control = control[i];
      in[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    int n = ::recvmmsg(inFd, in, kBatch, MSG_WAITFORONE, nullptr);
    if (stopping_.load(std::memory_order_relaxed)) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the read failed
    }
    const auto now = clock_();
    uint64_t bytes = 0;
    uint64_t lost = 0;
    uint64_t overRate = 0;
    int toSend = 0;
    for (int i = 0; i < n; ++i) {
      if (auto drops = queueDrops(in[i].msg_hdr)) {
        // A 32-bit counter that wraps; it only grows between two reads.
        const uint32_t more = *drops - queueDropsSeen;
        if (more > 0 && more < (1u << 31)) {
          counters.droppedQueueFull.fetch_add(more, std::memory_order_relaxed);
          queueDropsSeen = *drops;
        }
      }
      std::span<uint8_t> datagram(area.get() + i * kReadSize, in[i].msg_len);
      bytes += in[i].msg_len;
      if (!readBound_.Admit(datagram.size(), now)) {
        ++overRate;
        continue;
      }
      RtpPacketPtr packet;
      uint16_t key = 0;
      if (!admit(datagram, from[i], in[i].msg_hdr.msg_namelen, now, packet, key, lost, overRate))
        continue;
      if (packet) pushToBuffer(key, std::move(packet));
      outIov[toSend++] = {datagram.data(), datagram.size()};
    }
    // One add per batch each; a scrape reads them at any time.
    counters.inputPackets.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    counters.inputBytes.fetch_add(bytes, std::memory_order_relaxed);
    if (lost > 0) counters.lostPackets.fetch_add(lost, std::memory_order_relaxed);
    // Counted before the send, so that whoever sees the packet sees it counted.
    if (!forwarded && toSend > 0) {
      forwarded = true;
      counters.FirstPacketForwarded(metrics::OutputCounters::Clock::now());
    }
    // Forward exactly the bytes read. A datagram that cannot be sent is lost.
    for (int sent = 0; sent < toSend;) {
      int r = ::sendmmsg(outFd, out + sent, toSend - sent, MSG_NOSIGNAL);
      if (r > 0) {
        sent += r;
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else {
        ++sent;  // the failing datagram
      }
    }
    if (overRate > 0) {
      counters.droppedOverRate.fetch_add(overRate, std::memory_order_relaxed);
      if (auto suppressed = overRateLines_.Admit(overRate)) {
        withSuppressed(*suppressed)
            .With({{"dropped", overRate}})
            .Warn("input over its rate bound: datagrams dropped");
      }
      // The bound ran dry: read no more until a batch like this one fits.
      // Meanwhile the kernel drops what overflows the socket's queue, at no
      // cost to this thread.
      const size_t size = std::max<uint64_t>(bytes / static_cast<uint64_t>(n), 1);
      const auto later = clock_();
      auto wait =
          std::min<std::chrono::nanoseconds>(std::max(rate_.UntilRoomFor(kBatch, size, later),
                                                      readBound_.UntilRoomFor(kBatch, size, later)),
                                             kLongestRateWait);
      if (wait > std::chrono::nanoseconds(0)) std::this_thread::sleep_for(wait);
    }
  }
  logger_.Info("video exit");
}

bool RtpRetranslator::admit(std::span<uint8_t> datagram, const sockaddr_storage& from,
                            socklen_t fromLen, SourceLatch::TimePoint now, RtpPacketPtr& packet,
                            uint16_t& key, uint64_t& lost, uint64_t& overRate) {
  switch (latch_.Admit(from, fromLen, now)) {
    case SourceLatch::Verdict::kSame:
      break;
    case SourceLatch::Verdict::kFirst:
      break;
    case SourceLatch::Verdict::kTakenOver:
      // At most once per takeover span: the latched source was silent.
      logger_.With({{"source", latch_.Latched()}, {"previous", latch_.Previous()}})
          .Info("input source taken over");
      break;
    case SourceLatch::Verdict::kRefused:
      counters_->droppedOtherSource.fetch_add(1, std::memory_order_relaxed);
      if (auto suppressed = otherSourceLines_.Admit()) {
        withSuppressed(*suppressed)
            .With({{"source", SourceLatch::Format(from)}, {"latched", latch_.Latched()}})
            .Warn("input datagram from another source dropped");
      }
      return false;
  }
  if (!rate_.Admit(datagram.size(), now)) {
    ++overRate;
    return false;
  }
  auto parsed = RtpPacket::Parse(datagram);
  if (!parsed.ok()) {
    if (auto suppressed = badDatagramLines_.Admit()) {
      withSuppressed(*suppressed).Warn("can't unmarshal rtp packet: {}\n", textOf(parsed.status()));
    }
    return true;  // sent on as it came
  }
  packet = std::move(*parsed);
  key = packet->SequenceNumber();
  lost += gaps_.Observe(key);
  auto mapped = rewriter_.Map(packet->SSRC(), key, packet->Payload().empty());
  if (!mapped) {
    counters_->droppedPaddingOnly.fetch_add(1, std::memory_order_relaxed);
    packet = RtpPacketPtr();
    return false;
  }
  if (*mapped != key) {
    datagram[2] = static_cast<uint8_t>(*mapped >> 8);
    datagram[3] = static_cast<uint8_t>(*mapped);
    packet = RtpPacket::Renumbered(std::move(packet), *mapped);
  }
  return true;
}

void RtpRetranslator::pushToBuffer(RtpPacketPtr packet) {
  std::unique_lock lock(videoBufferMutex_);
  videoBuffer_.Push(std::move(packet));
}

void RtpRetranslator::pushToBuffer(uint16_t key, RtpPacketPtr packet) {
  std::unique_lock lock(videoBufferMutex_);
  videoBuffer_.Push(key, std::move(packet));
}

void RtpRetranslator::clearBuffer() {
  std::unique_lock lock(videoBufferMutex_);
  videoBuffer_.Clear();
}

absl::StatusOr<RtpPacketPtr> RtpRetranslator::GetFromBuffer(uint16_t sequenceNumber) const {
  std::shared_lock lock(videoBufferMutex_);
  RtpPacketPtr p = videoBuffer_.Get(sequenceNumber);
  if (!p) {
    return absl::NotFoundError(fmt::format("key {} dosn't exist in buffer", sequenceNumber));
  }
  return p;
}

absl::Status RtpRetranslator::send(const RtpPacket& packet) {
  auto bytes = packet.Marshal();
  if (!bytes.ok()) return bytes.status();
  std::shared_lock conn(outConnMutex_);
  if (!outVideoConn_) {
    return absl::FailedPreconditionError(
        fmt::format("write udp {}: use of closed network connection", outAddress_));
  }
  if (::send(outVideoConn_.Get(), bytes->data(), bytes->size(), MSG_NOSIGNAL) < 0) {
    return sys::ErrnoStatus(fmt::format("write udp {}", outAddress_));
  }
  return absl::OkStatus();
}

absl::Status RtpRetranslator::WriteOneNack(const RtpPacket& packet) {
  absl::Status st = send(packet);
  if (!st.ok()) {
    logger_.Error("{}", textOf(st));
  } else {
    counters_->nackResent.fetch_add(1, std::memory_order_relaxed);
  }
  return st;
}

absl::Status RtpRetranslator::WriteNacks(std::span<const NackPair> pairs) {
  std::vector<RtpPacketPtr> found;
  std::vector<uint16_t> missed;
  std::vector<uint16_t> shownMissed;
  size_t failedPairs = 0;
  uint64_t missedCount = 0;
  uint64_t sendFailures = 0;
  uint64_t resent = 0;
  absl::Status firstSendError;
  for (const NackPair& pair : pairs) {
    found.clear();
    missed.clear();
    {
      std::shared_lock lock(videoBufferMutex_);
      videoBuffer_.LookUpNack(pair.PacketID, pair.LostPackets, found, missed);
    }
    for (const RtpPacketPtr& p : found) {
      absl::Status st = send(*p);
      if (st.ok()) {
        ++resent;
      } else if (sendFailures++ == 0) {
        firstSendError = st;
      }
    }
    if (found.empty()) ++failedPairs;
    missedCount += missed.size();
    for (size_t i = 0; i < missed.size() && shownMissed.size() < kShownMissed; ++i) {
      shownMissed.push_back(missed[i]);
    }
  }
  if (resent > 0) counters_->nackResent.fetch_add(resent, std::memory_order_relaxed);
  if (missedCount > 0) counters_->nackMissed.fetch_add(missedCount, std::memory_order_relaxed);
  if (missedCount > 0) {
    if (auto suppressed = nackMissedLines_.Admit(missedCount)) {
      withSuppressed(*suppressed)
          .With({{"missed", missedCount},
                 {"missedSeqs", fmt::format("{}", fmt::join(shownMissed, " "))}})
          .Warn("key {} dosn't exist in buffer", shownMissed.front());
    }
  }
  if (sendFailures > 0) {
    if (auto suppressed = nackSendErrorLines_.Admit(sendFailures)) {
      withSuppressed(*suppressed)
          .With({{"failed", sendFailures}})
          .Error("{}", textOf(firstSendError));
    }
  }
  if (failedPairs == pairs.size()) return absl::NotFoundError("all nacks not found in buffer");
  return absl::OkStatus();
}

logger::Logger RtpRetranslator::withSuppressed(uint64_t suppressed) const {
  if (suppressed == 0) return logger_;
  return logger_.With({{"suppressed", suppressed}});
}

}  // namespace vf::transcoder
