// Figures for the relay's bounds under hostile input, printed as "name value"
// lines for bench/relay/bounds.sh, which runs this source built against the
// tree before the bounds (-DVF_BENCH_BEFORE) and after, side by side:
//  - resident memory pinned by a sender that keeps one RTP timestamp and
//    sends 65536 datagrams of 12000 bytes (in a fresh child process);
//  - log bytes written for 100,000 datagrams that are no RTP packets;
//  - log bytes and time for a NACK of 4096 entries naming 17 packets each,
//    none of them buffered.
// Prints figures only; it asserts nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "configs/config.h"
#include "tools/logger/logger.h"
#include "vidforge/transcoder/rtp_packet.h"
#include "vidforge/transcoder/rtp_retranslator.h"

namespace {

using vf::transcoder::RtpRetranslator;
using Clock = std::chrono::steady_clock;

// Counts the bytes of the lines it is given.
class CountingSink : public vf::logger::Sink {
 public:
  void Write(std::string_view line) override { bytes_ += line.size(), ++lines_; }
  uint64_t Bytes() const { return bytes_; }
  uint64_t Lines() const { return lines_; }

 private:
  std::atomic<uint64_t> bytes_{0}, lines_{0};
};

int udpOnLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void connectTo(int fd, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
}

std::unique_ptr<RtpRetranslator> newRelay(uint16_t sinkPort, vf::logger::Logger log) {
  vf::configs::Config config;
  config.RetranslatorVideoBufferSizeMs = 30000;
  auto r = vf::transcoder::NewRTPRetranslator(config, ":0", fmt::format(":{}", sinkPort), log);
  if (!r.ok()) std::abort();
  (*r)->Start();
  return std::move(*r);
}

// Sends the datagrams in bursts of 64 KiB at most, each burst only once the
// previous one has come out at the sink, so that the relay sees every one.
void sendAll(int sender, int sink, size_t count,
             const std::function<std::vector<uint8_t>(size_t)>& make) {
  std::vector<uint8_t> drain(65536);
  for (size_t i = 0; i < count;) {
    auto first = make(i);
    size_t burst = std::min<size_t>(std::max<size_t>(1, 65536 / first.size()), 32);
    burst = std::min(burst, count - i);
    for (size_t j = 0; j < burst; ++j) {
      auto d = j == 0 ? first : make(i + j);
      (void)::send(sender, d.data(), d.size(), 0);
    }
    for (size_t j = 0; j < burst; ++j) {
      if (::recv(sink, drain.data(), drain.size(), 0) < 0) break;  // lost: go on
    }
    i += burst;
  }
}

long rssBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

std::vector<uint8_t> rtp(uint16_t seq, uint32_t ts, size_t size) {
  vf::transcoder::RtpHeader h;
  h.PayloadType = 96;
  h.SequenceNumber = seq;
  h.Timestamp = ts;
  h.SSRC = 0x1234;
  return *vf::transcoder::MarshalRtp(h, std::vector<uint8_t>(size - 12, 0x42), 0);
}

// In a fresh child: resident growth while one timestamp fills every key.
long pinnedBytesInChild() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    uint16_t sinkPort;
    int sink = udpOnLoopback(sinkPort);
    auto relay = newRelay(sinkPort, vf::logger::Logger::Discard());
    int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    connectTo(sender, relay->InputPort());
    long before = rssBytes();
    sendAll(sender, sink, 65536, [](size_t i) { return rtp(static_cast<uint16_t>(i), 7, 12000); });
    long grown = rssBytes() - before;
    (void)!::write(fds[1], &grown, sizeof grown);
    ::_exit(0);
  }
  ::close(fds[1]);
  long grown = -1;
  if (::read(fds[0], &grown, sizeof grown) != static_cast<ssize_t>(sizeof grown)) std::abort();
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return grown;
}

#ifdef VF_BENCH_BEFORE
// The NACK path as the transcoder ran it before: a warning per packet missed.
void writeNacks(RtpRetranslator& relay, const vf::logger::Logger& log,
                const std::vector<std::pair<uint16_t, uint16_t>>& pairs) {
  for (auto [id, lost] : pairs) {
    for (uint16_t seq : vf::transcoder::ExpandGenericNack(id, lost)) {
      auto pkt = relay.GetFromBuffer(seq);
      if (!pkt.ok()) {
        log.Warn("{}", std::string(pkt.status().message()));
        continue;
      }
      (void)relay.WriteOneNack(**pkt);
    }
  }
}
#else
void writeNacks(RtpRetranslator& relay, const vf::logger::Logger&,
                const std::vector<std::pair<uint16_t, uint16_t>>& pairs) {
  std::vector<vf::transcoder::NackPair> nacks;
  for (auto [id, lost] : pairs) nacks.push_back({id, lost});
  (void)relay.WriteNacks(nacks);
}
#endif

}  // namespace

int main() {
  std::printf("pinned_bytes %ld\n", pinnedBytesInChild());

  {
    auto sink = std::make_shared<CountingSink>();
    auto log = vf::logger::Logger::Make({sink}, 0);
    uint16_t sinkPort;
    int sinkFd = udpOnLoopback(sinkPort);
    auto relay = newRelay(sinkPort, log);
    int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    connectTo(sender, relay->InputPort());
    sendAll(sender, sinkFd, 100000, [](size_t) { return std::vector<uint8_t>{0x80, 0x60, 0x01}; });
    relay->Stop();
    std::printf("invalid_log_bytes %llu\ninvalid_log_lines %llu\n",
                static_cast<unsigned long long>(sink->Bytes()),
                static_cast<unsigned long long>(sink->Lines()));
    ::close(sinkFd);
    ::close(sender);
  }

  {
    auto sink = std::make_shared<CountingSink>();
    auto log = vf::logger::Logger::Make({sink}, 0);
    uint16_t sinkPort;
    int sinkFd = udpOnLoopback(sinkPort);
    auto relay = newRelay(sinkPort, log);
    std::vector<std::pair<uint16_t, uint16_t>> pairs;
    for (uint32_t i = 0; i < 4096; ++i) pairs.push_back({static_cast<uint16_t>(i * 17), 0xFFFF});
    auto t0 = Clock::now();
    writeNacks(*relay, log, pairs);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    relay->Stop();
    std::printf("nack_log_bytes %llu\nnack_log_lines %llu\nnack_ms %.3f\n",
                static_cast<unsigned long long>(sink->Bytes()),
                static_cast<unsigned long long>(sink->Lines()), ms);
    ::close(sinkFd);
  }
  return 0;
}
