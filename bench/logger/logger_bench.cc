// Cost of one log entry: building the JSON line and handing it to a sink
// that keeps nothing. Printed side by side with plain fmt formatting of the
// same message, with the ratios at the end.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "tools/logger/logger.h"

namespace {

using vf::logger::Logger;

// Takes each line and only counts its bytes.
class CountingSink : public vf::logger::Sink {
 public:
  void Write(std::string_view line) override { bytes += line.size(); }
  std::size_t bytes = 0;
};

void BM_FmtMessageOnly(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    fmt::format_to(std::back_inserter(out), "video exit {} code {}", "o1", 42);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FmtMessageOnly);

void BM_JsonLineTwoFields(benchmark::State& state) {
  auto sink = std::make_shared<CountingSink>();
  auto log = Logger::Make({sink}, 0).With({{"eventID", "e1"}, {"trID", "o1"}});
  for (auto _ : state) log.Info("video exit {} code {}", "o1", 42);
  state.counters["bytes/line"] = static_cast<double>(sink->bytes) / state.iterations();
}
BENCHMARK(BM_JsonLineTwoFields);

void BM_JsonLineNamedTwoFields(benchmark::State& state) {
  auto sink = std::make_shared<CountingSink>();
  auto log = Logger::Make({sink}, 0)
                 .Named("eventID=e1, trID=o1")
                 .With({{"eventID", "e1"}, {"trID", "o1"}});
  for (auto _ : state) log.Info("video exit {} code {}", "o1", 42);
  state.counters["bytes/line"] = static_cast<double>(sink->bytes) / state.iterations();
}
BENCHMARK(BM_JsonLineNamedTwoFields);

void BM_JsonLineTwoFieldsFourThreads(benchmark::State& state) {
  // The counting sink is not meant for several threads: each has its own.
  auto own = std::make_shared<CountingSink>();
  auto mine = Logger::Make({own}, 0).With({{"eventID", "e1"}, {"trID", "o1"}});
  for (auto _ : state) mine.Info("video exit {} code {}", "o1", 42);
}
BENCHMARK(BM_JsonLineTwoFieldsFourThreads)->Threads(4);

void BM_TabLine(benchmark::State& state) {
  auto sink = std::make_shared<CountingSink>();
  auto log = Logger::Make({sink}, 0, vf::logger::Encoding::Tab);
  for (auto _ : state) log.Info("video exit {} code {}", "o1", 42);
}
BENCHMARK(BM_TabLine);

void BM_FilteredDebug(benchmark::State& state) {
  auto sink = std::make_shared<CountingSink>();
  auto log = Logger::Make({sink}, 0).With({{"eventID", "e1"}, {"trID", "o1"}});
  for (auto _ : state) log.Debug("video exit {} code {}", "o1", 42);
}
BENCHMARK(BM_FilteredDebug);

// Keeps the per-iteration CPU time of each run for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (!r.error_occurred) ns_[r.benchmark_name()] = r.GetAdjustedCPUTime();
  }
  void PrintRatios() const {
    auto base = ns_.find("BM_FmtMessageOnly");
    if (base == ns_.end() || base->second <= 0) return;
    std::printf("\nns per line and ratio to formatting the message alone:\n");
    for (const auto& [name, ns] : ns_)
      std::printf("  %-40s %8.1f ns  x%.2f\n", name.c_str(), ns, ns / base->second);
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
