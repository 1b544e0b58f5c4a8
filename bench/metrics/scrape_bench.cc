// "/metrics" with many live outputs, side by side in one run:
//   before  the exposition of the two service-wide families only (the
//           request-time histogram of the control methods and the per-event
//           gauge), with the outputs spread over events;
//   after   the same plus every output's series, the worker CPU time and
//           memory read from /proc during the scrape, and what each worker
//           sent, read from its control service (Stats) during the scrape;
//   after, no Stats   the same outputs without a worker port, so no Stats
//           call: what the Stats reading adds.
// Each output's worker is a real child process (sleep), so the /proc reads
// are those of the service; the Stats calls go over loopback TCP to one gRPC
// server of this process listening on one port per output, as the workers'
// control servers would. Prints the scrape time (median and p99), the
// exposition size, and the ratios; also the cost the relay's counting adds
// per packet. Asserts nothing.
//
//   scrape_bench [outputs (100)] [scrapes per round (200)]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gstproto/gstreamer.grpc.pb.h"
#include "vidforge/metrics/metrics.h"
#include "vidforge/metrics/output_metrics.h"
#include "vidforge/transcoder/sequence_gap_counter.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace metrics = vf::metrics;

struct Figures {
  double p50Ms = 0, p99Ms = 0;
  size_t bytes = 0;
};

template <typename Scrape>
Figures measure(int scrapes, Scrape scrape) {
  std::vector<double> ms;
  ms.reserve(scrapes);
  size_t bytes = 0;
  for (int i = 0; i < scrapes; ++i) {
    auto t0 = Clock::now();
    std::string text = scrape();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    bytes = text.size();
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], bytes};
}

pid_t spawnSleeper() {
  pid_t pid = 0;
  char arg0[] = "sleep", arg1[] = "600";
  char* argv[] = {arg0, arg1, nullptr};
  if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) return 0;
  return pid;
}

// The control services of the outputs' workers: one server on one port per
// output, answering Stats with fixed counters.
class WorkerStats final : public gstreamer::Pipeworker::Service {
 public:
  grpc::Status Stats(grpc::ServerContext*, const gstreamer::StatsRequest*,
                     gstreamer::StatsResponse* resp) override {
    resp->set_framessent(12345);
    resp->set_packetssent(67890);
    resp->set_bytessent(81234567);
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int outputs = argc > 1 ? std::atoi(argv[1]) : 100;
  const int scrapes = argc > 2 ? std::atoi(argv[2]) : 200;

  if (!metrics::RegisterMetrics().ok() || !metrics::RegisterOutputMetrics().ok()) return 1;
  for (const char* method : {"AddVideoOutput", "RemoveOutput", "SetOutputLive", "RequestKeyFrame",
                             "RequestNack", "SetBitrate"}) {
    metrics::SetRequestTime(std::string("/vidforge.Vidforge/") + method, 3);
  }
  WorkerStats statsService;
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  std::vector<int> statsPorts(outputs);
  for (int& port : statsPorts)
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&statsService);
  auto statsServer = builder.BuildAndStart();
  if (!statsServer) return 1;

  std::vector<pid_t> workers;
  // The same outputs twice: with their worker's port (Stats read), and without.
  std::vector<std::shared_ptr<metrics::OutputCounters>> live, liveNoStats;
  for (int i = 0; i < outputs; ++i) {
    const std::string event = "event-" + std::to_string(i / 4);
    metrics::IncUserInEvent(event, "org");
    pid_t pid = spawnSleeper();
    workers.push_back(pid);
    for (auto* list : {&live, &liveNoStats}) {
      metrics::OutputDescription d;
      d.workerPort = list == &live ? statsPorts[i] : 0;
      d.workerSecret = "scrape-bench-secret-0123456789abcdef";
      auto c = metrics::Outputs().NewCounters(
          "output-" + std::to_string(i) + "-0123456789abcdef0123456789abcdef", event, Clock::now(),
          d);
      c->inputPackets = 123456789;
      c->inputBytes = 123456789012;
      c->workerPid = pid;
      list->push_back(c);
    }
  }

  // Alternating rounds; "before" leaves the outputs out of the listing.
  const prometheus::Registry& registry = metrics::DefaultRegistry();
  std::vector<Figures> before, after, noStats;
  // Once, so that the clients have connected before the rounds.
  for (auto& c : live) metrics::Outputs().Add(c);
  (void)metrics::ExpositionText();
  for (auto& c : live) metrics::Outputs().Remove(c.get());
  for (int round = 0; round < 5; ++round) {
    before.push_back(measure(scrapes, [&] { return metrics::ExpositionText(registry); }));
    for (auto& c : live) metrics::Outputs().Add(c);
    after.push_back(measure(scrapes, [] { return metrics::ExpositionText(); }));
    for (auto& c : live) metrics::Outputs().Remove(c.get());
    for (auto& c : liveNoStats) metrics::Outputs().Add(c);
    noStats.push_back(measure(scrapes, [] { return metrics::ExpositionText(); }));
    for (auto& c : liveNoStats) metrics::Outputs().Remove(c.get());
  }
  auto median = [](std::vector<Figures> f, double Figures::*field) {
    std::sort(f.begin(), f.end(), [&](auto& a, auto& b) { return a.*field < b.*field; });
    return f[f.size() / 2].*field;
  };
  const double b50 = median(before, &Figures::p50Ms), a50 = median(after, &Figures::p50Ms);
  const double b99 = median(before, &Figures::p99Ms), a99 = median(after, &Figures::p99Ms);
  const double n50 = median(noStats, &Figures::p50Ms), n99 = median(noStats, &Figures::p99Ms);
  std::printf("== /metrics with %d live outputs, %d scrapes per round, 5 alternating rounds\n",
              outputs, scrapes);
  std::printf("  before: p50 %.3f ms  p99 %.3f ms  %zu bytes\n", b50, b99, before[0].bytes);
  std::printf("  after:  p50 %.3f ms  p99 %.3f ms  %zu bytes\n", a50, a99, after[0].bytes);
  std::printf("  after, no Stats: p50 %.3f ms  p99 %.3f ms  %zu bytes\n", n50, n99,
              noStats[0].bytes);
  std::printf("  ratio after/before: p50 %.1fx  size %.1fx\n", a50 / b50,
              double(after[0].bytes) / double(before[0].bytes));
  std::printf("  ratio after/after-no-Stats: p50 %.1fx  p99 %.1fx\n", a50 / n50, a99 / n99);
  const auto c0 = Clock::now();
  for (auto& c : live) metrics::Outputs().Add(c);
  for (int i = 0; i < scrapes; ++i) (void)metrics::Outputs().Collect();
  for (auto& c : live) metrics::Outputs().Remove(c.get());
  std::printf("  of which collecting the output series (/proc and Stats reads): %.3f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - c0).count() / scrapes);
  std::printf("  CPU of one scrape every 15 s: %.4f%% of a core\n", a50 / 15000 * 100);

  // The relay's additions: the gap counter on every packet and three
  // relaxed adds per batch of up to 32 (here one batch per packet, the worst
  // case), against a loop that only makes the sequence numbers.
  constexpr int kPackets = 20'000'000;
  auto seq = [](int i) { return static_cast<uint16_t>(i + i / 6); };  // one gap in 7
  vf::transcoder::SequenceGapCounter gaps;
  std::atomic<uint64_t> packets{0}, bytes{0}, lost{0};
  volatile uint16_t sink = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < kPackets; ++i) sink = seq(i);
  auto t1 = Clock::now();
  uint64_t lostHere = 0;
  for (int i = 0; i < kPackets; ++i) lostHere += gaps.Observe(seq(i));
  auto t2 = Clock::now();
  for (int i = 0; i < kPackets; ++i) {
    sink = seq(i);
    packets.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(1200, std::memory_order_relaxed);
    lost.fetch_add(0, std::memory_order_relaxed);
  }
  auto t3 = Clock::now();
  auto perPacket = [&](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::nano>(to - from).count() / kPackets;
  };
  const double baseNs = perPacket(t0, t1);
  std::printf("== relay counting per packet (%d packets, 1 in 7 lost)\n", kPackets);
  std::printf("  bare loop %.2f ns | gap counter +%.2f ns | 3 relaxed adds per batch +%.2f ns\n",
              baseNs, perPacket(t1, t2) - baseNs, perPacket(t2, t3) - baseNs);
  std::printf("  (lost counted: %llu; the adds run once per batch of up to 32 datagrams)\n",
              static_cast<unsigned long long>(lostHere));
  (void)sink;

  statsServer->Shutdown();
  for (pid_t pid : workers) {
    if (pid <= 0) continue;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return 0;
}
