// Runs the worker and gst-launch-1.0 side by side on the same pipeline text
// and the same live RTP input, and prints what each costs: CPU seconds per
// second of stream, peak resident memory, and the times from exec to the
// pipeline's PAUSED and PLAYING states, with the ratios worker / gst-launch.
//
//   pipeworker_bench [-seconds=N] [-rounds=N] [-keyint=N] [-case=vp8-h264|h264-vp8|vp8-vp8]
//
// exec->PAUSED does not depend on the input; exec->PLAYING waits for the
// first decodable input frame, so it includes up to -keyint frames of waiting.
// Both programs log every bus message (the worker always, gst-launch with -m).
// Needs the GStreamer plug-in registry warm (source scripts/env.sh first).
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include "common/proc_stats.h"
#include "harness.h"
#include "tools/flags/flags.h"

namespace vf::workertest {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Measures the worker against gst-launch-1.0 on one pipeline. run reads the flags, picks a
// CaseText and calls runRound once per round, alternating which program starts first. runRound
// starts one sender pipeline that sends the same live RTP stream to two input ports. It starts
// each program as a Side whose watcher thread times the PAUSED and PLAYING log lines from process
// start, and each Drain counts what that program sends out. After warm-up it samples CPU, peak
// memory and output bytes for a fixed wall time, and run prints per-round rows, medians and ratios
// of the medians.
struct CaseText {
  const char* name;
  const char* inEncoding;
  const char* depay;
  const char* decoder;
  const char* senderEncoder;  // {keyint}: key-frame distance
  // The encoder and sender half appended to kInputHalf; its only placeholder is {outPort}, filled
  // in by pipelineText.
  const char* tail;
};

// The service's texts (image freeze on, its default), 640x360 at 25 fps.
constexpr const char* kInputHalf =
    "rtpbin name=rtpbin udpsrc name=udpsrc address=127.0.0.1 port={inPort} "
    "caps=application/x-rtp,media=(string)video,clock-rate=(int)90000,encoding-name={enc} ! "
    "rtpbin. rtpbin. ! {depay} name=rtpdepay ! {decoder} name=decoder ! queue ! "
    "imagefreeze allow-replace=true is-live=true ! videoconvert ! videoscale add-borders=true ! "
    "videorate ! video/x-raw,width=640,height=360,pixel-aspect-ratio=1/1,framerate=25/1 ! queue ! ";
constexpr const char* kH264Tail =
    "x264enc name=encoder speed-preset=ultrafast tune=zerolatency bitrate=800 aud=false "
    "key-int-max=108000 vbv-buf-capacity=200 option-string=slice-max-size=1300:scenecut=100 ! "
    "video/x-h264,profile=baseline ! rtph264pay pt=96 ! "
    "application/x-rtp,media=(string)video,clock-rate=(int)90000,ssrc=(uint)1234,"
    "encoding-name=(string)H264 ! udpsink name=udpsink host=127.0.0.1 port={outPort}";
constexpr const char* kVp8Tail =
    "vp8enc name=encoder end-usage=cbr target-bitrate=800000 deadline=1 min-quantizer=40 "
    "max-quantizer=60 ! rtpvp8pay pt=96 ! "
    "application/x-rtp,media=(string)video,clock-rate=(int)90000,ssrc=(uint)1234,"
    "encoding-name=(string)VP8 ! udpsink name=udpsink host=127.0.0.1 port={outPort}";
// The sender-side encoders: runRound fills {keyint} from -keyint, and with config-interval=-1
// rtph264pay resends the parameter sets with every key frame, so a receiver that joins late can
// decode.
constexpr const char* kVp8Sender = "vp8enc deadline=1 keyframe-max-dist={keyint} ! rtpvp8pay pt=96";
constexpr const char* kH264Sender =
    "x264enc tune=zerolatency speed-preset=ultrafast key-int-max={keyint} ! rtph264pay pt=96 "
    "config-interval=-1";

// run picks a case by exact name; the names are distinct, so at most one matches.
const CaseText kCases[] = {
    {"vp8-h264", "VP8", "rtpvp8depay", "vp8dec", kVp8Sender, kH264Tail},
    {"h264-vp8", "H264", "rtph264depay", "avdec_h264", kH264Sender, kVp8Tail},
    {"vp8-vp8", "VP8", "rtpvp8depay", "vp8dec", kVp8Sender, kVp8Tail},
};

// Two separate formats because each half has its own placeholders. For vp8-h264 with inPort 5000,
// the first half reads udpsrc port=5000 and encoding-name=VP8 into rtpvp8depay and vp8dec, then
// the x264enc tail follows.
std::string pipelineText(const CaseText& c, int inPort, int outPort) {
  return fmt::format(fmt::runtime(kInputHalf), fmt::arg("inPort", inPort),
                     fmt::arg("enc", c.inEncoding), fmt::arg("depay", c.depay),
                     fmt::arg("decoder", c.decoder)) +
         fmt::format(fmt::runtime(c.tail), fmt::arg("outPort", outPort));
}

// gst-launch-1.0 escapes each argument as one token, so it gets the words.
std::vector<std::string> splitBlanks(const std::string& s) {
  std::vector<std::string> out;
  // The texts hold no quoted blanks, so splitting on whitespace keeps each element, property and
  // caps string whole.
  std::istringstream in(s);
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

// Receives and counts what a program sends to its target.
struct Drain {
  UdpReceiver socket;
  std::atomic<long> bytes{0};
  std::atomic<bool> stop{false};
  // The thread starts from the member initializer; it is declared after socket and the counters,
  // so they exist before it runs. The 100 ms receive timeout bounds how long stop takes to be
  // noticed.
  std::thread reader{[this] {
    while (!stop) {
      if (auto d = socket.Recv(100ms)) bytes += long(d->size());
    }
  }};
  ~Drain() {
    // Stop and join in the body, before the members are destroyed, so the reader never touches a
    // destroyed socket.
    stop = true;
    reader.join();
  }
};

// One measured program and the log lines that show its pipeline's states.
struct Side {
  Side(const char* n, std::string paused, std::string playing)
      : name(n), pausedLine(std::move(paused)), playingLine(std::move(playing)) {}
  const char* name;
  std::string pausedLine, playingLine;
  std::unique_ptr<Process> proc;
  // Written by the watcher thread and read only after runRound joins it.
  std::optional<double> pausedMs, playingMs;
  std::thread watcher;
};

struct Round {
  // Index 0 is the worker and index 1 is gst-launch-1.0, in the same order as sides.
  double cpu[2], rss[2], paused[2], playing[2], kbps[2];
};

std::optional<Round> runRound(const CaseText& c, int seconds, int64_t keyint, bool workerFirst) {
  // Each program gets its own input port, so both decode a copy of the same sender stream.
  int inA = FreePort(SOCK_DGRAM), inB = FreePort(SOCK_DGRAM);
  Drain outA, outB;
  GstPipeline sender(fmt::format(
      "videotestsrc is-live=true pattern=ball ! video/x-raw,width=640,height=360,framerate=25/1 ! "
      "{} ! multiudpsink clients=127.0.0.1:{},127.0.0.1:{}",
      fmt::format(fmt::runtime(c.senderEncoder), fmt::arg("keyint", keyint)), inA, inB));
  if (!sender.Ok()) {
    fmt::print(stderr, "sender pipeline failed\n");
    return std::nullopt;
  }
  std::this_thread::sleep_for(500ms);  // the input is live before either starts

  // The worker prints its own line format; gst-launch-1.0 prints the -m form. Each pair is matched
  // against that program's stdout.
  Side sides[2] = {
      {"pipeworker", "[pipeline0] STATE-CHANGED - State changed from READY to PAUSED\n",
       "[pipeline0] STATE-CHANGED - State changed from PAUSED to PLAYING\n"},
      {"gst-launch-1.0",
       "from element \"pipeline0\" (state-changed): GstMessageStateChanged, "
       "old-state=(GstState)ready, new-state=(GstState)paused",
       "from element \"pipeline0\" (state-changed): GstMessageStateChanged, "
       "old-state=(GstState)paused, new-state=(GstState)playing"}};
  auto startSide = [&](int i) {
    Side* s = &sides[i];
    if (i == 0) {
      s->proc = Process::Start(
          WorkerSpawn({"-port=" + std::to_string(FreePort(SOCK_STREAM)),
                       "-pipeline=" + pipelineText(c, inA, outA.socket.Port()), "-pingTimeout=0"}));
    } else {
      auto args = splitBlanks(pipelineText(c, inB, outB.socket.Port()));
      args.insert(args.begin(), "-m");
      s->proc = Process::Start("/usr/bin/gst-launch-1.0", args);
    }
    s->watcher = std::thread([s] {
      auto since = [s] {
        return std::chrono::duration<double, std::milli>(Clock::now() - s->proc->StartedAt())
            .count();
      };
      // PLAYING is only waited for after PAUSED is seen, and each wait has its own 20 s limit;
      // both times count from the process start.
      if (s->proc->WaitStdout(s->pausedLine, 20s)) s->pausedMs = since();
      if (s->proc->WaitStdout(s->playingLine, 20s)) s->playingMs = since();
    });
  };
  // The program started first may gain an edge in start-up time, so run alternates the order
  // across rounds.
  startSide(workerFirst ? 0 : 1);
  startSide(workerFirst ? 1 : 0);
  // Joining both watchers before reading pausedMs and playingMs means neither thread is still
  // writing them.
  for (auto& s : sides) s.watcher.join();
  for (auto& s : sides) {
    if (!s.pausedMs || !s.playingMs) {
      fmt::print(stderr, "{} never reached PLAYING\n{}\n{}\n", s.name, s.proc->Stdout(),
                 s.proc->Stderr());
      return std::nullopt;
    }
  }
  std::this_thread::sleep_for(2s);  // warm-up
  double cpu0[2];
  // Byte and CPU baselines are taken after warm-up, so start-up work is not counted in the rates.
  long bytes0[2] = {outA.bytes, outB.bytes};
  for (int i = 0; i < 2; ++i) cpu0[i] = bench::CpuSeconds(sides[i].proc->Pid());
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  long bytes1[2] = {outA.bytes, outB.bytes};
  Round r;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = sides[i].proc->Pid();
    // CPU seconds per wall second; 0.3 s of CPU over 15 s of wall time gives 0.02.
    r.cpu[i] = (bench::CpuSeconds(pid) - cpu0[i]) / wall;
    // VmHWM is a high-water mark, so it includes start-up. It is read in KiB, and run divides by
    // 1024 to print MiB.
    r.rss[i] = double(bench::StatusField(pid, "VmHWM"));
    r.paused[i] = *sides[i].pausedMs;
    r.playing[i] = *sides[i].playingMs;
    // For example, 1,500,000 bytes over 15 s gives 1500000*8/1000/15 = 800 kbit/s.
    r.kbps[i] = double(bytes1[i] - bytes0[i]) * 8 / 1000 / wall;
    // A program that died during the window would give a meaningless CPU rate, so the whole round
    // is dropped.
    if (!sides[i].proc->Running()) {
      fmt::print(stderr, "{} ended during the run\n", sides[i].name);
      return std::nullopt;
    }
  }
  return r;  // the Process destructors kill and reap both
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With an even count it averages the two middle values, so {1,3,5,7} gives 4. run ensures at
  // least one round, so the vector is never empty.
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int run(int argc, char** argv) {
  flags::FlagSet fs("pipeworker_bench");
  int64_t* seconds = fs.Int("seconds", 15, "measured seconds per round");
  int64_t* rounds = fs.Int("rounds", 3, "rounds (the start order alternates)");
  int64_t* keyint = fs.Int("keyint", 5, "key-frame distance of the input, in frames");
  std::string* caseName = fs.String("case", "vp8-h264", "vp8-h264, h264-vp8 or vp8-vp8");
  fs.ParseOrExit(argc, argv);
  const CaseText* c = nullptr;
  for (const auto& k : kCases)
    if (*caseName == k.name) c = &k;
  // Zero or negative values would give empty medians, a zero wall time or a key-frame distance the
  // encoders can't use, so they are rejected with exit code 2.
  if (c == nullptr || *rounds < 1 || *seconds < 1 || *keyint < 1) {
    fmt::print(stderr, "bad arguments\n{}", fs.Usage());
    return 2;
  }
  // GStreamer must be initialized before runRound builds the in-process sender pipeline.
  gst_init(nullptr, nullptr);
  fmt::print("case {}: input 640x360@25 live RTP, key frame every {} frames, {} s per round\n",
             c->name, *keyint, *seconds);
  fmt::print("{:>5} {:>15} {:>9} {:>13} {:>16} {:>17} {:>10}\n", "round", "program", "cpu s/s",
             "peak RSS MiB", "exec->PAUSED ms", "exec->PLAYING ms", "out kbit/s");
  std::vector<double> cpu[2], rss[2], paused[2], playing[2];
  const char* names[2] = {"pipeworker", "gst-launch-1.0"};
  for (int i = 0; i < *rounds; ++i) {
    // Rounds 1, 3, 5, and so on start the worker first; the even-numbered rounds start
    // gst-launch-1.0 first.
    auto r = runRound(*c, int(*seconds), *keyint, i % 2 == 0);
    if (!r) return 1;
    for (int s = 0; s < 2; ++s) {
      fmt::print("{:>5} {:>15} {:>9.4f} {:>13.1f} {:>16.1f} {:>17.1f} {:>10.0f}\n", i + 1, names[s],
                 r->cpu[s], r->rss[s] / 1024, r->paused[s], r->playing[s], r->kbps[s]);
      cpu[s].push_back(r->cpu[s]);
      rss[s].push_back(r->rss[s]);
      paused[s].push_back(r->paused[s]);
      playing[s].push_back(r->playing[s]);
    }
  }
  for (int s = 0; s < 2; ++s) {
    fmt::print(
        "median {:>15}: cpu {:.4f} s/s, peak RSS {:.1f} MiB, exec->PAUSED {:.1f} ms, "
        "exec->PLAYING {:.1f} ms\n",
        names[s], median(cpu[s]), median(rss[s]) / 1024, median(paused[s]), median(playing[s]));
  }
  // Each ratio divides one median by another rather than taking the median of the per-round
  // ratios.
  fmt::print(
      "ratio pipeworker/gst-launch-1.0: cpu {:.3f}, peak RSS {:.3f}, exec->PAUSED {:.3f}, "
      "exec->PLAYING {:.3f}\n",
      median(cpu[0]) / median(cpu[1]), median(rss[0]) / median(rss[1]),
      median(paused[0]) / median(paused[1]), median(playing[0]) / median(playing[1]));
  return 0;
}

}  // namespace
}  // namespace vf::workertest

int main(int argc, char** argv) { return vf::workertest::run(argc, argv); }
