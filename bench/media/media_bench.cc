// What the media path costs and delivers, side by side: the service with each
// media profile, and ffmpeg doing the same RTP -> RTP transcode, fed the same
// live numbered frames on loopback and read back by the same receiver.
//
//  table    per codec pair and side: glass-to-glass latency p50/p99 over the
//           direct path (sender -> receiver, no transcoder; its absolute
//           figures are printed as the floor), the transcoder's CPU (the
//           worker's or ffmpeg's utime + stime per second), SSIM and PSNR of
//           the decoded output against the source frames drawn at the output
//           size (matched by frame number; ffmpeg's ssim and psnr filters),
//           bitrate held (payload bits received / requested), frame rate held
//           (distinct frames read / requested), worker restarts, the longest
//           gap between frames read. Then ratios between the sides.
//  density  per side, how many simultaneous outputs of one VP8 -> H.264 360p
//           input hold >= 99% of the requested frame rate on every output.
//
//  robustness  per media profile, how the output rides out input loss,
//           jitter, a sender restart, a size change and a pause: see
//           robustness.cc.
//
//   media_bench [-part=table|density|robustness|all] [flags; -h lists them]
//
// -before=DIR adds the side "before": the realtime profile of the service
// built in DIR (another worktree's build/cmd/vidforge), run beside this
// build's, with its ratios as "rt/before".
//
// Each service side (standard, realtime, before) runs once per image-freeze
// setting of -imagefreeze (default both): "realtime+if" with
// USE_GST_IMAGEFREEZE=true, the service's default, "realtime-if" with false.
// The ratios are per setting ("rt/std+if"), then each profile's own
// image-freeze cost ("rea if-(-if)": latency with it less without it).
//
// Latency of a frame: from its last RTP packet leaving the sender to its
// decoded picture with that number read at the receiver. A side the service
// cannot run (a media profile it does not know) prints "n/a".
//
// Prints figures and ratios; asserts nothing about time. Needs the GStreamer
// plug-in registry warm (source scripts/env.sh first; run.sh does).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gst/gst.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numeric>
#include <set>
#include <sstream>

#include "bench_service.h"
#include "common/proc_stats.h"
#include "e2e/service.h"
#include "media.h"
#include "robustness.h"
#include "tools/flags/flags.h"
#include "worker/process.h"

namespace vf::mediabench {
namespace {

using namespace std::chrono_literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return kNaN;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size())));
  return v[i];
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) out.push_back(part);
  return out;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A UDP port of 127.0.0.1 free a moment ago whose next port is free too
// (ffmpeg's RTP input takes both, the second for RTCP).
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
  throw std::runtime_error("no free pair of UDP ports");
}

std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream in(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(in, dir, ':');) {
    const std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// ---------------------------------------------------------------------------
// What is measured.

struct Pair {
  std::string name;
  const Codec* in;
  const Codec* out;
  int width, height, fps;
  int inKbps, outKbps;
};

std::vector<Pair> allPairs() {
  auto c = [](const char* n) { return CodecByName(n); };
  return {
      {"vp8-h264", c("vp8"), c("h264"), 640, 360, 25, 1500, 800},
      {"h264-vp8", c("h264"), c("vp8"), 640, 360, 25, 1500, 800},
      {"h264-h264", c("h264"), c("h264"), 640, 360, 25, 1500, 800},
      {"vp8-vp9", c("vp8"), c("vp9"), 640, 360, 25, 1500, 800},
      {"h264-h265", c("h264"), c("h265"), 640, 360, 25, 1500, 800},
      {"vp8-h264-720p30", c("vp8"), c("h264"), 1280, 720, 30, 3500, 2000},
  };
}

struct Options {
  double seconds = 10, warmup = 2;
  int qualityFrames = 100;
  std::string workdir;
  std::string ffmpeg;
  int vpxCpuUsed = 8;
  bool relay = false;
  bool verbose = false;
  std::string beforeDir;  // another build's service folder: the side "before"
};

struct Result {
  std::string na;                 // why the side has no figures; empty when it ran
  double p50 = kNaN, p99 = kNaN;  // absolute, ms
  double cpu = kNaN;              // transcoder CPU seconds per second
  double ssim = kNaN, psnr = kNaN;
  double bitrateHeld = kNaN, fpsHeld = kNaN;
  int restarts = 0;
  double maxGapMs = kNaN;
  int64_t lost = 0, unreadable = 0;
};

// ---------------------------------------------------------------------------
// Transcoders: what sits between the sender and the receiver.

class Transcoder {
 public:
  virtual ~Transcoder() = default;
  // Where the input goes.
  virtual int InputPort() const = 0;
  // CPU seconds used so far by the transcoding process(es).
  virtual double CpuSeconds() = 0;
  // Processes replaced since the start (a restarted worker).
  virtual int Restarts() { return 0; }
};

// The receiver itself: the floor.
class Direct final : public Transcoder {
 public:
  explicit Direct(int port) : port_(port) {}
  int InputPort() const override { return port_; }
  double CpuSeconds() override { return 0; }

 private:
  int port_;
};

// Starts the service with MEDIA_PROFILE=profile; nullptr and `why` (with the
// service's own line about it, if any) when it does not know profiles or
// refuses this one.
std::unique_ptr<Instance> startService(const std::string& profile, bool imagefreeze,
                                       std::string* why) {
  std::string said;
  auto inst = StartService(profile, {.udpPorts = 400, .imagefreeze = imagefreeze}, why, &said);
  if (!said.empty()) *why += ": " + said;
  return inst;
}

// The service of one side (a label such as "realtime+if", see SideLabel):
// its media profile from this build, or for the side "before" the realtime
// profile of the build in o.beforeDir, so that a change to the realtime texts
// is measured against the texts it replaces in one run; image-freeze as the
// label says.
std::unique_ptr<Instance> startSide(const std::string& label, const Options& o, std::string* why) {
  const auto [side, imagefreeze] = ParseSideLabel(label);
  if (side != "before") return startService(side, imagefreeze, why);
  e2e::UseServiceDir(o.beforeDir);
  auto inst = startService("realtime", imagefreeze, why);
  e2e::UseServiceDir("");
  return inst;
}

vidforge::AddVideoOutputRequest outputRequest(const Pair& p, const std::string& id, int target) {
  return OutputRequest(id, target, {p.in->name, p.out->name, p.width, p.height, p.fps, p.outKbps});
}

// The workers of one service: CPU of every worker seen, including ended ones
// (their last reading), and how many were seen.
class WorkerCpu {
 public:
  explicit WorkerCpu(pid_t service) : service_(service) {}
  double Seconds() {
    for (pid_t p : e2e::ChildrenNamed(service_, "pipeworker")) {
      const double cpu = bench::CpuSeconds(p);
      if (cpu > 0 || !last_.count(p)) last_[p] = std::max(last_[p], cpu);
    }
    double sum = 0;
    for (const auto& [pid, cpu] : last_) sum += cpu;
    return sum;
  }
  size_t Seen() const { return last_.size(); }

 private:
  pid_t service_;
  std::map<pid_t, double> last_;
};

class ServiceOutput final : public Transcoder {
 public:
  // Throws `why` when the output cannot be added.
  ServiceOutput(Instance& inst, const Pair& p, const std::string& id, int target)
      : cpu_(inst.service->Pid()), output_(inst, outputRequest(p, id, target)) {
    cpu_.Seconds();
  }
  int InputPort() const override { return output_.InputPort(); }
  double CpuSeconds() override { return cpu_.Seconds(); }
  int Restarts() override { return std::max(0, int(cpu_.Seen()) - 1); }

 private:
  WorkerCpu cpu_;
  AddedOutput output_;  // its end lets the worker go before the next side starts
};

// The ffmpeg arguments of the encoder side for `out`, mirroring the
// pipeline's rate, size and bitrate.
std::vector<std::string> ffmpegEncoder(const Pair& p, const Options& o) {
  const std::string k = std::to_string(p.outKbps) + "k";
  const std::string n = p.out->name;
  if (n == "h264")
    return {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v",
            "baseline", "-b:v", k, "-maxrate", k, "-bufsize",
            // a 200 ms buffer, as the pipeline's
            std::to_string(p.outKbps / 5) + "k", "-g", "108000", "-x264-params",
            "slice-max-size=1300:scenecut=100"};
  if (n == "h265")
    return {"-c:v", "libx265", "-preset", "ultrafast", "-tune",        "zerolatency",
            "-b:v", k,         "-g",      "108000",    "-x265-params", "log-level=error"};
  const std::vector<std::string> vpx = {"-deadline",
                                        "realtime",
                                        "-cpu-used",
                                        std::to_string(n == "vp9" ? o.vpxCpuUsed : -o.vpxCpuUsed),
                                        "-lag-in-frames",
                                        "0",
                                        "-b:v",
                                        k,
                                        "-minrate",
                                        k,
                                        "-maxrate",
                                        k,
                                        "-g",
                                        "108000"};
  std::vector<std::string> args = {"-c:v", n == "vp9" ? "libvpx-vp9" : "libvpx"};
  args.insert(args.end(), vpx.begin(), vpx.end());
  if (n == "vp9") args.insert(args.end(), {"-row-mt", "1", "-strict", "experimental"});
  return args;
}

class Ffmpeg final : public Transcoder {
 public:
  Ffmpeg(const Pair& p, const Options& o, int target) {
    port_ = freeRtpPort();
    sdp_ = fmt::format("{}/in-{}.sdp", o.workdir, port_);
    {
      std::ofstream f(sdp_);
      f << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=mediabench\nc=IN IP4 127.0.0.1\nt=0 0\n"
        << "m=video " << port_ << " RTP/AVP 96\na=rtpmap:96 " << p.in->encoding << "/90000\n";
      if (std::string(p.in->name) == "h264") f << "a=fmtp:96 packetization-mode=1\n";
    }
    std::vector<std::string> args = {"-hide_banner",
                                     "-loglevel",
                                     o.verbose ? "warning" : "error",
                                     "-nostdin",
                                     "-protocol_whitelist",
                                     "file,udp,rtp",
                                     "-fflags",
                                     "nobuffer",
                                     "-flags",
                                     "low_delay",
                                     "-i",
                                     sdp_,
                                     "-an",
                                     "-vf",
                                     fmt::format("scale={}:{}", p.width, p.height),
                                     "-r",
                                     std::to_string(p.fps),
                                     "-pix_fmt",
                                     "yuv420p"};
    auto enc = ffmpegEncoder(p, o);
    args.insert(args.end(), enc.begin(), enc.end());
    args.insert(args.end(), {"-payload_type", "96", "-ssrc", "1234", "-f", "rtp",
                             fmt::format("rtp://127.0.0.1:{}?pkt_size=1200", target)});
    if (o.verbose) {
      std::string line = "ffmpeg";
      for (auto& a : args) line += " " + a;
      fmt::print("  {}\n", line);
    }
    verbose_ = o.verbose;
    proc_ = workertest::Process::Start(o.ffmpeg, args);
    // Its input socket is bound once the SDP is read; give it a moment.
    std::this_thread::sleep_for(500ms);
    if (!proc_->Running()) throw std::runtime_error("ffmpeg ended: " + proc_->Stderr());
  }
  ~Ffmpeg() override {
    if (verbose_) {
      const auto err = proc_->Stderr();
      fmt::print("  ffmpeg said (end): {}\n",
                 err.substr(err.size() > 1500 ? err.size() - 1500 : 0));
    }
    proc_->Signal(SIGTERM);
    if (!proc_->WaitExit(3s)) {
      proc_->Signal(SIGKILL);
      proc_->WaitExit(3s);
    }
    ::unlink(sdp_.c_str());
  }
  int InputPort() const override { return port_; }
  double CpuSeconds() override {
    if (proc_->Running()) last_ = bench::CpuSeconds(proc_->Pid());
    return last_;
  }
  int Restarts() override { return proc_->Running() ? 0 : 1; }

 private:
  int port_ = 0;
  std::string sdp_;
  std::unique_ptr<workertest::Process> proc_;
  double last_ = 0;
  bool verbose_ = false;
};

// ---------------------------------------------------------------------------
// Quality: the received pictures against the source frames of the same
// numbers, drawn at the received size.

std::pair<double, double> quality(const Options& o, const std::string& received,
                                  const Receiver::Window& w) {
  if (w.qualityNumbers.empty()) return {kNaN, kNaN};
  const std::string ref = received + ".ref";
  {
    FILE* f = std::fopen(ref.c_str(), "wb");
    if (f == nullptr) return {kNaN, kNaN};
    std::vector<uint8_t> frame(I420Size(w.width, w.height));
    for (int64_t k : w.qualityNumbers) {
      RenderFrame(k, w.width, w.height, frame.data());
      std::fwrite(frame.data(), 1, frame.size(), f);
    }
    std::fclose(f);
  }
  const std::string raw = fmt::format("-f rawvideo -pix_fmt yuv420p -s {}x{}", w.width, w.height);
  const std::string cmd = fmt::format(
      "'{}' -hide_banner -nostdin {} -i '{}' {} -i '{}' -filter_complex "
      "'[0:v]split[a][b];[1:v]split[c][d];[a][c]ssim;[b][d]psnr' -f null - 2>&1",
      o.ffmpeg, raw, received, raw, ref);
  std::string text;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    ::pclose(p);
  }
  ::unlink(ref.c_str());
  auto after = [&](const std::string& key) {
    const size_t pos = text.find(key);
    if (pos == std::string::npos) return kNaN;
    return std::strtod(text.c_str() + pos + key.size(), nullptr);
  };
  return {after("All:"), after("average:")};
}

// ---------------------------------------------------------------------------
// One side of one pair.

Result runSide(const Pair& p, const std::string& side, Instance* inst, const Options& o) {
  Result r;
  const bool floor = side == "floor";
  const Codec& rxCodec = floor ? *p.in : *p.out;
  const std::string qfile = fmt::format("{}/{}-{}.yuv", o.workdir, p.name, side);
  Receiver rx(rxCodec, qfile, o.qualityFrames);
  if (!rx.Ok()) {
    r.na = "receiver failed";
    return r;
  }
  std::unique_ptr<Transcoder> t;
  try {
    if (floor)
      t = std::make_unique<Direct>(rx.Port());
    else if (side == "ffmpeg")
      t = std::make_unique<Ffmpeg>(p, o, rx.Port());
    else
      t = std::make_unique<ServiceOutput>(*inst, p, p.name + "-" + side, rx.Port());
  } catch (const std::exception& e) {
    r.na = e.what();
    return r;
  }
  // With -relay, the input goes through a pass-through relay, the point
  // where impaired input will be made.
  std::unique_ptr<UdpRelay> relay;
  int dest = t->InputPort();
  if (o.relay) {
    relay = std::make_unique<UdpRelay>(dest);
    dest = relay->Port();
  }
  Sender tx({p.in, p.width, p.height, p.fps, p.inKbps, 2 * p.fps}, dest);
  if (!tx.Ok()) {
    r.na = "sender failed";
    return r;
  }
  if (!rx.WaitFirst(20s)) {
    r.na = "no output";
    return r;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
  const int64_t firstFrame = tx.FramesSent();
  const double cpu0 = t->CpuSeconds();
  rx.StartWindow();
  const auto ws = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  const auto we = Clock::now();
  rx.EndWindow();
  const double cpu1 = t->CpuSeconds();
  const int64_t lastFrame = tx.FramesSent();
  // Frames sent in the window that are still on their way get a moment.
  std::this_thread::sleep_for(1s);
  tx.Stop();
  const double wall = std::chrono::duration<double>(we - ws).count();

  std::vector<double> lat;
  for (int64_t k = firstFrame; k < lastFrame; ++k) {
    auto s = tx.SentAt(k);
    if (!s) continue;
    if (auto got = rx.ReadAt(k))
      lat.push_back(msBetween(*s, *got));
    else
      ++r.lost;
  }
  r.p50 = percentile(lat, 50);
  r.p99 = percentile(lat, 99);
  auto w = rx.Result();
  r.unreadable = w.unreadable;
  r.cpu = floor ? kNaN : (cpu1 - cpu0) / wall;
  r.restarts = t->Restarts();
  r.bitrateHeld = double(w.payloadBytes) * 8 / wall / (floor ? p.inKbps : p.outKbps) / 1000;
  r.fpsHeld = double(w.frames.size()) / wall / p.fps;
  Clock::time_point prev = ws;
  double gap = 0;
  std::vector<Clock::time_point> times;
  for (auto& [k, at] : w.frames) times.push_back(at);
  std::sort(times.begin(), times.end());
  for (auto at : times) {
    gap = std::max(gap, msBetween(prev, at));
    prev = at;
  }
  r.maxGapMs = std::max(gap, msBetween(prev, we));
  std::tie(r.ssim, r.psnr) = quality(o, qfile, w);
  ::unlink(qfile.c_str());
  return r;
}

// ---------------------------------------------------------------------------
// Printing.

std::string num(double v, int prec, int width) {
  if (std::isnan(v)) return fmt::format("{:>{}}", "-", width);
  return fmt::format("{:>{}.{}f}", v, width, prec);
}

void printHeader() {
  fmt::print(
      "{:<16} {:<11} {:>8} {:>8} {:>7} {:>7} {:>7} {:>6} {:>6} {:>7} {:>7} {:>4} {:>7} {:>5} "
      "{:>5}\n",
      "pair", "side", "p50 +ms", "p99 +ms", "p50 ms", "p99 ms", "cpu s/s", "ssim", "psnr",
      "kbps/rq", "fps/rq", "rst", "gap ms", "lost", "unrd");
}

void printRow(const std::string& pair, const std::string& side, const Result& r,
              const Result& floor) {
  if (!r.na.empty()) {
    fmt::print("{:<16} {:<11} n/a ({})\n", pair, side, r.na);
    return;
  }
  // The added latency is over the floor; the floor's own figures are in the
  // absolute columns.
  const bool isFloor = side == "floor";
  const double p50 = isFloor ? kNaN : r.p50 - floor.p50;
  const double p99 = isFloor ? kNaN : r.p99 - floor.p99;
  fmt::print("{:<16} {:<11} {} {} {} {} {} {} {} {} {} {:>4} {} {:>5} {:>5}\n", pair, side,
             num(p50, 1, 8), num(p99, 1, 8), num(r.p50, 1, 7), num(r.p99, 1, 7), num(r.cpu, 3, 7),
             num(r.ssim, 4, 6), num(r.psnr, 2, 6), num(r.bitrateHeld, 3, 7), num(r.fpsHeld, 3, 7),
             r.restarts, num(r.maxGapMs, 0, 7), r.lost, r.unreadable);
}

// a / b for the columns where a ratio reads well; SSIM and PSNR as a
// difference (a - b), as their goals are stated.
void printRatio(const std::string& pair, const std::string& label, const Result& a, const Result& b,
                const Result& floor) {
  if (!a.na.empty() || !b.na.empty()) {
    fmt::print("{:<16} {:<11} n/a\n", pair, label);
    return;
  }
  auto ratio = [](double x, double y) { return y == 0 ? kNaN : x / y; };
  fmt::print("{:<16} {:<11} {} {} {} {} {} {} {} {} {}   (ratios; ssim and psnr as differences)\n",
             pair, label, num(ratio(a.p50 - floor.p50, b.p50 - floor.p50), 2, 8),
             num(ratio(a.p99 - floor.p99, b.p99 - floor.p99), 2, 8), num(ratio(a.p50, b.p50), 2, 7),
             num(ratio(a.p99, b.p99), 2, 7), num(ratio(a.cpu, b.cpu), 2, 7),
             num(a.ssim - b.ssim, 4, 6), num(a.psnr - b.psnr, 2, 6),
             num(ratio(a.bitrateHeld, b.bitrateHeld), 3, 7),
             num(ratio(a.fpsHeld, b.fpsHeld), 3, 7));
}

// What image-freeze costs a side: its latency and frame rate as differences
// (+if less -if), its CPU as a ratio.
void printFreezeCost(const std::string& pair, const std::string& label, const Result& on,
                     const Result& off) {
  if (!on.na.empty() || !off.na.empty()) {
    fmt::print("{:<16} {:<11} n/a\n", pair, label);
    return;
  }
  // Columns as the rows': p50 +ms, p99 +ms, (p50 ms, p99 ms), cpu, (ssim,
  // psnr, kbps/rq), fps/rq.
  fmt::print(
      "{:<16} {:<11} {} {} {:>7} {:>7} {} {:>6} {:>6} {:>7} {}   (latency and fps/rq as "
      "differences, cpu as a ratio)\n",
      pair, label, num(on.p50 - off.p50, 1, 8), num(on.p99 - off.p99, 1, 8), "", "",
      num(off.cpu == 0 ? kNaN : on.cpu / off.cpu, 2, 7), "", "", "",
      num(on.fpsHeld - off.fpsHeld, 3, 7));
}

int partTable(const std::vector<Pair>& pairs, const std::vector<std::string>& sides,
              const Options& o) {
  fmt::print(
      "\n== media table: {} s measured per side after {} s of warm-up, load {}\n"
      "latency: from a frame's last packet leaving the sender to its number read from the "
      "decoded picture at the receiver, added over the floor (the same path without a "
      "transcoder); cpu: the transcoding process (worker or ffmpeg) utime+stime per second\n",
      o.seconds, o.warmup, loadAverage());
  std::map<std::string, std::unique_ptr<Instance>> instances;
  std::map<std::string, std::string> refused;
  for (const auto& side : sides) {
    if (side == "ffmpeg") continue;
    std::string why;
    auto inst = startSide(side, o, &why);
    if (inst)
      instances[side] = std::move(inst);
    else
      refused[side] = why;
  }
  printHeader();
  for (const auto& p : pairs) {
    std::map<std::string, Result> res;
    std::vector<std::string> order = {"floor"};
    order.insert(order.end(), sides.begin(), sides.end());
    for (const auto& side : order) {
      Result r;
      if (refused.count(side))
        r.na = refused[side];
      else
        r = runSide(p, side, instances.count(side) ? instances[side].get() : nullptr, o);
      res[side] = r;
      printRow(p.name, side, r, res["floor"]);
      std::fflush(stdout);
    }
    const auto& fl = res["floor"];
    auto has = [&](const std::string& s) { return res.count(s) > 0; };
    // Per image-freeze setting; then each profile's cost of image-freeze.
    for (const char* f : {"+if", "-if"}) {
      const std::string rt = std::string("realtime") + f, std = std::string("standard") + f,
                        before = std::string("before") + f;
      if (has(rt) && has(std)) printRatio(p.name, std::string("rt/std") + f, res[rt], res[std], fl);
      if (has(rt) && has("ffmpeg"))
        printRatio(p.name, std::string("rt/ff") + f, res[rt], res["ffmpeg"], fl);
      if (has(std) && has("ffmpeg"))
        printRatio(p.name, std::string("ff/std") + f, res["ffmpeg"], res[std], fl);
      if (has(rt) && has(before))
        printRatio(p.name, std::string("rt/before") + f, res[rt], res[before], fl);
    }
    for (const char* side : {"realtime", "standard", "before"}) {
      const std::string on = std::string(side) + "+if", off = std::string(side) + "-if";
      if (has(on) && has(off))
        printFreezeCost(p.name, std::string(side).substr(0, 3) + " if-(-if)", res[on], res[off]);
    }
  }
  fmt::print(
      "(+if: the service with USE_GST_IMAGEFREEZE=true, its default; -if: with false. "
      "kbps/rq: RTP payload bits per second received / requested; fps/rq: distinct frames read "
      "per second / requested; rst: transcoder processes replaced; gap: longest time without a "
      "new frame; lost: frames sent in the window never read; unrd: pictures whose number could "
      "not be read. Machine shared with other work: see the load average above.)\n");
  return 0;
}

// ---------------------------------------------------------------------------
// density

// Counts, per socket, the distinct RTP timestamps (frames) that arrive.
class FrameCounters {
 public:
  explicit FrameCounters(size_t n) : fds_(n), ports_(n), frames_(n, 0), last_(n, -1) {
    for (size_t i = 0; i < n; ++i) fds_[i] = LoopbackUdp(&ports_[i], 1 << 21);
    thread_ = std::thread([this] { run(); });
  }
  ~FrameCounters() {
    stop_ = true;
    thread_.join();
  }
  int Port(size_t i) const { return ports_[i]; }
  std::vector<int64_t> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  void run() {
    std::vector<pollfd> p;
    for (auto& fd : fds_) p.push_back({fd.Get(), POLLIN, 0});
    uint8_t buf[65536];
    while (!stop_) {
      if (::poll(p.data(), p.size(), 100) <= 0) continue;
      for (size_t i = 0; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        ssize_t n;
        while ((n = ::recv(p[i].fd, buf, sizeof buf, MSG_DONTWAIT)) >= 12) {
          const int64_t ts = (int64_t(buf[4]) << 24) | (buf[5] << 16) | (buf[6] << 8) | buf[7];
          std::lock_guard lock(mu_);
          if (ts != last_[i]) ++frames_[i];
          last_[i] = ts;
        }
      }
    }
  }
  std::vector<sys::UniqueFd> fds_;
  std::vector<int> ports_;
  std::mutex mu_;
  std::vector<int64_t> frames_;  // guarded by mu_
  std::vector<int64_t> last_;    // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Copies every datagram it receives to each of its destinations.
class FanOut {
 public:
  explicit FanOut(std::vector<int> dests) : dests_(std::move(dests)) {
    fd_ = LoopbackUdp(&port_, 1 << 21);
    thread_ = std::thread([this] {
      uint8_t buf[65536];
      while (!stop_) {
        pollfd p{fd_.Get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n;
        while ((n = ::recv(fd_.Get(), buf, sizeof buf, MSG_DONTWAIT)) > 0)
          for (int d : dests_) SendTo(fd_.Get(), d, buf, size_t(n));
      }
    });
  }
  ~FanOut() {
    stop_ = true;
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  std::vector<int> dests_;
  sys::UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Whether n outputs of `p` on this side all hold >= 99% of the frame rate;
// the lowest share of the requested rate among them.
std::optional<double> densityStep(const Pair& p, const std::string& side, Instance* inst, int n,
                                  const Options& o) {
  FrameCounters rx(static_cast<size_t>(n));
  std::vector<std::unique_ptr<Transcoder>> ts;
  std::vector<int> inputs;
  try {
    for (int i = 0; i < n; ++i) {
      if (side == "ffmpeg")
        ts.push_back(std::make_unique<Ffmpeg>(p, o, rx.Port(size_t(i))));
      else
        ts.push_back(std::make_unique<ServiceOutput>(*inst, p, fmt::format("dens-{}", i),
                                                     rx.Port(size_t(i))));
      inputs.push_back(ts.back()->InputPort());
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "density {} x{}: {}\n", side, n, e.what());
    return std::nullopt;
  }
  FanOut fan(inputs);
  Sender tx({p.in, p.width, p.height, p.fps, p.inKbps, 2 * p.fps}, fan.Port());
  // Every output started (ffmpeg first probes its input), then the warm-up.
  const auto until = Clock::now() + 20s;
  for (;;) {
    const auto f = rx.Frames();
    if (std::all_of(f.begin(), f.end(), [](int64_t n) { return n > 0; })) break;
    if (Clock::now() > until) return 0.0;
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
  const auto f0 = rx.Frames();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  const auto f1 = rx.Frames();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double lowest = 1e9;
  for (int i = 0; i < n; ++i)
    lowest = std::min(lowest, double(f1[size_t(i)] - f0[size_t(i)]) / wall / p.fps);
  return lowest;
}

int partDensity(const Pair& p, const std::vector<std::string>& sides, int maxOutputs,
                const Options& o) {
  fmt::print(
      "\n== density: {} {}x{}@{}, outputs of one input until one falls below 99% of the "
      "requested frame rate ({} s per step), load {}\n",
      p.name, p.width, p.height, p.fps, o.seconds, loadAverage());
  std::map<std::string, int> held;
  for (const auto& side : sides) {
    std::unique_ptr<Instance> inst;
    if (side != "ffmpeg") {
      std::string why;
      inst = startSide(side, o, &why);
      if (!inst) {
        fmt::print("{:<11} n/a ({})\n", side, why);
        continue;
      }
    }
    // Doubling until a count fails, then halving the interval between the
    // highest count that held and the lowest that failed.
    auto holds = [&](int n) {
      auto lowest = densityStep(p, side, inst.get(), n, o);
      if (!lowest) return false;
      fmt::print("{:<11} {:>3} outputs: lowest frame rate held {:.3f}\n", side, n, *lowest);
      std::fflush(stdout);
      return *lowest >= 0.99;
    };
    int best = 0, failed = maxOutputs + 1;
    for (int n = 1; n <= maxOutputs; n = std::min(2 * n, n == maxOutputs ? 2 * n : maxOutputs)) {
      if (!holds(n)) {
        failed = n;
        break;
      }
      best = n;
    }
    while (failed - best > 1) {
      const int n = (best + failed) / 2;
      if (holds(n))
        best = n;
      else
        failed = n;
    }
    held[side] = best;
    fmt::print("{:<11} held {} outputs{}\n", side, best,
               best == maxOutputs ? " (the most tried: -density_max)" : "");
  }
  auto ratio = [&](const std::string& a, const std::string& b) {
    if (!held.count(a) || !held.count(b) || held[b] == 0) return std::string("n/a");
    return fmt::format("{:.2f}", double(held[a]) / held[b]);
  };
  for (const char* f : {"+if", "-if"}) {
    const std::string rt = std::string("realtime") + f, std = std::string("standard") + f;
    if (!held.count(rt) && !held.count(std)) continue;
    fmt::print("density ratios{}: realtime/standard {}, realtime/ffmpeg {}, ffmpeg/standard {}\n",
               f, ratio(rt, std), ratio(rt, "ffmpeg"), ratio("ffmpeg", std));
  }
  return 0;
}

}  // namespace
}  // namespace vf::mediabench

int main(int argc, char** argv) {
  using namespace vf::mediabench;
  ::signal(SIGPIPE, SIG_IGN);
  gst_init(nullptr, nullptr);
  vf::flags::FlagSet fs("media_bench");
  auto* part = fs.String("part", "table", "table, density, robustness or all");
  auto* rows = fs.String("rows", "", "pairs to run, comma-separated (default: all)");
  auto* sides = fs.String("sides", "standard,realtime,ffmpeg", "sides to run, comma-separated");
  auto* seconds = fs.Int("seconds", 10, "seconds measured per side (per step for density)");
  auto* warmup = fs.Int("warmup", 2, "seconds of warm-up after the first frame arrives");
  auto* qframes = fs.Int("quality_frames", 100, "pictures compared for SSIM/PSNR per side");
  auto* workdir =
      fs.String("workdir", "", "folder for the compared pictures (default: a /tmp one)");
  auto* ffmpeg = fs.String("ffmpeg", "ffmpeg", "the ffmpeg program");
  auto* cpuUsed = fs.Int("vpx_cpu_used", 8, "ffmpeg's libvpx -cpu-used");
  auto* relay = fs.Bool("relay", false, "send the input through a pass-through UDP relay");
  auto* densityPair = fs.String("density_pair", "vp8-h264", "the pair of the density part");
  auto* densityMax = fs.Int("density_max", 32, "most outputs tried in the density part");
  auto* events = fs.String("events", "", "robustness events, comma-separated (default: all)");
  auto* robustAfter = fs.Int("robust_seconds", 8, "seconds measured from each robustness event");
  auto* robustKeyint = fs.Int("robust_keyint", 300, "the robustness sender's key-frame distance");
  auto* verbose = fs.Bool("v", false, "print the ffmpeg command lines");
  auto* imagefreeze =
      fs.String("imagefreeze", "on,off",
                "USE_GST_IMAGEFREEZE of the service sides, comma-separated: on (the service's "
                "default), off; each service side runs once per setting, labelled +if / -if");
  auto* before = fs.String("before", "",
                           "another build's service folder (its cmd/vidforge): adds the side "
                           "\"before\", that build's realtime profile");
  fs.ParseOrExit(argc, argv);

  Options o;
  o.seconds = double(*seconds);
  o.warmup = double(*warmup);
  o.qualityFrames = int(*qframes);
  o.vpxCpuUsed = int(*cpuUsed);
  o.relay = *relay;
  o.verbose = *verbose;
  o.beforeDir = *before;
  o.ffmpeg = findProgram(*ffmpeg);
  if (o.ffmpeg.empty()) {
    fmt::print(stderr, "media_bench: {} not found (bench/media/install-ffmpeg.sh)\n", *ffmpeg);
    return 2;
  }
  o.workdir = *workdir;
  if (o.workdir.empty()) {
    char tmpl[] = "/tmp/mediabench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 2;
    o.workdir = tmpl;
  } else {
    ::mkdir(o.workdir.c_str(), 0755);
  }

  std::vector<Pair> pairs;
  const auto all = allPairs();
  const auto wanted = split(*rows);
  for (const auto& p : all)
    if (wanted.empty() || std::find(wanted.begin(), wanted.end(), p.name) != wanted.end())
      pairs.push_back(p);
  for (const auto& w : wanted)
    if (std::none_of(all.begin(), all.end(), [&](const Pair& p) { return p.name == w; })) {
      fmt::print(stderr, "media_bench: unknown pair {}; pairs:", w);
      for (const auto& p : all) fmt::print(stderr, " {}", p.name);
      fmt::print(stderr, "\n");
      return 2;
    }
  const auto baseSides = split(*sides);
  for (const auto& s : baseSides)
    if (s != "standard" && s != "realtime" && s != "ffmpeg" &&
        (s != "before" || o.beforeDir.empty())) {
      fmt::print(stderr,
                 "media_bench: unknown side {} (standard, realtime, ffmpeg; before with "
                 "-before)\n",
                 s);
      return 2;
    }
  std::vector<bool> freezeList;
  for (const auto& f : split(*imagefreeze)) {
    if (f != "on" && f != "off") {
      fmt::print(stderr, "media_bench: -imagefreeze takes on and off, not {}\n", f);
      return 2;
    }
    freezeList.push_back(f == "on");
  }
  if (freezeList.empty()) {
    fmt::print(stderr, "media_bench: -imagefreeze names no setting\n");
    return 2;
  }
  // Each service side once per image-freeze setting, next to each other.
  std::vector<std::string> sideList;
  for (const auto& s : baseSides) {
    if (s == "ffmpeg") {
      sideList.push_back(s);
      continue;
    }
    for (bool f : freezeList) sideList.push_back(SideLabel(s, f));
  }

  int rc = 0;
  try {
    if (*part == "table" || *part == "all") rc |= partTable(pairs, sideList, o);
    if (*part == "density" || *part == "all") {
      auto it = std::find_if(all.begin(), all.end(),
                             [&](const Pair& p) { return p.name == *densityPair; });
      if (it == all.end()) {
        fmt::print(stderr, "media_bench: unknown pair {}\n", *densityPair);
        rc = 2;
      } else {
        rc |= partDensity(*it, sideList, int(*densityMax), o);
      }
    }
    if (*part == "robustness" || *part == "all") {
      RobustnessOptions ro;
      for (const auto& s : sideList)
        if (s != "ffmpeg") ro.profiles.push_back(s);
      ro.beforeDir = o.beforeDir;
      ro.pairs = wanted;
      ro.events = split(*events);
      ro.after = double(*robustAfter);
      ro.keyInterval = int(*robustKeyint);
      rc |= PartRobustness(ro);
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "media_bench: {}\n", e.what());
    rc = 1;
  }
  if (workdir->empty()) ::rmdir(o.workdir.c_str());
  vf::e2e::Service::ReapWorkers(10s);
  return rc;
}
