// Cost to the caller of one bounded hand-off as the output manager makes it
// for SetOutputLive: run a task that offers one token on a rendezvous
// channel for up to 3 s. A taker thread takes every token at once, as a
// transcoder's ping watchdog does. Side by side: a new thread per hand-off
// (TaskGroup) and reused threads (TaskPool); the ratios are printed at the
// end.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "tools/sync/mailbox.h"
#include "tools/sync/task_group.h"

namespace {

using namespace std::chrono_literals;

// A rendezvous channel with a thread that takes whatever is offered.
struct Taker {
  vf::sync::Rendezvous<vf::sync::Token> channel;
  std::atomic<long> taken{0};
  std::jthread thread{[this](std::stop_token st) {
    while (channel.Take(st)) ++taken;
  }};
};

// Spawns one offer per iteration from every benchmark thread; the group is
// shared by the threads, as the manager's is by the gRPC call threads.
template <typename Group>
void runHandoffs(benchmark::State& state) {
  static Taker* taker = nullptr;
  static Group* group = nullptr;
  if (state.thread_index() == 0) {
    taker = new Taker;
    group = new Group;
  }
  for (auto _ : state) group->Spawn([] { taker->channel.Offer(vf::sync::Token{}, 3s); });
  if (state.thread_index() == 0) {
    delete group;  // waits for the offers still running
    state.counters["taken"] = double(taker->taken);
    delete taker;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ThreadPerHandoff(benchmark::State& state) { runHandoffs<vf::sync::TaskGroup>(state); }
void BM_ReusedThreads(benchmark::State& state) { runHandoffs<vf::sync::TaskPool>(state); }
BENCHMARK(BM_ThreadPerHandoff)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ReusedThreads)->Threads(1)->Threads(4)->UseRealTime();

// Prints the console table, then the ratios thread-per-hand-off / reused.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      const double perItem = r.GetAdjustedRealTime() / double(r.threads);
      const double cpu = r.GetAdjustedCPUTime() / double(r.threads);
      (r.run_name.function_name == "BM_ThreadPerHandoff" ? spawn_ : pool_)[r.threads] = {perItem,
                                                                                         cpu};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [threads, s] : spawn_) {
      auto p = pool_.find(threads);
      if (p == pool_.end()) continue;
      fmt::print(
          "{} caller thread(s): wall per hand-off {:.1f} us vs {:.1f} us, ratio "
          "thread-per-hand-off "
          "/ reused threads {:.2f}; caller CPU ratio {:.2f}\n",
          threads, s.first / 1000, p->second.first / 1000, s.first / p->second.first,
          s.second / p->second.second);
    }
  }

 private:
  std::map<int, std::pair<double, double>> spawn_, pool_;  // ns: wall, CPU
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
