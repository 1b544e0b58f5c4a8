// What hostile control input costs the running service, side by side for
// two builds of it (the first argument is the folder of the reference
// build's vidforge, by default the main build; the second this build's):
//   - 100 AddVideoOutput/RemoveOutput cycles with a fresh 768 KiB EventID
//     each, and 100 with 256-byte ids: RSS growth and /metrics size;
//   - one RequestNack of 650,000 entries: call time and log bytes.
// Prints one table with the ratio of this build to the reference.
#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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
};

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
    vidforge::RemoveOutputRequest rm;
    rm.set_id(id);
    vidforge::RemoveOutputResponse rmResp;
    s.Api().RemoveOutput(e2e::Ctx().get(), rm, &rmResp);
    // Ended once its worker is gone (log lines are not parsed here: with
    // 768 KiB ids they are megabytes each).
    const auto until = Clock::now() + 10s;
    while (!s.Workers().empty() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  }
  rssMiB = double(rssBytes(s.Pid()) - before) / (1 << 20);
  metricsBytes = double(metricsText(http).size());
}

Figures measure(const std::string& dir) {
  Figures f;
  e2e::UseServiceDir(dir);
  auto mc = vf::fakes::FakeMediaController::Start();
  if (!mc.ok()) return f;
  const int target = e2e::FreePortRange(2);
  for (int part = 0; part < 3; ++part) {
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
  const Figures a = measure(reference);
  const Figures b = measure(current);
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
  };
  fmt::print("{:<42} {:>14} {:>14} {:>10}\n", "figure", "reference", "this build", "ratio");
  for (const auto& r : rows)
    fmt::print("{:<42} {:>14.2f} {:>14.2f} {:>10.4f}\n", r.name, r.a, r.b,
               r.a != 0 ? r.b / r.a : 0.0);
  return 0;
}
