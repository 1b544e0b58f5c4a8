// The service registers itself in a (fake) Consul agent that checks the ACL
// token: the registration record, removal of stale instances at its address
// and port, re-registration once the agent forgets it, deregistration at
// shutdown, and start-up failing when the agent cannot be used.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <regex>

#include "e2e/service.h"
#include "fakes/consul/fake_consul.h"
#include "fakes/mediacontroller/fake_mediacontroller.h"

namespace vf::e2e {
namespace {

using namespace std::chrono_literals;

// The fake agent is started with this token; the WrongToken case gives the service another one, so
// the agent rejects its requests.
constexpr const char* kToken = "e2e-token";
// The registration's Name and its check's name ("<group> check") come from this group, and
// Instance puts the fake instances in it too.
constexpr const char* kGroup = "vidforge-e2e";

// Joins both streams of the process for failure messages.
std::string Output(Service& s) {
  return "--- stdout:\n" + s.Stdout() + "--- stderr:\n" + s.Stderr();
}

// Adds Consul settings to BaseEnv. The one-second re-registration period lets a few periodic steps
// happen within the 5 s waits, and is shorter than the controller's 1500 ms delay during shutdown.
Env ConsulEnv(const ServicePorts& ports, const std::string& mk, const std::string& agent,
              const std::string& token) {
  Env env = BaseEnv(ports, mk);
  env["CONSUL_ENABLED"] = "true";
  env["CONSUL_AGENT_HTTP_ADDR"] = agent;
  env["CONSUL_TOKEN"] = token;
  env["CONSUL_SERVICE_GROUP"] = kGroup;
  env["CONSUL_RE_REGISTER_TIME_SEC"] = "1s";
  return env;
}

// Compares with the deregistration type's own equality; callers pass a {node, id} pair.
bool Contains(const std::vector<fakes::FakeConsulDeregistration>& all,
              const fakes::FakeConsulDeregistration& one) {
  return std::find(all.begin(), all.end(), one) != all.end();
}

// Builds a fake instance of the group at 127.0.0.1. Only the port decides whether it shares the
// service's address and port.
fakes::FakeConsulInstance Instance(const std::string& node, const std::string& id, int port) {
  fakes::FakeConsulInstance i;
  i.Node = node;
  i.ID = id;
  i.Name = kGroup;
  i.Address = "127.0.0.1";
  i.Port = port;
  return i;
}

TEST(ConsulTest, RegistersReRegistersAndDeregistersAtShutdown) {
  // The node name set here is the one the shutdown deregistration is expected under, as
  // {"fake-node", id}.
  auto agent = fakes::FakeConsul::Start({.token = kToken, .node = "fake-node"});
  ASSERT_TRUE(agent.ok()) << agent.status();
  // The controller answers removal notices slowly, which keeps the shutdown
  // going for longer than one re-registration period.
  fakes::FakeMediaController::Options mcOptions;
  // 1500 ms is longer than the 1 s re-registration period, so the shutdown lasts more than one
  // period. The check below wants more than 1200 ms and no third registration.
  mcOptions.behaviour.delay = 1500ms;
  auto mc = fakes::FakeMediaController::Start(mcOptions);
  ASSERT_TRUE(mc.ok()) << mc.status();
  ServicePorts ports;

  // An instance an earlier process left at this address and port, and a
  // neighbour at another port.
  (*agent)->AddInstance(Instance("old-node", "old-instance", ports.grpc));
  (*agent)->AddInstance(Instance("other-node", "neighbour", ports.http));

  // The stale instance (ports.grpc, the port the service registers) and the neighbour (ports.http)
  // are in the agent before the service starts, so cleanup is seen at start-up.
  auto service = Service::Start(ConsulEnv(ports, (*mc)->Address(), (*agent)->Address(), kToken));
  ASSERT_TRUE(service->WaitReady()) << Output(*service);
  ASSERT_TRUE((*agent)->WaitForRegistrations(1, 5s));

  const auto first = (*agent)->Registrations().at(0);
  const std::string id = first.value("ID", "");
  // A version-4 UUID in lowercase hex. The upper-cased copy later gets 400 from /ping, so the id
  // comparison is case-sensitive.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(first.value("Name", ""), kGroup);
  EXPECT_EQ(first.value("Address", ""), "127.0.0.1");
  EXPECT_EQ(first.value("Port", 0), ports.grpc);
  EXPECT_EQ(first["Tags"], nlohmann::ordered_json::array({"version-2.5.1"}));
  EXPECT_EQ(first["Meta"].value("version", ""), "2.5.1");
  EXPECT_EQ(first["Meta"].value("organization", ""), "e2e-org");
  EXPECT_TRUE(std::regex_match(first["Meta"].value("deploy_at", ""),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << first.dump();
  const auto& check = first["Check"];
  EXPECT_EQ(check.value("Name", ""), std::string(kGroup) + " check");
  // The check points at the public HTTP port and carries the instance id as service_node_id.
  const std::string checkUrl =
      "http://127.0.0.1:" + std::to_string(ports.http) + "/ping?service_node_id=" + id;
  EXPECT_EQ(check.value("HTTP", ""), checkUrl);
  EXPECT_EQ(check.value("Timeout", ""), "1s");
  EXPECT_EQ(check.value("Interval", ""), "5s");
  EXPECT_EQ(check.value("DeregisterCriticalServiceAfter", ""), "1m");
  EXPECT_EQ(check.value("Status", ""), "passing");
  EXPECT_EQ((*agent)->RegisterQueries().at(0), "true");
  EXPECT_EQ((*agent)->RejectedRequests(), 0u);

  // The stale instance went, the neighbour stayed.
  const auto removed = (*agent)->Deregistrations();
  EXPECT_TRUE(Contains(removed, {"old-node", "old-instance"}));
  EXPECT_FALSE(Contains(removed, {"other-node", "neighbour"}));
  EXPECT_NE(LineWith(service->Stderr(), "consul-service-instance deregistered id=old-instance"), "")
      << Output(*service);
  auto registered = service->WaitEntry(
      [](const nlohmann::json& e) {
        // The "x" default makes entries without a msg fail. Only an empty msg with
        // consul-service-instance "registered" matches.
        return e.value("msg", "x").empty() &&
               e.value("consul-service-instance", "") == "registered";
      },
      1s);
  EXPECT_TRUE(registered.has_value()) << Output(*service);

  // The health check the agent would run answers for this instance only.
  httplib::Client http("127.0.0.1", ports.http);
  http.set_connection_timeout(5);
  auto ok = http.Get("/ping?service_node_id=" + id);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 204);
  EXPECT_EQ(ok->body, "");
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto wrong = http.Get("/ping?service_node_id=" + upper);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 400);

  // While the agent lists the instance, the periodic step asks but does not
  // register again.
  const auto asked = (*agent)->Requests();
  // Four more requests within 5 s means the one-second periodic step runs. The registration count
  // must stay at one, because the agent still lists the instance.
  EXPECT_TRUE((*agent)->WaitForRequests(asked + 4, 5s)) << "no periodic step";
  EXPECT_EQ((*agent)->Registrations().size(), 1u);

  // Once the agent forgets it, the same record is sent again.
  ASSERT_TRUE((*agent)->DropInstance(id));
  ASSERT_TRUE((*agent)->WaitForRegistrations(2, 5s)) << Output(*service);
  // The re-registration must equal the first record, id included.
  EXPECT_EQ((*agent)->Registrations().at(1), first);

  // Shutdown with one output: deregistered first, and not registered again
  // while the slow removal notice keeps the process alive.
  vidforge::AddVideoOutputResponse added;
  ASSERT_TRUE(service->Api()
                  .AddVideoOutput(Ctx().get(), AddRequest("o1", "e1", FreePortRange(2)), &added)
                  .ok());
  // The timer starts just before the signal, so the measured time covers the whole shutdown,
  // including the delayed removal notice of o1.
  const auto signalled = std::chrono::steady_clock::now();
  service->Signal(SIGTERM);
  auto status = service->WaitExit(15s);
  ASSERT_TRUE(status.has_value()) << Output(*service);
  EXPECT_EQ(*status, 0) << Output(*service);
  EXPECT_GT(std::chrono::steady_clock::now() - signalled, 1200ms)
      << "the shutdown did not outlast a re-registration period";
  EXPECT_TRUE(Contains((*agent)->Deregistrations(), {"fake-node", id}));
  EXPECT_EQ(service->EntriesWithMsg("deregister service " + id + " complete").size(), 1u)
      << Output(*service);
  EXPECT_EQ((*mc)->Count(), 1u);
  // Still two: shutdown deregistered first and sent no new registration during the slow notice.
  EXPECT_EQ((*agent)->Registrations().size(), 2u) << "registered again during shutdown";
  const auto left = (*agent)->Instances();
  EXPECT_TRUE(std::none_of(left.begin(), left.end(),
                           [&](const fakes::FakeConsulInstance& i) { return i.ID == id; }));
}

// Parameter of the start-up failure cases. agentUp false means the agent is stopped and replaced
// by a free port where nothing listens.
struct AgentFailure {
  const char* name;
  bool agentUp;
  const char* token;
};

// Lets gtest print the case by its name.
void PrintTo(const AgentFailure& c, std::ostream* os) { *os << c.name; }

class ConsulStartFailureTest : public testing::TestWithParam<AgentFailure> {};

TEST_P(ConsulStartFailureTest, EndsWithStatusOne) {
  auto agent = fakes::FakeConsul::Start({.token = kToken});
  ASSERT_TRUE(agent.ok()) << agent.status();
  std::string address = (*agent)->Address();
  if (!GetParam().agentUp) {
    (*agent)->Stop();
    // A port FreeTcpPort reports as free, so the service finds no agent there.
    address = "127.0.0.1:" + std::to_string(FreeTcpPort());
  }
  ServicePorts ports;
  auto service = Service::Start(ConsulEnv(ports, "127.0.0.1:1", address, GetParam().token));
  auto status = service->WaitExit(20s);
  ASSERT_TRUE(status.has_value()) << "still running\n" << Output(*service);
  EXPECT_EQ(*status, 1) << Output(*service);
  auto entries = service->Entries();
  ASSERT_FALSE(entries.empty()) << Output(*service);
  // The process must end on a FATAL entry, with exit status 1 and no registration.
  EXPECT_EQ(entries.back().value("level", ""), "[FATAL]") << Output(*service);
  EXPECT_TRUE((*agent)->Registrations().empty());
  // Only a running agent can count the requests it rejected for the wrong token.
  if (GetParam().agentUp) {
    EXPECT_GT((*agent)->RejectedRequests(), 0u);
  }
}

// Test names take the case's name, e.g. Agent/ConsulStartFailureTest.EndsWithStatusOne/WrongToken.
INSTANTIATE_TEST_SUITE_P(Agent, ConsulStartFailureTest,
                         testing::Values(AgentFailure{"AgentDown", false, kToken},
                                         AgentFailure{"WrongToken", true, "not-the-token"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vf::e2e
