// Measures the CPU that the real worker takes for one output, per output
// codec at three sizes, and fits the output cost model of the admission
// (base + factor[codec] x output megapixels per second) to it.
//
//   capacity_bench [-seconds=N] [-warmup=N] [-codecs=H264,VP8,...]
//
// Each case runs the service's own pipeline text (BuildGstCommand) in the
// worker, fed with live 640x360@25 VP8 RTP on loopback, one case at a time;
// the worker's utime + stime over the measured seconds, divided by the
// wall time, is its CPU seconds per second. Per codec, a least-squares line
// over the sizes gives its factor (slope) and an intercept; the base is the
// median intercept. The factors the service uses are printed beside the
// fitted ones, as ratios. Other processes on the machine leave the worker's
// own CPU seconds as they are, but a worker that cannot keep real time takes
// less than real time would need: a row whose output frame rate (RTP marker
// bits per second) is below 90% of the asked rate is marked "*" and left out
// of the fit.
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>

#include "common/proc_stats.h"
#include "configs/gstconfig.h"
#include "harness.h"
#include "tools/flags/flags.h"
#include "vidforge/capacity/cost.h"
#include "vidforge/vidforge.pb.h"

namespace vf::workertest {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Size {
  int width, height;
};

// The H.263 encoder links only at its picture formats.
std::vector<Size> sizesOf(vidforge::Codecs codec) {
  if (codec == vidforge::H263) return {{176, 144}, {352, 288}, {704, 576}};
  return {{320, 180}, {640, 360}, {1280, 720}};
}

constexpr int kFps = 25;

// Receives and counts what the worker sends to its target.
struct Sink {
  UdpReceiver socket;
  std::atomic<long> packets{0};
  std::atomic<long> frames{0};  // packets with the RTP marker bit: a frame's last
  std::atomic<bool> stop{false};
  std::thread reader{[this] {
    while (!stop) {
      if (auto d = socket.Recv(100ms)) {
        ++packets;
        if (d->size() >= 2 && ((*d)[1] & 0x80) != 0) ++frames;
      }
    }
  }};
  ~Sink() {
    stop = true;
    reader.join();
  }
};

struct Sample {
  double megapixels;
  double cpu;
  double packetsPerSecond;
  double framesPerSecond;
  bool realTime() const { return framesPerSecond >= 0.9 * kFps; }
};

std::optional<Sample> measure(vidforge::Codecs codec, Size size, int warmup, int seconds) {
  const int inPort = FreePort(SOCK_DGRAM);
  Sink sink;
  vidforge::Quality q;
  q.set_width(size.width);
  q.set_height(size.height);
  q.set_framerate(kFps);
  q.set_bitratekbitsec(800);
  const std::string text = configs::BuildGstCommand(
      q, vidforge::VP8, codec, inPort, sink.socket.Port(), 96, 1234, 90000, true, "127.0.0.1");
  auto worker = StartWorker(FreePort(SOCK_STREAM), text, 0);
  GstPipeline sender(fmt::format(
      "videotestsrc is-live=true pattern=ball ! video/x-raw,width=640,height=360,framerate=25/1 ! "
      "vp8enc deadline=1 keyframe-max-dist=25 ! rtpvp8pay pt=96 ! udpsink host=127.0.0.1 port={}",
      inPort));
  if (!sender.Ok()) {
    fmt::print(stderr, "sender pipeline failed\n");
    return std::nullopt;
  }
  // A slow encoder (VP9) may take seconds to its first packet on a loaded
  // machine: the warm-up starts with it.
  const auto firstBy = Clock::now() + 20s;
  while (sink.packets == 0 && worker->Running() && Clock::now() < firstBy)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(std::chrono::seconds(warmup));
  if (!worker->Running() || sink.packets == 0) {
    fmt::print(stderr, "{} {}x{}: the worker sends nothing\n{}\n", vidforge::Codecs_Name(codec),
               size.width, size.height, worker->Stdout());
    return std::nullopt;
  }
  const pid_t pid = worker->Pid();
  const double cpu0 = bench::CpuSeconds(pid);
  const long packets0 = sink.packets;
  const long frames0 = sink.frames;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  Sample s;
  s.megapixels = capacity::MegapixelsPerSecond(size.width, size.height, kFps);
  s.cpu = (bench::CpuSeconds(pid) - cpu0) / wall;
  s.packetsPerSecond = double(sink.packets - packets0) / wall;
  s.framesPerSecond = double(sink.frames - frames0) / wall;
  return s;  // the Process destructor kills and reaps the worker
}

// Least-squares line y = a + b x over the rows that kept real time;
// nothing with fewer than two.
std::optional<std::pair<double, double>> fit(const std::vector<Sample>& all) {
  std::vector<Sample> v;
  for (const auto& s : all)
    if (s.realTime()) v.push_back(s);
  if (v.size() < 2) return std::nullopt;
  double n = double(v.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& s : v) {
    sx += s.megapixels;
    sy += s.cpu;
    sxx += s.megapixels * s.megapixels;
    sxy += s.megapixels * s.cpu;
  }
  const double den = n * sxx - sx * sx;
  if (den == 0) return std::nullopt;
  const double b = (n * sxy - sx * sy) / den;
  return std::make_pair((sy - b * sx) / n, b);
}

int run(int argc, char** argv) {
  flags::FlagSet fs("capacity_bench");
  int64_t* seconds = fs.Int("seconds", 6, "measured seconds per case");
  int64_t* warmup = fs.Int("warmup", 3, "seconds from the worker's start to the measurement");
  std::string* codecList =
      fs.String("codecs", "H263,H263P,H264,H264HP,VP8,H265,VP9", "output codecs, by name");
  fs.ParseOrExit(argc, argv);
  std::vector<vidforge::Codecs> codecs;
  std::istringstream in(*codecList);
  for (std::string name; std::getline(in, name, ',');) {
    vidforge::Codecs c;
    if (!vidforge::Codecs_Parse(name, &c)) {
      fmt::print(stderr, "unknown codec {}\n{}", name, fs.Usage());
      return 2;
    }
    codecs.push_back(c);
  }
  if (codecs.empty() || *seconds < 1 || *warmup < 1) {
    fmt::print(stderr, "bad arguments\n{}", fs.Usage());
    return 2;
  }
  gst_init(nullptr, nullptr);
  fmt::print("input 640x360@25 VP8 live RTP; output at {} fps; {} s per case after {} s\n", kFps,
             *seconds, *warmup);
  fmt::print("{:>7} {:>10} {:>8} {:>10} {:>12} {:>10} {:>8}\n", "codec", "size", "Mpx/s", "cpu s/s",
             "model cores", "out pkt/s", "out fps");
  std::map<std::string, std::vector<Sample>> samples;
  for (auto codec : codecs) {
    for (auto size : sizesOf(codec)) {
      auto s = measure(codec, size, int(*warmup), int(*seconds));
      if (!s) return 1;
      const double model = capacity::OutputCost(codec, size.width, size.height, kFps);
      fmt::print("{:>7} {:>10} {:>8.2f} {:>10.3f} {:>12.3f} {:>10.0f} {:>7.1f}{}\n",
                 vidforge::Codecs_Name(codec), fmt::format("{}x{}", size.width, size.height),
                 s->megapixels, s->cpu, model, s->packetsPerSecond, s->framesPerSecond,
                 s->realTime() ? " " : "*");
      std::fflush(stdout);
      samples[vidforge::Codecs_Name(codec)].push_back(*s);
    }
  }
  fmt::print("\n{:>7} {:>11} {:>12} {:>13} {:>18}\n", "codec", "intercept", "fitted factor",
             "model factor", "fitted/model");
  std::vector<double> intercepts;
  for (auto codec : codecs) {
    auto line = fit(samples[vidforge::Codecs_Name(codec)]);
    const double model = capacity::CodecFactor(codec).value_or(0);
    if (!line) {
      fmt::print("{:>7} {:>11} {:>12} {:>13.4f} {:>18}\n", vidforge::Codecs_Name(codec), "-", "-",
                 model, "fewer than 2 real-time rows");
      continue;
    }
    auto [a, b] = *line;
    intercepts.push_back(a);
    fmt::print("{:>7} {:>11.3f} {:>12.4f} {:>13.4f} {:>18.2f}\n", vidforge::Codecs_Name(codec), a,
               b, model, model > 0 ? b / model : 0.0);
  }
  if (intercepts.empty()) return 0;
  std::sort(intercepts.begin(), intercepts.end());
  const double base = intercepts[intercepts.size() / 2];
  fmt::print("base (median intercept): fitted {:.3f}, model {:.3f}, ratio {:.2f}\n", base,
             capacity::kBaseCores, base / capacity::kBaseCores);
  return 0;
}

}  // namespace
}  // namespace vf::workertest

int main(int argc, char** argv) { return vf::workertest::run(argc, argv); }
