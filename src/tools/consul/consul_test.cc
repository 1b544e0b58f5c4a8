/*
 * Tests the Consul handle against an in-process fake agent, covering the JSON registration body,
 * address checks in Connect, error texts, catalog listing with health, deregistration, the single
 * registration step and the periodic re-registration task. Each fixture or case starts a fresh
 * fake that expects kToken and connects a handle whose plain logger feeds a Lines collector.
 * Assertions then read back what the fake recorded (registration bodies, register query flags,
 * deregistrations, request counts) and the captured log lines. The periodic tests wait on the
 * fake's request and registration counters with deadlines; only the tests that check for the
 * absence of requests sleep for a fixed time.
 */
#include "tools/consul/consul.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "fakes/consul/fake_consul.h"

namespace vf::consul {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The token the fake is started with; handles built with it are accepted, while the wrong-token
// test expects a 403 rejection.
constexpr char kToken[] = "secret-token";

// Builds Settings with only Address and Token filled; the Connect tests pass no token at all.
Settings At(std::string address, std::string token = "") {
  Settings s;
  s.Address = std::move(address);
  s.Token = std::move(token);
  return s;
}

// Starts a fresh fake that demands kToken; the status is returned so the caller can assert on it.
absl::StatusOr<std::unique_ptr<fakes::FakeConsul>> StartFake() {
  fakes::FakeConsul::Options options;
  options.token = kToken;
  return fakes::FakeConsul::Start(options);
}

// Collects the lines the handle writes to its plain logger.
struct Lines {
  // Guards lines, because the re-registration task writes from its own thread while the test
  // thread reads.
  std::mutex mu;
  std::vector<std::string> lines;
  // The callable captures this, so a Lines must outlive every handle given its printer.
  std::function<void(std::string_view)> Printer() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  // Returns a copy taken under the lock, so the caller can inspect it while the task keeps
  // appending.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

ServiceSettings OwnSettings() {
  ServiceSettings s;
  s.Service.ID = "own-id";
  s.Service.Name = "vidforge";
  s.Service.Address = "10.0.0.5";
  s.Service.Port = 9000;
  s.Service.Tags = {"version-1.4.2"};
  // Meta is a std::map, so the expected body lists its keys sorted (deploy_at, organization,
  // version) rather than in this order.
  s.Service.Meta = {{"version", "1.4.2"}, {"organization", "org"}, {"deploy_at", "t"}};
  s.HealthCheck.Name = "vidforge check";
  s.HealthCheck.HTTP = "http://10.0.0.5:8080/ping?service_node_id=own-id";
  s.HealthCheck.Timeout = "1s";
  s.HealthCheck.Interval = "5s";
  s.HealthCheck.DeregisterAfter = "1m";
  s.HealthCheck.Status = "passing";
  return s;
}

// A catalog entry under the same service name at a chosen node, address and port; the listing test
// relies on the fake reporting a passing check unless told otherwise.
fakes::FakeConsulInstance Other(std::string node, std::string id, std::string address, int port) {
  fakes::FakeConsulInstance i;
  i.Node = std::move(node);
  i.ID = std::move(id);
  i.Name = "vidforge";
  i.Address = std::move(address);
  i.Port = port;
  return i;
}

class ConsulTest : public ::testing::Test {
 protected:
  // An ASSERT failure here ends the test before consul_ can be used.
  void SetUp() override {
    auto fake = StartFake();
    ASSERT_TRUE(fake.ok()) << fake.status();
    fake_ = std::move(*fake);
    auto c = Connect(fake_->Address(), kToken);
    ASSERT_TRUE(c.ok()) << c.status();
    consul_ = *c;
  }

  // Timeouts shorter than the Options defaults (3 s and 5 s) keep the agent-down test quick; every
  // handle built here logs into lines_.
  absl::StatusOr<std::shared_ptr<Consul>> Connect(std::string address, std::string token) {
    Options options;
    options.plainPrint = lines_.Printer();
    options.connectTimeout = 1000ms;
    options.ioTimeout = 2000ms;
    return Consul::Connect(At(std::move(address), std::move(token)), options);
  }

  // Declared before consul_, so it is destroyed after the handle whose task may still print into
  // it.
  Lines lines_;
  std::unique_ptr<fakes::FakeConsul> fake_;
  std::shared_ptr<Consul> consul_;
};

// The body must list ID, Name, Tags, Port, Address, Meta, Check in that order, with
// DeregisterAfter sent as DeregisterCriticalServiceAfter; with only an ID set it is just
// {"ID":"x"}.
TEST(RegistrationBodyTest, MembersInOrderAndEmptyOnesLeftOut) {
  EXPECT_EQ(RegistrationBody(OwnSettings()),
            R"({"ID":"own-id","Name":"vidforge","Tags":["version-1.4.2"],"Port":9000,)"
            R"("Address":"10.0.0.5","Meta":{"deploy_at":"t","organization":"org",)"
            R"("version":"1.4.2"},"Check":{"Name":"vidforge check",)"
            R"("HTTP":"http://10.0.0.5:8080/ping?service_node_id=own-id","Timeout":"1s",)"
            R"("Interval":"5s","DeregisterCriticalServiceAfter":"1m","Status":"passing"}})");

  ServiceSettings bare;
  bare.Service.ID = "x";
  EXPECT_EQ(RegistrationBody(bare), R"({"ID":"x"})");
}

TEST(ConnectTest, RefusesUnusableAddresses) {
  for (std::string address : {"ftp://127.0.0.1:8500", "127.0.0.1:8500/v1", "http://"}) {
    auto c = Consul::Connect(At(address));
    EXPECT_FALSE(c.ok()) << address;
  }
  for (std::string address :
       {"", "127.0.0.1:8500", "http://127.0.0.1:8500", "https://agent:8501"}) {
    EXPECT_TRUE(Consul::Connect(At(address)).ok()) << address;
  }
}

// Exactly one PUT must arrive, its body byte for byte equal to RegistrationBody, with
// replace-existing-checks recorded as true and no request rejected over its token.
TEST_F(ConsulTest, RegisterSendsTokenBodyAndReplaceFlag) {
  ASSERT_TRUE(consul_->RegisterService(OwnSettings()).ok());
  ASSERT_EQ(fake_->Registrations().size(), 1u);
  EXPECT_EQ(fake_->Registrations()[0].dump(), RegistrationBody(OwnSettings()));
  EXPECT_THAT(fake_->RegisterQueries(), ElementsAre("true"));
  EXPECT_EQ(fake_->RejectedRequests(), 0u);
}

// A second handle with a bad token: the message must carry both the HTTP status and the agent's
// response body, and nothing may be registered.
TEST_F(ConsulTest, WrongTokenGivesErrorWithStatusAndBody) {
  auto c = Connect(fake_->Address(), "wrong");
  ASSERT_TRUE(c.ok());
  absl::Status st = (*c)->RegisterService(OwnSettings());
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(std::string(st.message()), HasSubstr("403"));
  EXPECT_THAT(std::string(st.message()), HasSubstr("ACL not found"));
  EXPECT_EQ(fake_->RejectedRequests(), 1u);
  EXPECT_THAT(fake_->Registrations(), IsEmpty());
}

// After the fake stops, each operation must fail and name the agent address. The unary plus turns
// each captureless lambda into a function pointer, so the initializer list has one element type.
TEST_F(ConsulTest, AgentDownGivesError) {
  fake_->Stop();
  for (auto op : {+[](Consul& c) { return c.RegisterService(OwnSettings()); },
                  +[](Consul& c) { return c.GetService("vidforge", "").status(); },
                  +[](Consul& c) { return c.DeregisterService("n", "id"); }}) {
    absl::Status st = op(*consul_);
    EXPECT_FALSE(st.ok());
    EXPECT_THAT(std::string(st.message()), HasSubstr(fake_->Address()));
  }
  // The first step fails, so with a one-hour period no task is started.
  absl::Status st = consul_->RegisterAndRemoveDuplicates(OwnSettings(), 1h);
  EXPECT_FALSE(st.ok());
}

// Only the two vidforge instances come back, in insertion order, each with its node, tags, meta
// and own check status; an unknown name gives an empty list, not an error.
TEST_F(ConsulTest, GetServiceListsInstancesWithTheirHealth) {
  auto a = Other("node-a", "a", "10.0.0.1", 1);
  a.Tags = {"t1"};
  a.Meta = {{"k", "v"}};
  auto b = Other("node-b", "b", "10.0.0.2", 2);
  b.checkStatus = "critical";
  auto elsewhere = Other("node-c", "c", "10.0.0.3", 3);
  elsewhere.Name = "other-service";
  fake_->AddInstance(a);
  fake_->AddInstance(b);
  fake_->AddInstance(elsewhere);

  auto list = consul_->GetService("vidforge", "");
  ASSERT_TRUE(list.ok()) << list.status();
  ASSERT_EQ(list->size(), 2u);
  const CatalogService& first = (*list)[0];
  EXPECT_EQ(first.ID, "a");
  EXPECT_EQ(first.Name, "vidforge");
  EXPECT_EQ(first.Node, "node-a");
  EXPECT_EQ(first.Address, "10.0.0.1");
  EXPECT_EQ(first.Port, 1);
  EXPECT_THAT(first.Tags, ElementsAre("t1"));
  EXPECT_EQ(first.Meta.at("k"), "v");
  EXPECT_EQ(first.Health, "passing");
  EXPECT_EQ((*list)[1].ID, "b");
  EXPECT_EQ((*list)[1].Health, "critical");

  EXPECT_THAT(*consul_->GetService("nobody", ""), IsEmpty());
}

// One instance without its service check makes GetService fail as a whole, with the same message
// GetValidCheck gives for that instance.
TEST_F(ConsulTest, InstanceWithoutOwnCheckFailsTheWholeList) {
  fake_->AddInstance(Other("node-a", "a", "10.0.0.1", 1));
  auto foreign = Other("node-x", "x", "10.0.0.9", 9);
  foreign.hasCheck = false;
  fake_->AddInstance(foreign);

  auto list = consul_->GetService("vidforge", "");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.status().message(), "health check not found for service vidforge:x");
  auto check = consul_->GetValidCheck("vidforge", "x");
  EXPECT_EQ(check.status().message(), "health check not found for service vidforge:x");
}

// The request must carry both the node and the service id, and the fake's catalog must end up
// empty.
TEST_F(ConsulTest, DeregisterSendsNodeAndServiceID) {
  fake_->AddInstance(Other("node-a", "a", "10.0.0.1", 1));
  ASSERT_TRUE(consul_->DeregisterService("node-a", "a").ok());
  EXPECT_THAT(fake_->Deregistrations(),
              ElementsAre(fakes::FakeConsulDeregistration{"node-a", "a"}));
  EXPECT_THAT(fake_->Instances(), IsEmpty());
}

// One registration step against a prepared catalog.
struct StepCase {
  std::string name;
  std::vector<fakes::FakeConsulInstance> catalog;
  // The deregistrations expected, in catalog order.
  std::vector<fakes::FakeConsulDeregistration> removed;
  // Whether exactly one registration PUT is expected.
  bool registers;
};

TEST_F(ConsulTest, RegistrationStepRemovesDuplicatesAndRegistersWhenAbsent) {
  const std::vector<StepCase> cases = {
      {"empty catalog", {}, {}, true},
      {"stale instance at own address and port",
       {Other("old-node", "stale", "10.0.0.5", 9000)},
       {{"old-node", "stale"}},
       true},
      {"other port or other address left alone",
       {Other("n1", "p", "10.0.0.5", 9001), Other("n2", "q", "10.0.0.6", 9000)},
       {},
       true},
      {"own id listed: no register, stale ones still removed",
       {Other("fake-node", "own-id", "10.0.0.5", 9000),
        Other("old-node", "stale", "10.0.0.5", 9000)},
       {{"old-node", "stale"}},
       false},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = StartFake();
    ASSERT_TRUE(fake.ok());
    for (const auto& i : c.catalog) (*fake)->AddInstance(i);
    Lines lines;
    Options options;
    options.plainPrint = lines.Printer();
    auto consul = Consul::Connect(At((*fake)->Address(), kToken), options);
    ASSERT_TRUE(consul.ok());

    ASSERT_TRUE((*consul)->RegisterAndRemoveDuplicates(OwnSettings(), 0s).ok());

    EXPECT_EQ((*fake)->Deregistrations(), c.removed);
    std::vector<std::string> expectLines;
    // Each successful removal writes one line, whose text ends in a space before the newline.
    for (const auto& d : c.removed) {
      expectLines.push_back("consul-service-instance deregistered id=" + d.ServiceID + " \n");
    }
    EXPECT_EQ(lines.Get(), expectLines);
    EXPECT_EQ((*fake)->Registrations().size(), c.registers ? 1u : 0u);
    if (c.registers) {
      EXPECT_EQ((*fake)->Registrations()[0].dump(), RegistrationBody(OwnSettings()));
    }
  }
}

// Both deregistrations fail with 500. Each failure is logged with the agent's status and body, and
// the step still registers. The catalog then holds the two stale instances plus own-id, hence 3.
TEST_F(ConsulTest, FailedDuplicateRemovalIsWrittenAndSkipped) {
  fake_->AddInstance(Other("old-node", "stale", "10.0.0.5", 9000));
  fake_->AddInstance(Other("old-node", "stale2", "10.0.0.5", 9000));
  fake_->FailWith(500, "no", "/v1/catalog/deregister");

  ASSERT_TRUE(consul_->RegisterAndRemoveDuplicates(OwnSettings(), 0s).ok());

  EXPECT_THAT(lines_.Get(), ElementsAre("consul-service-instance deregister failed id=stale "
                                        "err=Unexpected response code: 500 (no) \n",
                                        "consul-service-instance deregister failed id=stale2 "
                                        "err=Unexpected response code: 500 (no) \n"));
  EXPECT_EQ(fake_->Registrations().size(), 1u);
  EXPECT_EQ(fake_->Instances().size(), 3u);
}

// With a 30ms period, six further requests arrive while own-id is listed, yet no second
// registration is sent. Once the fake drops the instance, a later step registers it again with an
// identical body, leaving only it in the catalog.
TEST_F(ConsulTest, PeriodicTaskReRegistersDroppedInstanceWithSameBody) {
  ASSERT_TRUE(consul_->RegisterAndRemoveDuplicates(OwnSettings(), 30ms).ok());
  ASSERT_EQ(fake_->Registrations().size(), 1u);

  // While the instance is listed, steps run but do not register again.
  const std::size_t after = fake_->Requests();
  ASSERT_TRUE(fake_->WaitForRequests(after + 6, 5s));
  EXPECT_EQ(fake_->Registrations().size(), 1u);

  ASSERT_TRUE(fake_->DropInstance("own-id"));
  ASSERT_TRUE(fake_->WaitForRegistrations(2, 5s));
  auto regs = fake_->Registrations();
  EXPECT_EQ(regs[1], regs[0]);
  EXPECT_EQ(fake_->Instances().size(), 1u);
}

// The first logged line must be the task's error text for the 500. After the failures stop,
// dropping own-id must still lead to a new registration, so the task keeps running after errors.
TEST_F(ConsulTest, PeriodicTaskWritesFailuresAndCarriesOn) {
  ASSERT_TRUE(consul_->RegisterAndRemoveDuplicates(OwnSettings(), 20ms).ok());
  fake_->FailWith(500, "agent is sad");
  const std::size_t after = fake_->Requests();
  ASSERT_TRUE(fake_->WaitForRequests(after + 3, 5s));
  fake_->FailWith(0);
  ASSERT_TRUE(fake_->DropInstance("own-id"));
  ASSERT_TRUE(fake_->WaitForRegistrations(2, 5s));
  consul_->StopReRegistration();

  auto lines = lines_.Get();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "error reregister service!! err=Unexpected response code: 500 (agent is sad) \n");
}

// A 0s period starts no task, so dropping own-id brings no requests within 150ms. A later call
// with 10ms starts the task. After StopReRegistration, dropping own-id again brings no requests
// and the catalog stays empty.
TEST_F(ConsulTest, NoTaskWithoutPeriodAndNoneAfterStop) {
  ASSERT_TRUE(consul_->RegisterAndRemoveDuplicates(OwnSettings(), 0s).ok());
  ASSERT_TRUE(fake_->DropInstance("own-id"));
  const std::size_t requests = fake_->Requests();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(fake_->Requests(), requests);

  ASSERT_TRUE(consul_->RegisterAndRemoveDuplicates(OwnSettings(), 10ms).ok());
  ASSERT_TRUE(fake_->WaitForRequests(fake_->Requests() + 2, 5s));
  consul_->StopReRegistration();
  ASSERT_TRUE(fake_->DropInstance("own-id"));
  const std::size_t stopped = fake_->Requests();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake_->Requests(), stopped);
  EXPECT_THAT(fake_->Instances(), IsEmpty());
}

}  // namespace
}  // namespace vf::consul
