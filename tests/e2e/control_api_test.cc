// The service as a process, driven over its control API like the media
// controller drives it: status codes and their texts, the call log, the
// service-wide rate regulation, ports handed out again after removal, outputs
// that end without pings, the shutdown on signals, and the HTTP endpoints.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>

#include "e2e/api_test_fixture.h"
#include "e2e/service.h"
#include "fakes/callbacks/fake_callbacks.h"
#include "fakes/consul/fake_consul.h"
#include "fakes/mediacontroller/fake_mediacontroller.h"

namespace vf::e2e {
namespace {

using ControlApiTest = ServiceApiTest;

TEST_F(ControlApiTest, StatusCodesTextsAndCallLog) {
  ASSERT_NO_FATAL_FAILURE(StartService());

  vidforge::AddVideoOutputResponse added;
  const auto first = AddRequest("o1", "e1", target_);
  ASSERT_TRUE(Add(first, &added).ok()) << Output();
  pinger_->Add("o1");
  EXPECT_EQ(added.id(), "o1");
  EXPECT_EQ(added.inputaddress().ip(), "127.0.0.1");
  EXPECT_EQ(added.inputaddress().port(), ports_.minUdp);
  ExpectCallLog(SuccessPrefix("AddVideoOutput", first.ShortDebugString(), added.ShortDebugString()),
                "[INFO]");

  // The same id again: refused, the running output untouched.
  auto again = Add(AddRequest("o1", "e1", target_));
  EXPECT_EQ(again.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(again.error_message(), "already exist");
  ExpectCallLog(
      ErrorPrefix("AddVideoOutput", "rpc error: code = AlreadyExists desc = already exist",
                  first.ShortDebugString()),
      "[WARN]");

  // Every per-output call on an unknown id.
  struct Unknown {
    const char* method;
    std::function<grpc::Status()> call;
  };
  const std::vector<Unknown> unknown = {
      {"RemoveOutput", [&] { return Remove("nope"); }},
      {"SetOutputLive", [&] { return Live("nope"); }},
      {"RequestKeyFrame", [&] { return KeyFrame("nope"); }},
      {"RequestNack",
       [&] {
         return Nack("nope", {{1, 0}});
       }},
      {"SetBitrate", [&] { return Bitrate("nope", 500); }},
  };
  for (const auto& u : unknown) {
    auto st = u.call();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND) << u.method;
    EXPECT_EQ(st.error_message(), "not exist") << u.method;
  }
  ExpectCallLog(
      ErrorPrefix("RemoveOutput", "rpc error: code = NotFound desc = not exist", "ID: \"nope\""),
      "[WARN]");
  ExpectCallLog(ErrorPrefix("SetBitrate", "rpc error: code = NotFound desc = not exist",
                            "OutputID: \"nope\" Bitrate: 500"),
                "[WARN]");

  // Requests the output refuses: INTERNAL with the reason, and none of their
  // ports stays taken (the next output gets the ports right after o1's).
  auto noQuality = AddRequest("q1", "e1", target_);
  noQuality.clear_quality();
  auto st = Add(noQuality);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_FALSE(st.error_message().empty());
  auto noTarget = AddRequest("q2", "e1", target_);
  noTarget.clear_targetaddress();
  st = Add(noTarget);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_FALSE(st.error_message().empty());
  EXPECT_EQ(AddLive("o2", "e1"), ports_.minUdp + 8);

  // A NACK request that finds nothing buffered fails with the output's text.
  st = Nack("o1", {{100, 0}});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "all nacks not found in buffer");

  // Parameter changes are accepted or refused, but change nothing.
  vidforge::VideoOutputParamsRequest params;
  params.set_outputid("o1");
  params.mutable_quality()->set_width(64);
  google::protobuf::Empty empty;
  Api().SetVideoOutputParams(Ctx().get(), params, &empty);

  EXPECT_TRUE(Bitrate("o1", 800).ok());
  EXPECT_TRUE(service_->WaitMsg("bitrate set", 5s)) << Output();
  EXPECT_TRUE(Live("o1").ok());
  EXPECT_TRUE(WaitWorkers(2, 3s)) << "two outputs, two workers";

  pinger_->Remove("o1");
  EXPECT_TRUE(Remove("o1").ok());
  ExpectCallLog(SuccessPrefix("RemoveOutput", "ID: \"o1\"", ""), "[INFO]");
  EXPECT_TRUE(service_->WaitMsg("transcoder o1 removed, eventID = e1", 5s)) << Output();
  EXPECT_TRUE(WaitWorkers(1, 5s)) << "the removed output's worker ends";
  EXPECT_TRUE(Live("o2").ok());
  EXPECT_EQ(mc_->Count(), 0u) << "a removal by the controller is not reported back";
}

TEST_F(ControlApiTest, KeyFrameAndNackRegulationIsServiceWide) {
  env_["REGULATIVE_PLI_INTERVAL_MS"] = "1000";
  env_["TRANSLATOR_REGULATIVE_NACK_INTERVAL_MS"] = "1000";
  ASSERT_NO_FATAL_FAILURE(StartService());
  AddLive("a", "e1");
  AddLive("b", "e2");

  // The judgement needs the calls to fit in the interval; a loaded machine
  // gets another attempt once every stamp has aged.
  bool judged = false;
  Clock::time_point firstDone;
  for (int attempt = 0; attempt < 3 && !judged; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(1100ms);
    const auto before = Clock::now();
    ASSERT_TRUE(KeyFrame("a").ok()) << Output();
    firstDone = Clock::now();
    auto second = KeyFrame("b");
    // A NACK request has its own stamp: the key frame did not use it up.
    auto firstNack = Nack("a", {{7, 1}});
    auto secondNack = Nack("b", {{7, 1}});
    if (Clock::now() - before >= 1000ms) continue;
    judged = true;
    EXPECT_EQ(second.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(second.error_message(), "very often rtp requests");
    EXPECT_EQ(firstNack.error_message(), "all nacks not found in buffer");
    EXPECT_EQ(secondNack.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(secondNack.error_message(), "very often rtp requests");
  }
  ASSERT_TRUE(judged) << "the calls never fit in the interval";
  auto warn = service_->WaitMsg("very often rtp requests", 5s);
  ASSERT_TRUE(warn.has_value()) << Output();
  EXPECT_EQ(warn->value("level", ""), "[WARN]");

  std::this_thread::sleep_until(firstDone + 1100ms);
  EXPECT_TRUE(KeyFrame("b").ok()) << Output();
  EXPECT_TRUE(service_->WaitMsgCount("pli written", 2, 5s)) << Output();
}

TEST_F(ControlApiTest, PortsAreReleasedAndHandedOutAgainAfterRemoval) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  EXPECT_EQ(AddLive("o1", "e1"), ports_.minUdp);
  EXPECT_EQ(AddLive("o2", "e1"), ports_.minUdp + 8);
  ASSERT_TRUE(WaitWorkers(2, 3s));

  pinger_->Remove("o1");
  ASSERT_TRUE(Remove("o1").ok());
  ASSERT_TRUE(service_->WaitMsg("transcoder o1 removed, eventID = e1", 5s)) << Output();
  EXPECT_TRUE(WaitWorkers(1, 5s)) << "the removed output's worker ends";
  // The relay and the worker let go of their ports shortly after.
  const auto until = Clock::now() + 5s;
  while (!PortFreeEverywhere(ports_.minUdp) && Clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(PortFreeEverywhere(ports_.minUdp)) << "input port still bound";

  EXPECT_EQ(AddLive("o3", "e1"), ports_.minUdp);
  EXPECT_EQ(Remove("o1").error_code(), grpc::StatusCode::NOT_FOUND);
  // The id of an ended output can be used again.
  EXPECT_EQ(AddLive("o1", "e1"), ports_.minUdp + 16);
  EXPECT_TRUE(WaitWorkers(3, 3s));
}

TEST_F(ControlApiTest, OutputWithoutPingsEndsAndTheControllerIsTold) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  const auto added = Clock::now();  // the output's timer starts inside the call
  ASSERT_TRUE(Add(AddRequest("o1", "e7", target_)).ok()) << Output();
  ASSERT_TRUE(WaitWorkers(1, 3s));

  ASSERT_TRUE(mc_->WaitForCount(1, std::chrono::milliseconds(kMaxPingMs) + 10s)) << Output();
  EXPECT_GE(Clock::now() - added, std::chrono::milliseconds(kMaxPingMs));
  auto notices = mc_->Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].ID, "o1");
  EXPECT_EQ(notices[0].EventID, "e7");

  auto timeout = service_->WaitMsg("timeout pings! will stop", 5s);
  ASSERT_TRUE(timeout.has_value()) << Output();
  EXPECT_EQ(timeout->value("logger", ""), "[eventID=e7, trID=o1]");
  ASSERT_TRUE(service_->WaitMsg("transcoder o1 removed, eventID = e7", 5s)) << Output();
  EXPECT_EQ(Live("o1").error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(WaitWorkers(0, 5s)) << "the ended output's worker ends";
  EXPECT_EQ(mc_->Count(), 1u);
}

std::string CommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The worker's key-frame requests reach the caller's callback service with
// the output's EventID and ID. A worker killed from outside is replaced with
// the same command line, the output stays in the table without the
// controller being told, and the new worker's requests reach the caller too.
TEST_F(ControlApiTest, KilledWorkerIsReplacedAndKeyFrameRequestsReachTheCaller) {
  fakes::FakeCallbacks callbacks;
  ASSERT_NO_FATAL_FAILURE(StartService());
  auto req = AddRequest("o1", "e3", target_);
  req.mutable_callbackaddress()->set_ip("127.0.0.1");
  req.mutable_callbackaddress()->set_port(callbacks.Port());
  ASSERT_TRUE(Add(req).ok()) << Output();
  pinger_->Add("o1");
  ASSERT_TRUE(callbacks.WaitCalls(1, 10s)) << Output();
  EXPECT_EQ(callbacks.Calls()[0], "e3/o1");

  ASSERT_TRUE(WaitWorkers(1, 3s));
  const pid_t first = service_->Workers()[0];
  const std::string cmdline = CommandLine(first);
  ASSERT_FALSE(cmdline.empty());
  const size_t before = callbacks.Calls().size();
  ASSERT_EQ(::kill(first, SIGKILL), 0);

  auto down = service_->WaitEntry(
      [](const nlohmann::json& j) {
        const std::string m = j.value("msg", "");
        return m.rfind("gstreamer down!! exit code=", 0) == 0 &&
               m.find(", will restart") != std::string::npos;
      },
      5s);
  ASSERT_TRUE(down.has_value()) << Output();
  EXPECT_EQ(down->value("logger", ""), "[eventID=e3, trID=o1]");
  pid_t second = 0;
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until && second == 0) {
    auto pids = service_->Workers();
    if (pids.size() == 1 && pids[0] != first) second = pids[0];
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(second, 0) << Output();
  EXPECT_EQ(CommandLine(second), cmdline);

  ASSERT_TRUE(callbacks.WaitCalls(before + 1, 10s)) << Output();
  EXPECT_EQ(callbacks.Calls().back(), "e3/o1");
  EXPECT_TRUE(Live("o1").ok());
  EXPECT_EQ(mc_->Count(), 0u);
}

// How a termination signal reaches the service.
struct SignalCase {
  const char* name;
  int sig;           // sent with kill(2), or 0: Ctrl-C typed at its terminal
  const char* text;  // the signal's description in the log
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

// The service registered in a fake Consul agent, with outputs to stop.
class ShutdownTest : public ControlApiTest, public testing::WithParamInterface<SignalCase> {
 protected:
  void StartRegistered(const std::string& terminal = "") {
    auto agent = fakes::FakeConsul::Start(fakes::FakeConsul::Options{});
    ASSERT_TRUE(agent.ok()) << agent.status();
    agent_ = std::move(*agent);
    env_["CONSUL_ENABLED"] = "true";
    env_["CONSUL_AGENT_HTTP_ADDR"] = agent_->Address();
    service_ = Service::Start(env_, {}, {}, terminal);
    ASSERT_TRUE(service_->WaitReady()) << Output();
    ASSERT_TRUE(agent_->WaitForRegistrations(1, 5s));
    instance_ = agent_->Registrations().at(0).value("ID", "");
    pinger_ = std::make_unique<Pinger>(service_->Api(), 250ms);
  }

  // Waits for the exit and checks the whole sequence: status 0, one
  // "graceful down" entry, the instance deregistered, and one notice per
  // output with its id and event.
  void ExpectShutdown(const std::string& text, const std::set<std::string>& outputs,
                      std::chrono::milliseconds within) {
    auto status = service_->WaitExit(within);
    ASSERT_TRUE(status.has_value()) << "still running\n" << Output();
    EXPECT_EQ(*status, 0) << Output();
    EXPECT_EQ(service_->EntriesWithMsg("vidforge graceful down, sig = " + text).size(), 1u)
        << Output();
    const auto gone = agent_->Deregistrations();
    EXPECT_NE(std::find(gone.begin(), gone.end(),
                        fakes::FakeConsulDeregistration{"fake-node", instance_}),
              gone.end());
    std::multiset<std::string> told;
    for (const auto& n : mc_->Notices()) told.insert(n.ID + "/" + n.EventID);
    EXPECT_EQ(told, std::multiset<std::string>(outputs.begin(), outputs.end())) << Output();
    // The service stopped its workers on the way out.
    for (const auto& w : Service::ReapWorkers(2s))
      EXPECT_FALSE(w.killedHere) << "worker " << w.pid << " outlived the service";
  }

  std::unique_ptr<fakes::FakeConsul> agent_;
  std::string instance_;
};

TEST_P(ShutdownTest, SignalStopsEveryOutputWithNoticeAndExitsZero) {
  Pty terminal;
  ASSERT_TRUE(terminal.Ok());
  ASSERT_NO_FATAL_FAILURE(StartRegistered(GetParam().sig == 0 ? terminal.Device() : ""));
  AddLive("a", "ev-a");
  AddLive("b", "ev-b");
  ASSERT_TRUE(WaitWorkers(2, 3s));
  pinger_.reset();

  if (GetParam().sig == 0)
    ASSERT_TRUE(terminal.Type("\x03"));
  else
    service_->Signal(GetParam().sig);
  ExpectShutdown(GetParam().text, {"a/ev-a", "b/ev-b"}, 10s);
}

INSTANTIATE_TEST_SUITE_P(Signals, ShutdownTest,
                         testing::Values(SignalCase{"SIGTERM", SIGTERM, "terminated"},
                                         SignalCase{"SIGINT", SIGINT, "interrupt"},
                                         SignalCase{"CtrlCAtTheTerminal", 0, "interrupt"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The notices go out side by side: with ten outputs and a controller that
// answers each after 3 s, the shutdown takes about 3 s, not 30.
TEST_F(ShutdownTest, TenSlowNoticesTakeAsLongAsOne) {
  fakes::FakeMediaController::Options slow;
  slow.behaviour.delay = 3s;
  auto mc = fakes::FakeMediaController::Start(slow);
  ASSERT_TRUE(mc.ok());
  mc_ = std::move(*mc);
  env_["MK_GW_ADDRESSES"] = mc_->Address();
  env_["GRPC_DEFAULT_TIMEOUT_SEC"] = "5";
  const int minUdp = FreePortRange(10 * 8);  // eight ports per output
  env_["MIN_INTERNAL_UDP_PORT"] = std::to_string(minUdp);
  env_["MAX_INTERNAL_UDP_PORT"] = std::to_string(minUdp + 10 * 8);
  ASSERT_NO_FATAL_FAILURE(StartRegistered());
  std::set<std::string> outputs;
  for (int i = 0; i < 10; ++i) {
    std::string id = "o";
    id += std::to_string(i);
    AddLive(id, "ev");
    outputs.insert(id + "/ev");
  }
  ASSERT_TRUE(WaitWorkers(10, 10s)) << Output();
  pinger_.reset();

  const auto signalled = Clock::now();
  service_->Signal(SIGTERM);
  ExpectShutdown("terminated", outputs, 20s);
  const auto took = Clock::now() - signalled;
  std::printf(
      "shutdown with 10 slow notices took %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 6s) << "the notices went out one after another";
}

// A second signal cuts the wait for a controller that never answers short;
// the service still leaves no worker behind.
TEST_F(ShutdownTest, ASecondSignalEndsTheShutdownEarly) {
  mc_->SetBehaviour({.neverAnswer = true});
  env_["GRPC_DEFAULT_TIMEOUT_SEC"] = "30";
  ASSERT_NO_FATAL_FAILURE(StartRegistered());
  AddLive("a", "ev-a");
  ASSERT_TRUE(WaitWorkers(1, 3s));
  pinger_.reset();

  service_->Signal(SIGTERM);
  ASSERT_TRUE(service_->WaitMsg("vidforge graceful down, sig = terminated", 5s)) << Output();
  ASSERT_TRUE(mc_->WaitForCount(1, 5s)) << Output();
  service_->Signal(SIGINT);
  auto status = service_->WaitExit(5s);
  ASSERT_TRUE(status.has_value()) << Output();
  EXPECT_EQ(*status, 0);
  auto second = service_->WaitEntry(
      [](const nlohmann::json& e) {
        return e.value("msg", "").rfind("second signal during shutdown, sig = interrupt", 0) == 0;
      },
      1s);
  ASSERT_TRUE(second.has_value()) << Output();
  EXPECT_EQ(second->value("level", ""), "[WARN]");
  for (const auto& w : Service::ReapWorkers(2s))
    EXPECT_FALSE(w.killedHere) << "worker " << w.pid << " outlived the service";
  mc_->Stop();
}

TEST_F(ControlApiTest, WorkersOfAKilledServiceEndByThemselves) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  AddLive("a", "e1");
  ASSERT_TRUE(WaitWorkers(1, 3s));
  pinger_.reset();

  const auto killed = Clock::now();
  service_->Signal(SIGKILL);
  ASSERT_EQ(service_->WaitExit(5s), -SIGKILL);
  auto ended = Service::ReapWorkers(std::chrono::milliseconds(kMaxPingMs) + 5s);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_FALSE(ended[0].killedHere) << "the worker outlived its watchdog";
  std::printf(
      "worker ended with %d after %lld ms\n", ended[0].status,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()));
  EXPECT_LT(Clock::now() - killed, std::chrono::milliseconds(kMaxPingMs) + 5s);
  EXPECT_EQ(mc_->Count(), 0u);
}

TEST_F(ControlApiTest, HttpEndpointsAndDiagnostics) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  httplib::Client http("127.0.0.1", ports_.http);
  http.set_connection_timeout(5);
  http.set_read_timeout(5);

  EXPECT_TRUE(service_->WaitStdout(
      "\n\u21e8 http server started on [::]:" + std::to_string(ports_.http) + "\n", 1s))
      << Output();

  auto ping = http.Get("/ping?service_node_id=not-this-one");
  ASSERT_TRUE(ping) << httplib::to_string(ping.error());
  EXPECT_EQ(ping->status, 400);
  EXPECT_EQ(ping->body, "\"service_node_id is not equal to executed one in this instance\"\n");

  auto info = http.Get("/service-info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  auto j = nlohmann::json::parse(info->body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << info->body;
  EXPECT_EQ(j.value("stand", ""), "prod");
  EXPECT_EQ(j.value("rawVersion", ""), "2.5.1");
  EXPECT_EQ(j["version"].value("Major", -1), 2);
  EXPECT_EQ(j["version"].value("Minor", -1), 5);
  EXPECT_EQ(j["version"].value("Patch", -1), 1);

  auto metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->body.find("vidforge_request_processing_time_ms"), std::string::npos)
      << "no call yet";

  AddLive("o1", "ev-m");
  metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("vidforge_request_processing_time_ms_count{request=\"/"
                               "vidforge.Vidforge/AddVideoOutput\"} 1"),
            std::string::npos)
      << metrics->body;
  EXPECT_NE(
      metrics->body.find("vidforge_events_count{event_id=\"ev-m\",organization=\"e2e-org\"} 1"),
      std::string::npos)
      << metrics->body;

  pinger_->Remove("o1");
  ASSERT_TRUE(Remove("o1").ok());
  ASSERT_TRUE(service_->WaitMsg("transcoder o1 removed, eventID = ev-m", 5s));
  metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics);
  // The event's last output ended: its series is gone.
  EXPECT_EQ(metrics->body.find("event_id=\"ev-m\""), std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find("vidforge_request_processing_time_ms_count{request=\"/"
                               "vidforge.Vidforge/RemoveOutput\"} 1"),
            std::string::npos)
      << metrics->body;

  httplib::Client pprof("127.0.0.1", ports_.pprof);
  pprof.set_connection_timeout(5);
  auto vars = pprof.Get("/debug/vars");
  ASSERT_TRUE(vars) << httplib::to_string(vars.error());
  EXPECT_EQ(vars->status, 200);
  EXPECT_TRUE(nlohmann::json::parse(vars->body, nullptr, false).is_object()) << vars->body;
}

}  // namespace
}  // namespace vf::e2e
