// What an operator's tools see of a running service: the standard health
// service, server reflection, and the drain of a rolling upgrade.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <google/protobuf/descriptor.pb.h>

#include <set>
#include <string>

#include "e2e/api_test_fixture.h"
#include "e2e/service.h"
#include "fakes/consul/fake_consul.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "worker/process.h"

namespace vf::e2e {
namespace {

using grpc::health::v1::HealthCheckResponse;
namespace refl = grpc::reflection::v1alpha;

class OperatorTest : public ServiceApiTest {
 protected:
  void StartRegistered() {
    auto agent = fakes::FakeConsul::Start(fakes::FakeConsul::Options{});
    ASSERT_TRUE(agent.ok()) << agent.status();
    agent_ = std::move(*agent);
    env_["CONSUL_ENABLED"] = "true";
    env_["CONSUL_AGENT_HTTP_ADDR"] = agent_->Address();
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_TRUE(agent_->WaitForRegistrations(1, 5s));
    instance_ = agent_->Registrations().at(0).value("ID", "");
    // The path Consul's check asks for.
    const std::string url = agent_->Registrations().at(0)["Check"].value("HTTP", "");
    // Keeps the check URL from "/ping" onward and drops its scheme, host and port, so PingStatus()
    // can send the same request straight to the service's own HTTP port.
    const auto path = url.find("/ping");
    ASSERT_NE(path, std::string::npos) << url;
    checkPath_ = url.substr(path);
  }

  // Each call opens a new insecure channel to the service's gRPC port; no channel is kept on the
  // fixture or shared between calls.
  std::shared_ptr<grpc::Channel> Channel() {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(ports_.grpc),
                               grpc::InsecureChannelCredentials());
  }

  // The status of `service`, or the call's failure as text.
  std::string Health(const std::string& service = "") {
    auto stub = grpc::health::v1::Health::NewStub(Channel());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 3s);
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(service);
    HealthCheckResponse resp;
    auto st = stub->Check(&ctx, req, &resp);
    // A failed call is returned as text, not as a status, so tests compare both outcomes as
    // strings; the unknown service in the first test yields "failed: service name unknown".
    if (!st.ok()) return "failed: " + st.error_message();
    // Returns the enum's name, such as "SERVING" or "NOT_SERVING", not its number.
    return HealthCheckResponse::ServingStatus_Name(resp.status());
  }

  // Requires StartRegistered(), which sets checkPath_. Returns -1 when no response came within the
  // 3 s connect timeout, else the HTTP status: 204 before a drain and 503 after it, as the drain
  // test expects.
  int PingStatus() {
    httplib::Client client("127.0.0.1", ports_.http);
    client.set_connection_timeout(3);
    auto res = client.Get(checkPath_);
    return res ? res->status : -1;
  }

  // True once the fake agent has recorded a deregistration of this instance on node "fake-node".
  // Only valid after StartRegistered(), because agent_ stays null otherwise.
  bool Deregistered() {
    const auto gone = agent_->Deregistrations();
    return std::find(gone.begin(), gone.end(),
                     fakes::FakeConsulDeregistration{"fake-node", instance_}) != gone.end();
  }

  // The gRPC address is put before the caller's arguments. The call waits up to 20 s, and -1000
  // stands for no exit status in that time. The text returned is stdout followed by stderr.
  std::pair<int, std::string> Ctl(std::vector<std::string> args) {
    const std::string ctl = std::string(VF_BINARY_DIR) + "/cmd/vidforgectl/vidforgectl";
    args.insert(args.begin(), "-addr=127.0.0.1:" + std::to_string(ports_.grpc));
    auto p = workertest::Process::Start(ctl, args);
    auto status = p->WaitExit(20s);
    return {status.value_or(-1000), p->Stdout() + p->Stderr()};
  }

  std::unique_ptr<fakes::FakeConsul> agent_;
  std::string instance_;
  std::string checkPath_;
};

TEST_F(OperatorTest, HealthIsServingAndItsPollsAreNeitherLoggedNorTimed) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  // The empty service name asks for the server's overall status rather than one service's.
  for (const std::string service : {"", "vidforge.Vidforge"})
    EXPECT_EQ(Health(service), "SERVING") << "service '" << service << "'";
  EXPECT_EQ(Health("no.Such"), "failed: service name unknown");
  // Twenty more polls give per-call logging or metrics of the health method plenty of chances to
  // leave the traces checked below.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Health(), "SERVING");
  auto [code, out] = Ctl({"health"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "SERVING\n");

  // A control call is still logged; the health polls before it are not.
  EXPECT_FALSE(Remove("none").ok());
  ASSERT_TRUE(service_->WaitEntry(
      [](const nlohmann::json& e) {
        return e.value("msg", "").rfind("Method '/vidforge.Vidforge/RemoveOutput' error", 0) == 0;
      },
      5s))
      << Output();
  for (const auto& e : service_->Entries())
    EXPECT_EQ(e.value("msg", "").find("grpc.health"), std::string::npos) << e.dump();
  httplib::Client http("127.0.0.1", ports_.http);
  auto metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics);
  // The metrics text must not name the health service either, so its polls add no series.
  EXPECT_EQ(metrics->body.find("grpc.health"), std::string::npos);
}

TEST_F(OperatorTest, ReflectionListsTheControlServiceAndDescribesEveryMethod) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  // One bidirectional reflection stream carries two requests; each Write is answered by exactly
  // one Read before the next request.
  auto stub = refl::ServerReflection::NewStub(Channel());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  auto stream = stub->ServerReflectionInfo(&ctx);

  refl::ServerReflectionRequest list;
  // Setting list_services, even to an empty string, selects that case of the request's oneof.
  list.set_list_services("");
  ASSERT_TRUE(stream->Write(list));
  refl::ServerReflectionResponse listed;
  ASSERT_TRUE(stream->Read(&listed));
  std::set<std::string> services;
  for (const auto& s : listed.list_services_response().service()) services.insert(s.name());
  EXPECT_TRUE(services.contains("vidforge.Vidforge")) << listed.DebugString();
  EXPECT_TRUE(services.contains("grpc.health.v1.Health")) << listed.DebugString();

  refl::ServerReflectionRequest file;
  // The answer can hold more than the file that defines the service, such as its dependencies, so
  // the loop below filters by package.
  file.set_file_containing_symbol("vidforge.Vidforge");
  ASSERT_TRUE(stream->Write(file));
  refl::ServerReflectionResponse described;
  ASSERT_TRUE(stream->Read(&described));
  ASSERT_GT(described.file_descriptor_response().file_descriptor_proto_size(), 0)
      << described.DebugString();
  // The methods served are those this build was compiled with.
  const auto* compiled =
      vidforge::AddVideoOutputRequest::descriptor()->file()->FindServiceByName("Vidforge");
  ASSERT_NE(compiled, nullptr);
  std::set<std::string> want;
  for (int i = 0; i < compiled->method_count(); ++i) want.insert(compiled->method(i)->name());
  std::set<std::string> got;
  for (const auto& bytes : described.file_descriptor_response().file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto fd;
    ASSERT_TRUE(fd.ParseFromString(bytes));
    if (fd.package() != "vidforge") continue;
    for (const auto& s : fd.service())
      if (s.name() == "Vidforge")
        for (const auto& m : s.method()) got.insert(m.name());
  }
  EXPECT_EQ(got, want);
  // Requiring at least seven methods stops the comparison from passing when both sets are empty or
  // shrunk alike.
  EXPECT_GE(got.size(), 7u);
  // Closing the write side lets the server end the stream, so Finish() can return its final
  // status.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(OperatorTest, SigtermTurnsHealthToNotServingWhileOutputsStop) {
  // Each media controller call takes 3 s, which keeps the shutdown running long enough to query
  // health while it is under way.
  fakes::FakeMediaController::Options slow;
  slow.behaviour.delay = 3s;
  auto mc = fakes::FakeMediaController::Start(slow);
  ASSERT_TRUE(mc.ok());
  mc_ = std::move(*mc);
  env_["MK_GW_ADDRESSES"] = mc_->Address();
  env_["GRPC_DEFAULT_TIMEOUT_SEC"] = "5";
  ASSERT_NO_FATAL_FAILURE(StartService());
  AddLive("a", "ev-a");
  ASSERT_TRUE(WaitWorkers(1, 3s));
  EXPECT_EQ(Health(), "SERVING");
  pinger_.reset();
  service_->Signal(SIGTERM);
  // Health is queried only after this log line, so the answers belong to the shutdown and not to
  // the time before it.
  ASSERT_TRUE(service_->WaitMsg("vidforge graceful down, sig = terminated", 5s)) << Output();
  // The removal notice takes 3 s: the service still answers meanwhile.
  EXPECT_EQ(Health(), "NOT_SERVING");
  EXPECT_EQ(Health("vidforge.Vidforge"), "NOT_SERVING");
  auto status = service_->WaitExit(15s);
  ASSERT_TRUE(status.has_value()) << Output();
  EXPECT_EQ(*status, 0);
}

// One way of starting a drain; `name` becomes the suffix of the instantiated test's name.
struct DrainCase {
  const char* name;
  bool byCtl;  // vidforgectl drain, else SIGUSR1
};

class DrainTest : public OperatorTest, public testing::WithParamInterface<DrainCase> {
 protected:
  void Drain() {
    if (GetParam().byCtl) {
      // The drain command is sent to the pprof port through -http, while Ctl adds the gRPC
      // address.
      auto [code, out] = Ctl({"drain", "-http=127.0.0.1:" + std::to_string(ports_.pprof)});
      EXPECT_EQ(code, 0) << out;
    } else {
      service_->Signal(SIGUSR1);
    }
    // Waiting for the "vidforge drain, " entry makes sure that every check after Drain() sees the
    // draining state.
    ASSERT_TRUE(service_->WaitEntry(
        [](const nlohmann::json& e) {
          return e.value("msg", "").rfind("vidforge drain, ", 0) == 0;
        },
        5s))
        << Output();
  }
};

TEST_P(DrainTest, KeepsRunningOutputsRefusesNewOnesAndExitsAfterTheLast) {
  ASSERT_NO_FATAL_FAILURE(StartRegistered());
  AddLive("a", "ev-a");
  ASSERT_TRUE(WaitWorkers(1, 3s));
  const auto workers = service_->Workers();
  EXPECT_EQ(PingStatus(), 204);

  ASSERT_NO_FATAL_FAILURE(Drain());
  EXPECT_EQ(Health(), "NOT_SERVING");
  EXPECT_EQ(Health("vidforge.Vidforge"), "NOT_SERVING");
  auto [code, out] = Ctl({"health"});
  // The control tool's health command exits with 1 while not serving and prints the status name,
  // compared with exit 0 and "SERVING" in the first test.
  EXPECT_EQ(code, 1) << out;
  EXPECT_EQ(out, "NOT_SERVING\n");
  EXPECT_EQ(PingStatus(), 503);
  vidforge::AddVideoOutputResponse resp;
  auto refused = Add(AddRequest("b", "ev-b", target_), &resp);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_NE(refused.error_message().find("draining"), std::string::npos) << refused.error_message();

  // The running output lives on, longer than its ping watchdog, and every
  // call on it still works.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kMaxPingMs));
  // A restarted worker would show up here as a changed PID list, compared with the list taken
  // before the drain.
  EXPECT_EQ(service_->Workers(), workers);
  EXPECT_TRUE(Live("a").ok());
  EXPECT_TRUE(KeyFrame("a").ok());
  EXPECT_TRUE(Bitrate("a", 400).ok());
  EXPECT_TRUE(service_->Running());
  // The registration stays in place while any output still runs.
  EXPECT_FALSE(Deregistered());

  pinger_.reset();
  // Removing the last output ends the drain. The service then exits with 0 by itself and
  // deregisters, and no SIGTERM shutdown is logged.
  ASSERT_TRUE(Remove("a").ok());
  auto status = service_->WaitExit(10s);
  ASSERT_TRUE(status.has_value()) << Output();
  EXPECT_EQ(*status, 0) << Output();
  EXPECT_EQ(service_->EntriesWithMsg("vidforge drain done: every output has ended").size(), 1u)
      << Output();
  EXPECT_TRUE(service_->EntriesWithMsg("vidforge graceful down, sig = terminated").empty());
  EXPECT_TRUE(Deregistered());
}

TEST_P(DrainTest, WithNoOutputsExitsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartRegistered());
  // With no outputs running, the drain completes as soon as it starts: one "done" entry, exit 0
  // and a deregistration within 5 s.
  ASSERT_NO_FATAL_FAILURE(Drain());
  auto status = service_->WaitExit(5s);
  ASSERT_TRUE(status.has_value()) << Output();
  EXPECT_EQ(*status, 0) << Output();
  EXPECT_EQ(service_->EntriesWithMsg("vidforge drain done: every output has ended").size(), 1u);
  EXPECT_TRUE(Deregistered());
}

// Every DrainTest runs once per trigger, named Sigusr1 and Vidforgectl.
INSTANTIATE_TEST_SUITE_P(Triggers, DrainTest,
                         testing::Values(DrainCase{"Sigusr1", false},
                                         DrainCase{"Vidforgectl", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OperatorTest, SigtermDuringDrainRunsTheNormalShutdown) {
  ASSERT_NO_FATAL_FAILURE(StartRegistered());
  AddLive("a", "ev-a");
  ASSERT_TRUE(WaitWorkers(1, 3s));
  pinger_.reset();
  service_->Signal(SIGUSR1);
  ASSERT_TRUE(service_->WaitEntry(
      [](const nlohmann::json& e) {
        // The whole message is matched, so this waits for a drain started by SIGUSR1 specifically.
        return e.value("msg", "") ==
               "vidforge drain, sig = user defined signal 1: no new outputs; running ones "
               "continue until they end";
      },
      5s))
      << Output();
  // SIGTERM during the drain switches to the normal shutdown: one graceful-down entry and no
  // drain-done entry, even though output "a" was still running.
  service_->Signal(SIGTERM);
  auto status = service_->WaitExit(10s);
  ASSERT_TRUE(status.has_value()) << Output();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(service_->EntriesWithMsg("vidforge graceful down, sig = terminated").size(), 1u);
  EXPECT_TRUE(service_->EntriesWithMsg("vidforge drain done: every output has ended").empty());
  EXPECT_TRUE(Deregistered());
  // The normal shutdown sends the media controller a removal notice for the running output "a".
  ASSERT_TRUE(mc_->WaitForCount(1, 5s));
  EXPECT_EQ(mc_->Notices().at(0).ID, "a");
  // Any worker the reaper had to kill itself counts as a failure, because it was still alive after
  // the service exited.
  for (const auto& w : Service::ReapWorkers(2s))
    EXPECT_FALSE(w.killedHere) << "worker " << w.pid << " outlived the service";
}

}  // namespace
}  // namespace vf::e2e
