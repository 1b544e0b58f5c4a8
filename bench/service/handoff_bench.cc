// Cost of one bounded hand-off as the output manager makes it for
// SetOutputLive: run a task that offers one token on a rendezvous channel for
// up to 3 s. 20 channels (outputs), each with a taker thread that takes every
// token at once, as a transcoder's ping watchdog does. Side by side: a new
// thread per hand-off (TaskGroup), reused threads (TaskPool), and what the
// manager does now: hand the token over on the caller's thread when the
// taker waits for one, and only otherwise use a reused thread. The ratios
// to the thread per hand-off are printed at the end.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/sync/mailbox.h"
#include "tools/sync/task_group.h"

namespace {

using namespace std::chrono_literals;

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A rendezvous channel with a thread that takes whatever is offered.
struct Taker {
  vf::sync::Rendezvous<vf::sync::Token> channel;
  std::atomic<long> taken{0};
  std::jthread thread{[this](std::stop_token st) {
    while (channel.Take(st)) ++taken;
  }};
};

// Spawns one offer per iteration from every benchmark thread, round-robin
// over range(0) channels, each with its taker (the outputs); the group is
// shared by the benchmark threads, as the manager's is by the gRPC call
// threads.
template <typename Group, bool TryFirst>
void runHandoffs(benchmark::State& state) {
  static std::vector<std::unique_ptr<Taker>>* takers = nullptr;
  static Group* group = nullptr;
  static std::atomic<unsigned> next{0};
  static double cpu0 = 0;
  if (state.thread_index() == 0) {
    takers = new std::vector<std::unique_ptr<Taker>>;
    for (int64_t i = 0; i < state.range(0); ++i) takers->push_back(std::make_unique<Taker>());
    group = new Group;
    cpu0 = processCpuSeconds();
  }
  for (auto _ : state) {
    Taker* t = (*takers)[next++ % takers->size()].get();
    if (TryFirst && t->channel.TryOffer(vf::sync::Token{})) continue;
    group->Spawn([t] { t->channel.Offer(vf::sync::Token{}, 3s); });
  }
  if (state.thread_index() == 0) {
    delete group;  // waits for the offers still running
    long taken = 0;
    for (auto& t : *takers) taken += t->taken;
    state.counters["taken"] = double(taken);
    // The whole process's CPU (callers, tasks, takers) per hand-off.
    state.counters["cpu_us_per_handoff"] = (processCpuSeconds() - cpu0) * 1e6 / double(taken);
    delete takers;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ThreadPerHandoff(benchmark::State& state) {
  runHandoffs<vf::sync::TaskGroup, false>(state);
}
void BM_ReusedThreads(benchmark::State& state) { runHandoffs<vf::sync::TaskPool, false>(state); }
void BM_HandOverWhenWaiting(benchmark::State& state) {
  runHandoffs<vf::sync::TaskPool, true>(state);
}
BENCHMARK(BM_ThreadPerHandoff)->Arg(20)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ReusedThreads)->Arg(20)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_HandOverWhenWaiting)->Arg(20)->Threads(1)->Threads(4)->UseRealTime();

// Prints the console table, then each form against a thread per hand-off.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      auto rate = r.counters.find("items_per_second");
      auto cpu = r.counters.find("cpu_us_per_handoff");
      if (rate == r.counters.end() || cpu == r.counters.end()) continue;
      byForm_[r.run_name.function_name][r.threads] = {rate->second.value, cpu->second.value};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto& spawn = byForm_["BM_ThreadPerHandoff"];
    for (const char* form : {"BM_ReusedThreads", "BM_HandOverWhenWaiting"}) {
      for (const auto& [threads, s] : spawn) {
        auto p = byForm_[form].find(threads);
        if (p == byForm_[form].end()) continue;
        fmt::print(
            "{} caller thread(s), 20 outputs: hand-offs/s {:.0f} (thread per hand-off) vs {:.0f} "
            "({}), ratio {:.2f}; process CPU per hand-off {:.1f} us vs {:.1f} us, ratio {:.2f}\n",
            threads, s.first, p->second.first, form + 3, p->second.first / s.first, s.second,
            p->second.second, s.second / p->second.second);
      }
    }
  }

 private:
  // Per form and caller threads: hand-offs/s, CPU us each.
  std::map<std::string, std::map<int, std::pair<double, double>>> byForm_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
