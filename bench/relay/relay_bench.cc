// Side-by-side figures for the RTP input relay on loopback:
//  1. throughput: RTP at full speed through the relay (buffer on) and through
//     a plain receive-and-forward loop without a buffer, in alternating
//     rounds; packets per second forwarded and the ratio;
//  2. latency at 10,000 packets/s: sender to receiver directly, through the
//     plain loop and through the relay; p50 and p99, and what each adds to
//     the direct path;
//  3. resident memory per buffered packet, each size in a fresh process.
// Prints figures only; it asserts nothing.
//
//   relay_bench [--rounds N] [--seconds S]
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "configs/config.h"
#include "tools/logger/logger.h"
#include "tools/sys/unique_fd.h"
#include "vidforge/transcoder/rtp_packet.h"
#include "vidforge/transcoder/rtp_retranslator.h"

namespace {

using vf::sys::UniqueFd;
using vf::transcoder::RtpRetranslator;
using Clock = std::chrono::steady_clock;

constexpr size_t kPacketSize = 1200;
constexpr int kRcvTimeoutMs = 100;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

uint16_t portOf(int fd) {
  sockaddr_in6 sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin6_port);  // same offset in sockaddr_in
}

UniqueFd udpOnLoopback(int rcvbuf = 0) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (rcvbuf > 0 && ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf)) {
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }
  sockaddr_in sa = loopback(0);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  timeval tv{0, kRcvTimeoutMs * 1000};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void connectTo(int fd, uint16_t port) {
  sockaddr_in sa = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
}

// An RTP packet of kPacketSize bytes; seq, timestamp (90 ticks per packet, a
// 1000 packets/s stream) and a send time in the payload are filled per send.
struct RtpStream {
  std::vector<uint8_t> bytes;
  uint32_t n = 0;
  RtpStream() {
    vf::transcoder::RtpHeader h;
    h.PayloadType = 96;
    h.SSRC = 0x5EED;
    bytes = *vf::transcoder::MarshalRtp(h, std::vector<uint8_t>(kPacketSize - 12, 0x42), 0);
  }
  void Next(uint8_t* out) {
    std::memcpy(out, bytes.data(), bytes.size());
    out[2] = static_cast<uint8_t>(n >> 8);
    out[3] = static_cast<uint8_t>(n);
    uint32_t ts = n * 90;
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    int64_t t = nowNs();
    std::memcpy(out + 12, &t, sizeof t);
    ++n;
  }
};

// The comparison: a plain receive-and-forward loop with no buffer, one recv
// and one send per datagram, on a socket made like the relay's.
class PlainForwarder {
 public:
  explicit PlainForwarder(uint16_t sinkPort) {
    in_ = UniqueFd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int off = 0;
    ::setsockopt(in_.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    if (::bind(in_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
    timeval tv{0, kRcvTimeoutMs * 1000};
    ::setsockopt(in_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    out_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    connectTo(out_.Get(), sinkPort);
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(12000);
      while (!stop_.load(std::memory_order_relaxed)) {
        ssize_t n = ::recv(in_.Get(), buf.data(), buf.size(), 0);
        if (n < 0) continue;  // timeout: look at stop_
        (void)::send(out_.Get(), buf.data(), n, 0);
      }
    });
  }
  ~PlainForwarder() {
    stop_ = true;
    thread_.join();
  }
  uint16_t InputPort() const { return portOf(in_.Get()); }

 private:
  UniqueFd in_, out_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::unique_ptr<RtpRetranslator> newRelay(uint16_t sinkPort, int32_t spanMs = 30000) {
  vf::configs::Config config;
  config.RetranslatorVideoBufferSizeMs = spanMs;
  auto r = vf::transcoder::NewRTPRetranslator(config, ":0", fmt::format(":{}", sinkPort),
                                              vf::logger::Logger::Discard());
  if (!r.ok()) {
    std::fprintf(stderr, "relay: %s\n", std::string(r.status().message()).c_str());
    std::exit(1);
  }
  (*r)->Start();
  return std::move(*r);
}

// ---- 1. throughput ----

int64_t cpuNs(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

struct FloodResult {
  double pps = 0;             // packets per second arriving at the sink
  double cpuNsPerPacket = 0;  // CPU of the forwarder per forwarded packet
};

// A sender floods `inPort` while the sink counts arrivals. The forwarder's CPU
// is what the process used minus the sender, the sink and this thread: a
// figure that holds even when the three threads fight over two cores.
FloodResult flood(uint16_t inPort, int sinkFd, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::atomic<int64_t> sinkCpu{0}, senderCpu{0};
  std::thread sink([&] {
    constexpr int kBatch = 64;
    std::vector<uint8_t> area(kBatch * 2048);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    std::memset(msgs, 0, sizeof msgs);
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {area.data() + i * 2048, 2048};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop.load(std::memory_order_relaxed)) {
      int n = ::recvmmsg(sinkFd, msgs, kBatch, MSG_WAITFORONE, nullptr);
      if (n > 0) received.fetch_add(n, std::memory_order_relaxed);
      sinkCpu = cpuNs(CLOCK_THREAD_CPUTIME_ID);
    }
  });
  std::thread sender([&] {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    connectTo(fd.Get(), inPort);
    constexpr int kBatch = 64;
    std::vector<uint8_t> area(kBatch * kPacketSize);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    std::memset(msgs, 0, sizeof msgs);
    RtpStream stream;
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {area.data() + i * kPacketSize, kPacketSize};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop.load(std::memory_order_relaxed)) {
      for (int i = 0; i < kBatch; ++i) stream.Next(area.data() + i * kPacketSize);
      (void)::sendmmsg(fd.Get(), msgs, kBatch, 0);
      senderCpu = cpuNs(CLOCK_THREAD_CPUTIME_ID);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm up
  auto sample = [&] {
    return std::array<int64_t, 5>{static_cast<int64_t>(received.load()),
                                  cpuNs(CLOCK_PROCESS_CPUTIME_ID), senderCpu.load(), sinkCpu.load(),
                                  cpuNs(CLOCK_THREAD_CPUTIME_ID)};
  };
  auto a = sample();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  auto b = sample();
  auto t1 = Clock::now();
  stop = true;
  sender.join();
  sink.join();
  FloodResult r;
  double packets = static_cast<double>(b[0] - a[0]);
  r.pps = packets / std::chrono::duration<double>(t1 - t0).count();
  double forwarderCpu =
      static_cast<double>((b[1] - a[1]) - (b[2] - a[2]) - (b[3] - a[3]) - (b[4] - a[4]));
  r.cpuNsPerPacket = packets > 0 ? forwarderCpu / packets : 0;
  return r;
}

// ---- 2. latency ----

struct Percentiles {
  double p50 = 0, p99 = 0;
  size_t count = 0;
};

// Sends `count` packets at `pps` to `inPort`; the sink timestamps each one.
// Before measuring, `warmup` packets go out in quick bursts: enough of them
// bring the relay's buffer to its steady state, where each insertion evicts
// one packet and memory is reused rather than newly faulted in.
Percentiles pacedLatency(uint16_t inPort, int sinkFd, int pps, int count, int warmup) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  connectTo(fd.Get(), inPort);
  RtpStream stream;
  std::vector<uint8_t> pkt(kPacketSize);
  for (int i = 0; i < warmup; ++i) {
    stream.Next(pkt.data());
    (void)::send(fd.Get(), pkt.data(), pkt.size(), 0);
    if (i % 32 == 31) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  while (::recv(sinkFd, pkt.data(), pkt.size(), MSG_DONTWAIT) >= 0) {
  }

  std::vector<int64_t> lat;
  lat.reserve(count);
  std::atomic<bool> stop{false};
  std::thread sink([&] {
    std::vector<uint8_t> buf(2048);
    while (!stop.load(std::memory_order_relaxed)) {
      ssize_t n = ::recv(sinkFd, buf.data(), buf.size(), 0);
      int64_t now = nowNs();
      if (n < 20) continue;
      int64_t sent;
      std::memcpy(&sent, buf.data() + 12, sizeof sent);
      lat.push_back(now - sent);
    }
  });
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  const long stepNs = 1'000'000'000L / pps;
  for (int i = 0; i < count; ++i) {
    next.tv_nsec += stepNs;
    if (next.tv_nsec >= 1'000'000'000L) {
      next.tv_nsec -= 1'000'000'000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    stream.Next(pkt.data());
    (void)::send(fd.Get(), pkt.data(), pkt.size(), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  sink.join();
  Percentiles p;
  p.count = lat.size();
  if (lat.empty()) return p;
  std::sort(lat.begin(), lat.end());
  p.p50 = lat[lat.size() / 2] / 1000.0;
  p.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] / 1000.0;
  return p;
}

// ---- 3. memory ----

long rssBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

size_t bufferedCount(const RtpRetranslator& r) {
  size_t n = 0;
  for (uint32_t s = 0; s < 65536; ++s) n += r.GetFromBuffer(static_cast<uint16_t>(s)).ok();
  return n;
}

struct MemoryFigures {
  size_t packetSize = 0;
  size_t n1 = 0, n2 = 0;
  double bytesPerPacket = 0;
  long fixedBytes = 0;
};

// Runs in a fresh child process: fills a relay's buffer with `n1`, then `n2`
// packets of `size` bytes and reports the resident growth per packet.
MemoryFigures measureMemory(size_t size) {
  MemoryFigures m;
  m.packetSize = size;
  UniqueFd sink = udpOnLoopback();
  long before = rssBytes();
  auto relay = newRelay(portOf(sink.Get()));
  UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  connectTo(sender.Get(), relay->InputPort());
  vf::transcoder::RtpHeader h;
  h.PayloadType = 96;
  const std::vector<uint8_t> payload(size - 12, 0x42);
  uint32_t sent = 0;
  // Sends in small bursts and waits until each burst is buffered, so that
  // nothing is dropped; 1 ms of RTP time per packet keeps all 30000 of them
  // within the 30 s span.
  auto fillTo = [&](uint32_t target) {
    while (sent < target) {
      uint32_t burst = std::min<uint32_t>(64, target - sent);
      for (uint32_t i = 0; i < burst; ++i, ++sent) {
        h.SequenceNumber = static_cast<uint16_t>(sent);
        h.Timestamp = sent * 90;
        auto bytes = *vf::transcoder::MarshalRtp(h, payload, 0);
        (void)::send(sender.Get(), bytes.data(), bytes.size(), 0);
      }
      for (int spin = 0; spin < 1000; ++spin) {
        if (relay->GetFromBuffer(static_cast<uint16_t>(sent - 1)).ok()) break;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
  };
  fillTo(100);
  m.fixedBytes = rssBytes() - before;
  m.n1 = 2000;
  fillTo(static_cast<uint32_t>(m.n1));
  m.n1 = bufferedCount(*relay);
  long rss1 = rssBytes();
  fillTo(30000);
  m.n2 = bufferedCount(*relay);
  long rss2 = rssBytes();
  m.bytesPerPacket = static_cast<double>(rss2 - rss1) / static_cast<double>(m.n2 - m.n1);
  relay->Stop();
  return m;
}

MemoryFigures memoryInChild(size_t size) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    MemoryFigures m = measureMemory(size);
    (void)!::write(fds[1], &m, sizeof m);
    ::_exit(0);
  }
  ::close(fds[1]);
  MemoryFigures m;
  if (::read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) std::abort();
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return m;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  double seconds = 1.5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
  }

  // Memory first, in child processes forked before any thread exists.
  std::vector<MemoryFigures> memory;
  for (size_t size : {200u, 1200u}) memory.push_back(memoryInChild(size));

  std::printf("== throughput: %zu-byte RTP at full speed, %d alternating rounds of %.1f s\n",
              kPacketSize, rounds, seconds);
  std::vector<double> relayRates, plainRates, directRates, relayCpu, plainCpu;
  for (int r = 0; r < rounds; ++r) {
    {
      // The ceiling set by the sender and the receiver alone.
      UniqueFd sink = udpOnLoopback(8 << 20);
      directRates.push_back(flood(portOf(sink.Get()), sink.Get(), seconds).pps);
    }
    {
      UniqueFd sink = udpOnLoopback(8 << 20);
      PlainForwarder plain(portOf(sink.Get()));
      auto f = flood(plain.InputPort(), sink.Get(), seconds);
      plainRates.push_back(f.pps);
      plainCpu.push_back(f.cpuNsPerPacket);
    }
    {
      UniqueFd sink = udpOnLoopback(8 << 20);
      auto relay = newRelay(portOf(sink.Get()));
      auto f = flood(relay->InputPort(), sink.Get(), seconds);
      relay->Stop();
      relayRates.push_back(f.pps);
      relayCpu.push_back(f.cpuNsPerPacket);
    }
    std::printf(
        "  round %d: direct %7.0f pkt/s | plain %7.0f pkt/s %5.2f us CPU/pkt | relay %7.0f "
        "pkt/s %5.2f us CPU/pkt | ratio %.2f\n",
        r + 1, directRates.back(), plainRates.back(), plainCpu.back() / 1000, relayRates.back(),
        relayCpu.back() / 1000, relayRates.back() / plainRates.back());
  }
  double plainMed = median(plainRates), relayMed = median(relayRates);
  double plainCpuMed = median(plainCpu), relayCpuMed = median(relayCpu);
  std::printf(
      "  median:  direct %7.0f pkt/s | plain %7.0f pkt/s | relay %7.0f pkt/s | ratio %.2f "
      "(goal >= 0.90)\n",
      median(directRates), plainMed, relayMed, relayMed / plainMed);
  std::printf("  forwarding capacity per core: plain %.0f pkt/s, relay %.0f pkt/s, ratio %.2f\n",
              1e9 / plainCpuMed, 1e9 / relayCpuMed, plainCpuMed / relayCpuMed);

  // Three alternating rounds per path; medians of the rounds' percentiles.
  // Steady state: 35000 warm-up packets fill the 30 s buffer (1 ms of RTP
  // time per packet) so that it evicts one packet per insertion. Growth: a
  // fresh relay whose buffer takes new memory for every packet.
  constexpr int kPps = 10000, kCount = 10000, kWarmup = 35000, kLatRounds = 3;
  std::printf("== latency at %d packets/s, %d packets per path and round, %d rounds (us)\n", kPps,
              kCount, kLatRounds);
  enum Path { kDirect, kPlain, kRelay, kRelayGrowing, kPaths };
  const char* names[kPaths] = {"direct", "plain", "relay", "relay, buffer growing"};
  std::vector<double> p50[kPaths], p99[kPaths];
  for (int round = 0; round < kLatRounds; ++round) {
    for (int path = 0; path < kPaths; ++path) {
      UniqueFd sink = udpOnLoopback(8 << 20);
      Percentiles p;
      if (path == kDirect) {
        p = pacedLatency(portOf(sink.Get()), sink.Get(), kPps, kCount, kWarmup);
      } else if (path == kPlain) {
        PlainForwarder plain(portOf(sink.Get()));
        p = pacedLatency(plain.InputPort(), sink.Get(), kPps, kCount, kWarmup);
      } else {
        auto relay = newRelay(portOf(sink.Get()));
        p = pacedLatency(relay->InputPort(), sink.Get(), kPps, kCount,
                         path == kRelay ? kWarmup : 0);
        relay->Stop();
      }
      p50[path].push_back(p.p50);
      p99[path].push_back(p.p99);
    }
  }
  double d50 = median(p50[kDirect]), d99 = median(p99[kDirect]);
  for (int path = 0; path < kPaths; ++path) {
    double m50 = median(p50[path]), m99 = median(p99[path]);
    std::printf("  %-22s p50 %7.1f  p99 %7.1f  added p50 %6.1f  added p99 %6.1f\n", names[path],
                m50, m99, m50 - d50, m99 - d99);
  }
  std::printf(
      "  relay (steady state) adds p50 %.1f us (goal <= 20), p99 %.1f us (goal <= 100); "
      "beyond the plain loop: p50 %.1f, p99 %.1f\n",
      median(p50[kRelay]) - d50, median(p99[kRelay]) - d99,
      median(p50[kRelay]) - median(p50[kPlain]), median(p99[kRelay]) - median(p99[kPlain]));

  std::printf("== resident memory per buffered packet (fresh process per size)\n");
  for (const auto& m : memory) {
    std::printf(
        "  %4zu-byte packets: %.1f bytes each between %zu and %zu buffered = length + %.1f "
        "(goal <= +64); relay with 100 packets: %ld KiB\n",
        m.packetSize, m.bytesPerPacket, m.n1, m.n2, m.bytesPerPacket - m.packetSize,
        m.fixedBytes / 1024);
  }
  return 0;
}
