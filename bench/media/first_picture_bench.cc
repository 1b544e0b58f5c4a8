// What a receiver sees of an output's first second when its input starts
// some seconds after the worker: the worker runs a media profile's text
// (VP8 -> H.264, 640x360 at 25 fps), started `-wait` seconds before a live
// sender of numbered frames. Per profile and image-freeze setting it prints
//
//  out/1s   pictures (distinct RTP timestamps) sent within 1 s of the first
//           output packet, and the requested rate for comparison
//  lead     how far the RTP timestamps run ahead of arrival: RTP time minus
//           arrival time between the first and the last output packet
//  then per playout receiver (rtpjitterbuffer with the given options, the
//  decoder, a sink that renders each picture at its timestamp; or ffmpeg
//  passing the stream on at its timestamps' pace, -re):
//  first    the first rendered picture's delay (sent -> rendered)
//  d<2s     the largest delay of the pictures rendered in the first 2 s
//  freeze   the longest time between two rendered pictures
//  steady   the median delay of the pictures rendered after the third second
//  fast     pictures rendered less than 10 ms after the previous one
//  skipped  frame numbers missing between the first and last rendered ones
//
// Each row runs the worker named by VF_TEST_PIPEWORKER (or this build's), so
// two builds are compared by running it twice. Prints figures; asserts
// nothing about time. Needs the GStreamer registry warm (scripts/env.sh).
//
//   first_picture_bench [-wait=4] [-seconds=6] [-players=...] [-trace=N]

#include <gst/gst.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "configs/gstconfig.h"
#include "media.h"
#include "tools/flags/flags.h"
#include "worker/harness.h"

namespace vf::mediabench {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 640, kHeight = 360, kFps = 25, kKbps = 800;

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t pos; (pos = s.find(sep, start)) != std::string::npos; start = pos + 1) {
    if (pos > start) out.push_back(s.substr(start, pos - start));
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

struct Packet {
  Clock::time_point at;
  uint32_t rtpTime;
};

struct Playout {
  double first = 0, startMax = 0, freeze = 0, steady = 0;
  int fast = 0, skipped = 0, rendered = 0;
};

Playout playout(Receiver& r, Sender& s, int64_t frames, int64_t trace) {
  std::vector<std::pair<int64_t, Clock::time_point>> shown;  // by number
  for (int64_t k = 0; k < frames; ++k) {
    if (auto at = r.ReadAt(k)) shown.emplace_back(k, *at);
  }
  Playout p;
  p.rendered = int(shown.size());
  if (shown.empty()) return p;
  std::sort(shown.begin(), shown.end(), [](auto& a, auto& b) { return a.second < b.second; });
  const auto t0 = shown.front().second;
  std::vector<double> steady;
  for (size_t i = 0; i < shown.size(); ++i) {
    const auto& [k, at] = shown[i];
    auto sent = s.SentAt(k);
    if (!sent) continue;
    const double d = msBetween(*sent, at);
    if (i == 0) p.first = d;
    if (at - t0 < 2s) p.startMax = std::max(p.startMax, d);
    if (i > 0) p.freeze = std::max(p.freeze, msBetween(shown[i - 1].second, at));
    if (at - t0 > 3s) steady.push_back(d);
    if (i > 0 && at - shown[i - 1].second < 10ms) ++p.fast;
    if (int64_t(i) < trace)
      fmt::print("      #{:<4} at {:6.0f} ms delay {:6.0f} ms\n", k, msBetween(t0, at), d);
  }
  std::sort(steady.begin(), steady.end());
  if (!steady.empty()) p.steady = steady[steady.size() / 2];
  int64_t lo = shown.front().first, hi = lo;
  for (auto& [k, at] : shown) {
    lo = std::min(lo, k);
    hi = std::max(hi, k);
  }
  p.skipped = int(hi - lo + 1 - int64_t(shown.size()));
  return p;
}

// A free even UDP port of 127.0.0.1 whose next one is free too (RTP, RTCP).
int freeRtpPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int port = 0;
    auto a = LoopbackUdp(&port);
    if (port % 2 != 0 || port >= 65534) continue;
    sockaddr_in next{};
    next.sin_family = AF_INET;
    next.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    next.sin_port = htons(static_cast<uint16_t>(port + 1));
    sys::UniqueFd b(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (::bind(b.Get(), reinterpret_cast<sockaddr*>(&next), sizeof next) == 0) return port;
  }
  return 0;
}

// One playout receiver: a GStreamer one (a jitter buffer, then the sink
// renders each picture at its timestamp), or "ffmpeg": ffmpeg reading the
// output at its timestamps' pace (-re, anchored at the first packet it
// reads; /usr/bin/ffmpeg, see install-ffmpeg.sh) and passing it on unchanged
// to a receiver that reads each picture as it arrives.
struct Player {
  std::string name;
  std::unique_ptr<Receiver> reader;
  int port = 0;  // where the output's packets go
  std::unique_ptr<workertest::Process> ffmpeg;
  std::string sdp;

  ~Player() {
    if (ffmpeg) {
      ffmpeg->Signal(SIGTERM);
      if (!ffmpeg->WaitExit(3s)) {
        ffmpeg->Signal(SIGKILL);
        ffmpeg->WaitExit(3s);
      }
    }
    if (!sdp.empty()) ::unlink(sdp.c_str());
  }
};

std::unique_ptr<Player> makePlayer(const std::string& name, const Codec& codec) {
  auto p = std::make_unique<Player>();
  p->name = name;
  if (name != "ffmpeg") {
    p->reader = std::make_unique<Receiver>(codec, "", 0, name);
    if (!p->reader->Ok()) return nullptr;
    p->port = p->reader->Port();
    return p;
  }
  p->reader = std::make_unique<Receiver>(codec, "", 0);
  p->port = freeRtpPort();
  if (!p->reader->Ok() || p->port == 0) return nullptr;
  p->sdp = fmt::format("/tmp/first_picture_bench-{}.sdp", p->port);
  {
    std::ofstream f(p->sdp);
    f << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=first\nc=IN IP4 127.0.0.1\nt=0 0\n"
      << "m=video " << p->port << " RTP/AVP 96\na=rtpmap:96 " << codec.encoding
      << "/90000\na=fmtp:96 packetization-mode=1\n";
  }
  p->ffmpeg = workertest::Process::Start(
      "/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-protocol_whitelist",
                          "file,udp,rtp", "-re", "-i", p->sdp, "-an", "-c:v", "copy", "-f", "rtp",
                          fmt::format("rtp://127.0.0.1:{}?pkt_size=1200", p->reader->Port())});
  return p;
}

void runRow(configs::MediaProfile profile, bool imagefreeze, int waitSeconds, int seconds,
            const std::vector<std::string>& players, int64_t trace) {
  const Codec& in = *CodecByName("vp8");
  const Codec& out = *CodecByName("h264");
  std::vector<std::unique_ptr<Player>> receivers;
  for (const auto& name : players) {
    receivers.push_back(makePlayer(name, out));
    if (receivers.back() == nullptr) {
      fmt::print(stderr, "receiver '{}' failed\n", name);
      return;
    }
  }
  // Every output packet is noted, then copied to each receiver.
  std::mutex mu;
  std::vector<Packet> packets;
  int copyPort = 0;
  sys::UniqueFd copyFd = LoopbackUdp(&copyPort);
  UdpRelay relay(receivers[0]->port, [&](std::vector<uint8_t>& p) {
    if (p.size() < 12) return true;
    const uint32_t ts = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
    {
      std::lock_guard lock(mu);
      packets.push_back({Clock::now(), ts});
    }
    for (size_t i = 1; i < receivers.size(); ++i)
      SendTo(copyFd.Get(), receivers[i]->port, p.data(), p.size());
    return true;
  });

  vidforge::Quality q;
  q.set_width(kWidth);
  q.set_height(kHeight);
  q.set_framerate(kFps);
  q.set_bitratekbitsec(kKbps);
  const int inPort = workertest::FreePort(SOCK_DGRAM);
  const std::string text =
      configs::BuildGstCommand(q, vidforge::VP8, vidforge::H264, inPort, relay.Port(), 96, 1234,
                               90000, imagefreeze, "127.0.0.1", profile);
  auto worker = workertest::StartWorker(workertest::FreePort(SOCK_STREAM), text, 0);
  if (!worker->WaitStdout("end NewGstreamer", 10s)) {
    fmt::print(stderr, "worker did not start\n{}\n", worker->Stdout());
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(waitSeconds));
  double load[1] = {0};
  getloadavg(load, 1);
  Sender sender({&in, kWidth, kHeight, kFps, kKbps, 2 * kFps}, inPort);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const int64_t frames = sender.FramesSent();
  sender.Stop();
  std::this_thread::sleep_for(500ms);

  std::vector<Packet> got;
  {
    std::lock_guard lock(mu);
    got = packets;
  }
  int firstSecond = 0;
  double lead = 0;
  if (!got.empty()) {
    std::map<uint32_t, bool> seen;
    for (auto& p : got) {
      if (p.at - got.front().at < 1s) seen[p.rtpTime] = true;
    }
    firstSecond = int(seen.size());
    const double rtpMs = double(uint32_t(got.back().rtpTime - got.front().rtpTime)) / 90.0;
    lead = rtpMs - msBetween(got.front().at, got.back().at);
  }
  const char* name = profile == configs::MediaProfile::kRealtime ? "realtime" : "standard";
  fmt::print("{:<9} freeze={:<3} load={:4.2f} out/1s={:3} (rate {}) lead={:6.0f} ms\n", name,
             imagefreeze ? "on" : "off", load[0], firstSecond, kFps, lead);
  for (size_t i = 0; i < receivers.size(); ++i) {
    const Playout p = playout(*receivers[i]->reader, sender, frames, trace);
    fmt::print(
        "    [{}] rendered={:3}/{:3} first={:6.0f} ms d<2s={:6.0f} ms freeze={:5.0f} ms "
        "steady={:6.0f} ms "
        "fast={:3} skipped={:3}\n",
        players[i], p.rendered, frames, p.first, p.startMax, p.freeze, p.steady, p.fast, p.skipped);
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace vf::mediabench

int main(int argc, char** argv) {
  using namespace vf::mediabench;
  ::signal(SIGPIPE, SIG_IGN);
  gst_init(nullptr, nullptr);
  vf::flags::FlagSet fs("first_picture_bench");
  auto* wait = fs.Int("wait", 4, "seconds between the worker's start and the first input");
  auto* seconds = fs.Int("seconds", 6, "seconds of input per row");
  auto* rows = fs.String("rows", "standard:on,standard:off,realtime:on,realtime:off",
                         "profile:imagefreeze rows, comma-separated");
  auto* playersFlag =
      fs.String("players", "rtpjitterbuffer;ffmpeg",
                "the playout receivers, separated by ';': a jitter buffer's element "
                "text (GStreamer) or ffmpeg");
  auto* trace = fs.Int("trace", 0, "rendered pictures listed per receiver (number, time, delay)");
  fs.ParseOrExit(argc, argv);
  const auto players = split(*playersFlag, ';');
  if (players.empty()) return 2;
  for (const auto& row : split(*rows, ',')) {
    const auto parts = split(row, ':');
    if (parts.size() != 2) return 2;
    runRow(parts[0] == "realtime" ? vf::configs::MediaProfile::kRealtime
                                  : vf::configs::MediaProfile::kStandard,
           parts[1] == "on", int(*wait), int(*seconds), players, *trace);
  }
  return 0;
}
