// Admission control of a running service with the real worker: with
// MAX_CPU_COST set, outputs are taken up to the capacity and the next is
// refused with its figures and nothing started; "/ping" turns 429 near the
// capacity and back to 204 once outputs end; the committed cost shows on
// "/metrics" and returns to 0.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <string>

#include "e2e/api_test_fixture.h"
#include "fakes/consul/fake_consul.h"
#include "vidforge/capacity/cost.h"

namespace vf::e2e {
namespace {

class AdmissionE2eTest : public ServiceApiTest {
 protected:
  // Starts the service registered in a fake Consul agent, whose check path
  // (with the instance's node id) "/ping" answers.
  void StartRegistered() {
    auto agent = fakes::FakeConsul::Start(fakes::FakeConsul::Options{});
    ASSERT_TRUE(agent.ok()) << agent.status();
    agent_ = std::move(*agent);
    env_["CONSUL_ENABLED"] = "true";
    env_["CONSUL_AGENT_HTTP_ADDR"] = agent_->Address();
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_TRUE(agent_->WaitForRegistrations(1, 5s));
    const std::string url = agent_->Registrations().at(0)["Check"].value("HTTP", "");
    const auto path = url.find("/ping");
    ASSERT_NE(path, std::string::npos) << url;
    checkPath_ = url.substr(path);
  }

  // `path` from the public HTTP port, or from the admin listener.
  httplib::Result Get(const std::string& path, bool admin = false) {
    httplib::Client client("127.0.0.1", admin ? ports_.pprof : ports_.http);
    client.set_connection_timeout(3);
    client.set_read_timeout(5);
    return client.Get(path);
  }

  int PingStatus() {
    auto res = Get(checkPath_);
    return res ? res->status : -1;
  }

  // The value of an unlabelled gauge on "/metrics"; nothing when absent.
  std::optional<double> Gauge(const std::string& name) {
    auto res = Get("/metrics");
    if (!res) return std::nullopt;
    std::smatch m;
    if (!std::regex_search(res->body, m, std::regex("\n" + name + " ([0-9.e+-]+)\n")))
      return std::nullopt;
    return std::stod(m[1]);
  }

  std::unique_ptr<fakes::FakeConsul> agent_;
  std::string checkPath_;
};

TEST_F(AdmissionE2eTest, OutputsUpToTheCapacityThenRefusedAndPingBusyUntilOneEnds) {
  // Room for three outputs of AddRequest's kind and a half; the warning
  // share (0.8 of it) lies between two and three outputs.
  const double one = capacity::OutputCost(vidforge::VP8, 320, 240, 15);
  const std::string capacityText = fmt::format("{:.4f}", 3.5 * one);
  const double capacity = std::stod(capacityText);
  env_["MAX_CPU_COST"] = capacityText;
  ASSERT_NO_FATAL_FAILURE(StartRegistered());
  EXPECT_EQ(PingStatus(), 204);
  EXPECT_EQ(Gauge("vidforge_cpu_cost_capacity_cores"), capacity);
  EXPECT_EQ(Gauge("vidforge_cpu_cost_committed_cores"), 0.0);

  for (std::string id : {"ad-1", "ad-2"}) AddLive(id, "ev-ad");
  EXPECT_EQ(PingStatus(), 204) << "two outputs are below the warning share";
  AddLive("ad-3", "ev-ad");
  ASSERT_TRUE(WaitWorkers(3, 10s)) << Output();
  EXPECT_EQ(PingStatus(), 429);
  auto busy = Get(checkPath_);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->body, fmt::format("\"vidforge is near its capacity: {:.2f} of {:.2f} cores are "
                                    "committed, the warning share is 0.80\"\n",
                                    3 * one, capacity));
  EXPECT_NEAR(Gauge("vidforge_cpu_cost_committed_cores").value_or(-1), 3 * one, 1e-9);

  auto refused = Add(AddRequest("ad-4", "ev-ad", target_));
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << Output();
  EXPECT_EQ(refused.error_message(),
            fmt::format("capacity exceeded: the output costs {:.2f} cores, {:.2f} of {:.2f} cores "
                        "are committed",
                        one, 3 * one, capacity));
  // Nothing of it started: no worker, no live row, no change of the cost.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(service_->Workers().size(), 3u);
  auto rows = Get("/outputs", /*admin=*/true);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->body.find("ad-4"), std::string::npos) << rows->body;
  // Each row shows its cost.
  const auto view = nlohmann::json::parse(rows->body);
  ASSERT_EQ(view["outputs"].size(), 3u) << rows->body;
  for (const auto& row : view["outputs"])
    EXPECT_NEAR(row["cpu_cost_cores"].get<double>(), one, 1e-9);
  EXPECT_NEAR(Gauge("vidforge_cpu_cost_committed_cores").value_or(-1), 3 * one, 1e-9);

  // One ends: room again, and the check says so.
  ASSERT_TRUE(Remove("ad-3").ok());
  pinger_->Remove("ad-3");
  const auto until = Clock::now() + 10s;
  while (PingStatus() != 204 && Clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(PingStatus(), 204);
  AddLive("ad-4", "ev-ad");
  EXPECT_EQ(PingStatus(), 429);

  for (std::string id : {"ad-1", "ad-2", "ad-4"}) {
    ASSERT_TRUE(Remove(id).ok());
    pinger_->Remove(id);
  }
  ASSERT_TRUE(WaitWorkers(0, 10s)) << Output();
  const auto zeroBy = Clock::now() + 10s;
  while (Gauge("vidforge_cpu_cost_committed_cores") != 0.0 && Clock::now() < zeroBy)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Gauge("vidforge_cpu_cost_committed_cores"), 0.0);
  EXPECT_EQ(PingStatus(), 204);

  // Each change of state was logged once, however often "/ping" was asked
  // (the last line may still be on its way from the service).
  EXPECT_TRUE(service_->WaitMsgCount("vidforge takes work again, /ping answers 204", 2, 5s))
      << Output();
  size_t busyLines = 0, backLines = 0;
  for (const auto& e : service_->Entries()) {
    const std::string msg = e.value("msg", "");
    busyLines += msg.rfind("vidforge busy, /ping answers 429: ", 0) == 0;
    backLines += msg == "vidforge takes work again, /ping answers 204";
  }
  EXPECT_EQ(busyLines, 2u) << Output();
  EXPECT_EQ(backLines, 2u) << Output();
  EXPECT_EQ(service_
                ->EntriesWithMsg("output ad-4 of event ev-ad refused: " +
                                 std::string(refused.error_message()))
                .size(),
            1u);
}

TEST_F(AdmissionE2eTest, WithoutACapacityNoGaugeAndNoRefusal) {
  ASSERT_NO_FATAL_FAILURE(StartRegistered());
  auto big = AddRequest("nb-1", "ev-nb", target_);
  big.mutable_quality()->set_width(1920);
  big.mutable_quality()->set_height(1080);
  big.mutable_quality()->set_framerate(60);
  EXPECT_TRUE(Add(big).ok()) << Output();
  pinger_->Add("nb-1");
  EXPECT_EQ(PingStatus(), 204);
  auto metrics = Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->body.find("vidforge_cpu_cost"), std::string::npos);
}

TEST_F(AdmissionE2eTest, ABadSettingEndsStartUpNamingIt) {
  struct Case {
    const char* variable;
    const char* value;
    const char* text;
  } cases[] = {
      {"MAX_CPU_COST", "7,5", "MAX_CPU_COST: invalid decimal \"7,5\""},
      {"CPU_COST_WARNING_SHARE", "0",
       "CPU_COST_WARNING_SHARE: share \"0\" out of the range (0..1]"},
      {"CPU_IDLE_FLOOR_PERCENT", "100",
       "CPU_IDLE_FLOOR_PERCENT: percent \"100\" out of the range [0..100)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    Env env = env_;
    env[c.variable] = c.value;
    auto service = Service::Start(env);
    auto status = service->WaitExit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    const std::string all = service->Stdout() + service->Stderr();
    EXPECT_NE(all.find(c.text), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace vf::e2e
