// What hostile input costs the running service, side by side for two builds
// of it (the first argument is the folder of the reference build's vidforge,
// by default the main build; the second this build's; the third, optional,
// a comma list of the parts to run: ids,nack,flood,cycles,garbage, all by default):
//   - ids: 100 AddVideoOutput/RemoveOutput cycles with a fresh 768 KiB
//     EventID each, and 100 with 256-byte ids: RSS growth and /metrics size;
//   - nack: one RequestNack of 650,000 entries: call time and log bytes;
//   - flood: 10 s of 1200-byte RTP packets as fast as one sender goes into
//     a running output's input port: the service's CPU share;
//   - cycles: 200 cycles of add, a 0.5 s flood, remove: the service's RSS
//     after 50, 100, 150 and 200 cycles;
//   - garbage: 10 s of RTP with random payloads at 500 packets/s into a VP9
//     output: the log bytes written meanwhile.
// Prints one table with the ratio of this build to the reference.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/proc_stats.h"
#include "e2e/service.h"
#include "fakes/mediacontroller/fake_mediacontroller.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace e2e = vf::e2e;

int64_t rssBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

struct Figures {
  double rssLongMiB = 0, metricsLongBytes = 0, refusedLong = 0;
  double rssShortMiB = 0, metricsShortBytes = 0;
  double nackSeconds = 0, nackLogBytes = 0;
  double floodPps = 0, floodCpuShare = 0;
  double cyclesRssMiB[5] = {0, 0, 0, 0, 0};  // at 0, 50, 100, 150, 200 cycles
  double garbageLogBytes = 0;
};

// A UDP socket connected to 127.0.0.1:`port`; the caller closes it.
int senderTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return fd;
}

// Sends `count` RTP packets with valid headers and random payloads of 100 to
// 1200 bytes at `perSecond` to 127.0.0.1:`port`.
void garbage(int port, int count, int perSecond) {
  const int fd = senderTo(port);
  uint32_t x = 0x5EED;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> d(12 + 100 + next() % 1100);
    for (auto& b : d) b = static_cast<uint8_t>(next());
    d[0] = 0x80;
    d[1] = static_cast<uint8_t>(96 | ((i % 10 == 9) ? 0x80 : 0));
    d[2] = static_cast<uint8_t>(i >> 8);
    d[3] = static_cast<uint8_t>(i);
    // Ten packets to a timestamp of a 90 kHz stream, one SSRC.
    const uint32_t ts = static_cast<uint32_t>(i / 10) * 3600;
    for (int k = 0; k < 4; ++k) d[4 + k] = static_cast<uint8_t>(ts >> (24 - 8 * k));
    for (int k = 0; k < 4; ++k) d[8 + k] = static_cast<uint8_t>(0xBADC0DEu >> (24 - 8 * k));
    (void)::send(fd, d.data(), d.size(), 0);
    std::this_thread::sleep_until(start + i * 1000ms / perSecond);
  }
  ::close(fd);
}

// Sends 1200-byte RTP packets (VP8 payload type 96, counting sequence
// numbers) from one socket to 127.0.0.1:`port` as fast as it can for
// `seconds`; returns the packets sent.
uint64_t flood(int port, double seconds) {
  const int fd = senderTo(port);
  constexpr int kBatch = 32;
  std::vector<std::vector<uint8_t>> packets(kBatch, std::vector<uint8_t>(1200, 0x5a));
  mmsghdr msgs[kBatch] = {};
  iovec iov[kBatch];
  uint64_t sent = 0;
  uint16_t seq = 0;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    for (int i = 0; i < kBatch; ++i) {
      auto& p = packets[i];
      p[0] = 0x80;
      p[1] = 96;
      p[2] = static_cast<uint8_t>(seq >> 8);
      p[3] = static_cast<uint8_t>(seq);
      ++seq;
      iov[i] = {p.data(), p.size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::sendmmsg(fd, msgs, kBatch, 0);
    if (n > 0) sent += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return sent;
}

// Adds output `id` towards `target`; its input port, or 0.
int addOutput(e2e::Service& s, const std::string& id, int target) {
  vidforge::AddVideoOutputResponse resp;
  auto st = s.Api().AddVideoOutput(e2e::Ctx().get(), e2e::AddRequest(id, "e1", target), &resp);
  return st.ok() ? resp.inputaddress().port() : 0;
}

// Removes output `id` and waits (at most 10 s) until its worker is gone; log
// lines are not parsed for it: with 768 KiB ids they are megabytes each.
void removeOutput(e2e::Service& s, const std::string& id) {
  vidforge::RemoveOutputRequest rm;
  rm.set_id(id);
  vidforge::RemoveOutputResponse rmResp;
  s.Api().RemoveOutput(e2e::Ctx().get(), rm, &rmResp);
  const auto until = Clock::now() + 10s;
  while (!s.Workers().empty() && Clock::now() < until) std::this_thread::sleep_for(10ms);
}

std::string metricsText(int port) {
  httplib::Client http("127.0.0.1", port);
  auto res = http.Get("/metrics");
  return res ? res->body : "";
}

// 100 cycles with ids of `idBytes` and event ids of `eventBytes`.
void cycles(e2e::Service& s, int target, int http, size_t idBytes, size_t eventBytes,
            double& rssMiB, double& metricsBytes, double* refused) {
  const int64_t before = rssBytes(s.Pid());
  for (int i = 0; i < 100; ++i) {
    std::string id = std::to_string(i) + "-";
    id.resize(idBytes, 'i');
    std::string ev = std::to_string(i) + "-";
    ev.resize(eventBytes, 'e');
    vidforge::AddVideoOutputResponse resp;
    auto st = s.Api().AddVideoOutput(e2e::Ctx().get(), e2e::AddRequest(id, ev, target), &resp);
    if (!st.ok()) {
      if (refused != nullptr) *refused += 1;
      continue;
    }
    removeOutput(s, id);
  }
  rssMiB = double(rssBytes(s.Pid()) - before) / (1 << 20);
  metricsBytes = double(metricsText(http).size());
}

Figures measure(const std::string& dir, const std::string& parts) {
  Figures f;
  const std::string names[] = {"ids", "ids", "nack", "flood", "cycles", "garbage"};
  e2e::UseServiceDir(dir);
  auto mc = vf::fakes::FakeMediaController::Start();
  if (!mc.ok()) return f;
  const int target = e2e::FreePortRange(2);
  for (int part = 0; part < 6; ++part) {
    if (parts.find(names[part]) == std::string::npos) continue;
    e2e::ServicePorts ports;
    const auto env = e2e::BaseEnv(ports, (*mc)->Address(), 60000);
    auto s = e2e::Service::Start(env);
    if (!s->WaitReady()) {
      fmt::print(stderr, "service in {} did not start\n", dir);
      return f;
    }
    fmt::print(stderr, "{}: part {}\n", dir, part);
    if (part == 0) {
      cycles(*s, target, ports.http, 8, 768 * 1024, f.rssLongMiB, f.metricsLongBytes,
             &f.refusedLong);
    } else if (part == 1) {
      cycles(*s, target, ports.http, 256, 256, f.rssShortMiB, f.metricsShortBytes, nullptr);
    } else if (part == 3) {
      const int in = addOutput(*s, "o1", target);
      if (in == 0) continue;
      std::this_thread::sleep_for(1s);  // the worker starts
      const double cpu0 = vf::bench::CpuSeconds(s->Pid());
      const auto start = Clock::now();
      const uint64_t sent = flood(in, 10);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      f.floodCpuShare = (vf::bench::CpuSeconds(s->Pid()) - cpu0) / seconds;
      f.floodPps = double(sent) / seconds;
    } else if (part == 5) {
      vidforge::AddVideoOutputResponse resp;
      auto st = s->Api().AddVideoOutput(
          e2e::Ctx().get(), e2e::AddRequest("g1", "e1", target, vidforge::VP9, vidforge::VP8),
          &resp);
      if (!st.ok()) continue;
      std::this_thread::sleep_for(1s);  // the worker starts
      const size_t logBefore = s->Stdout().size();
      garbage(resp.inputaddress().port(), 5000, 500);
      std::this_thread::sleep_for(1s);  // lines still on their way
      f.garbageLogBytes = double(s->Stdout().size() - logBefore);
    } else if (part == 4) {
      f.cyclesRssMiB[0] = double(rssBytes(s->Pid())) / (1 << 20);
      for (int i = 1; i <= 200; ++i) {
        const std::string id = fmt::format("c{}", i);
        const int in = addOutput(*s, id, target);
        if (in != 0) flood(in, 0.5);
        removeOutput(*s, id);
        if (i % 50 == 0) f.cyclesRssMiB[i / 50] = double(rssBytes(s->Pid())) / (1 << 20);
      }
    } else {
      vidforge::AddVideoOutputResponse resp;
      s->Api().AddVideoOutput(e2e::Ctx().get(), e2e::AddRequest("o1", "e1", target), &resp);
      vidforge::RequestNackRequest req;
      req.set_id("o1");
      for (uint32_t i = 0; i < 650000; ++i) req.add_nacks()->set_packetid(i % 65536);
      const size_t logBefore = s->Stdout().size();
      google::protobuf::Empty empty;
      const auto start = Clock::now();
      s->Api().RequestNack(e2e::Ctx(60s).get(), req, &empty);
      f.nackSeconds = std::chrono::duration<double>(Clock::now() - start).count();
      std::this_thread::sleep_for(1s);  // lines still on their way
      f.nackLogBytes = double(s->Stdout().size() - logBefore);
    }
  }
  e2e::UseServiceDir("");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string reference = argc > 1 ? argv[1] : "/work/main/build/cmd/vidforge";
  const std::string current = argc > 2 ? argv[2] : e2e::ServiceDir();
  const std::string parts = argc > 3 ? argv[3] : "ids,nack,flood,cycles,garbage";
  const Figures a = measure(reference, parts);
  const Figures b = measure(current, parts);
  struct Row {
    const char* name;
    double a, b;
  } rows[] = {
      {"768 KiB EventIDs x100: adds refused", a.refusedLong, b.refusedLong},
      {"768 KiB EventIDs x100: RSS growth (MiB)", a.rssLongMiB, b.rssLongMiB},
      {"768 KiB EventIDs x100: /metrics (bytes)", a.metricsLongBytes, b.metricsLongBytes},
      {"256-byte ids x100: RSS growth (MiB)", a.rssShortMiB, b.rssShortMiB},
      {"256-byte ids x100: /metrics (bytes)", a.metricsShortBytes, b.metricsShortBytes},
      {"650,000-entry NACK: call time (s)", a.nackSeconds, b.nackSeconds},
      {"650,000-entry NACK: log bytes", a.nackLogBytes, b.nackLogBytes},
      {"10 s flood: packets/s sent", a.floodPps, b.floodPps},
      {"10 s flood: service CPU (cores)", a.floodCpuShare, b.floodCpuShare},
      {"flood cycles: RSS at start (MiB)", a.cyclesRssMiB[0], b.cyclesRssMiB[0]},
      {"flood cycles: RSS after 50 (MiB)", a.cyclesRssMiB[1], b.cyclesRssMiB[1]},
      {"flood cycles: RSS after 100 (MiB)", a.cyclesRssMiB[2], b.cyclesRssMiB[2]},
      {"flood cycles: RSS after 150 (MiB)", a.cyclesRssMiB[3], b.cyclesRssMiB[3]},
      {"flood cycles: RSS after 200 (MiB)", a.cyclesRssMiB[4], b.cyclesRssMiB[4]},
      {"10 s VP9 garbage: log bytes", a.garbageLogBytes, b.garbageLogBytes},
  };
  fmt::print("{:<42} {:>14} {:>14} {:>10}\n", "figure", "reference", "this build", "ratio");
  for (const auto& r : rows) {
    if (r.a == 0 && r.b == 0) continue;  // a part not run
    fmt::print("{:<42} {:>14.2f} {:>14.2f} {:>10.4f}\n", r.name, r.a, r.b,
               r.a != 0 ? r.b / r.a : 0.0);
  }
  return 0;
}
