/*
 * Tests NewServiceSettings and rfc3339Local as pure functions under a fixed TZ. It also tests
 * registerService and DeregisterInstance against a FakeConsul started for each test. The fake
 * records registrations, deregistrations, requests and rejected requests, and it can drop
 * instances, add others or fail given paths. The fixture sets VIDFORGE_VERSION to 2.0.1 and
 * captures log lines in a sink, so each test checks both what reached the agent and what was
 * logged.
 */
#include "vidforge/app/consul_registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "fakes/consul/fake_consul.h"
#include "support/log_capture.h"

namespace vf::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The fixture's fake demands this token; StartUpFailures shows that any other token is refused
// with 403.
constexpr char kToken[] = "tok";
constexpr char kNodeID[] = "5f0c1d2e-8a7b-4c3d-9e1f-0a1b2c3d4e5f";

configs::Config TestConfig(std::string agent) {
  configs::Config c;
  c.ServiceNodeID = kNodeID;
  c.NetAddr = "10.0.0.5";
  c.GRPCPort = 9000;
  c.HTTPPort = 8080;
  c.Organization = "acme";
  c.ConsulAgentHTTPADDR = std::move(agent);
  c.ConsulToken = kToken;
  c.ConsulServiceGroup = "vidforge";
  c.ConsulServiceCheckProtocol = "http";
  c.ConsulServiceCheckEndpoint = "/ping";
  // Zero means no re-registration task, so registrations stay countable; the shutdown test raises
  // it to 20 ms.
  c.ConsulReRegisterTime = 0s;
  return c;
}

// Silences the client's plain prints and bounds connect and I/O time, so the registration against
// a stopped fake fails quickly.
consul::Options QuietOptions() {
  consul::Options o;
  o.plainPrint = [](std::string_view) {};
  o.connectTimeout = 1000ms;
  o.ioTimeout = 2000ms;
  return o;
}

TEST(ServiceSettingsTest, BuiltFromTheConfiguration) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  consul::ServiceSettings s = NewServiceSettings(TestConfig(""), "1.4.2", 1700000000);
  EXPECT_EQ(s.Service.ID, kNodeID);
  EXPECT_EQ(s.Service.Name, "vidforge");
  EXPECT_EQ(s.Service.Address, "10.0.0.5");
  EXPECT_EQ(s.Service.Port, 9000);
  EXPECT_THAT(s.Service.Tags, ElementsAre("version-1.4.2"));
  EXPECT_EQ(
      s.Service.Meta,
      (std::map<std::string, std::string>{
          {"version", "1.4.2"}, {"organization", "acme"}, {"deploy_at", "2023-11-14T22:13:20Z"}}));
  EXPECT_EQ(s.HealthCheck.Name, "vidforge check");
  EXPECT_EQ(s.HealthCheck.HTTP,
            std::string("http://10.0.0.5:8080/ping?service_node_id=") + kNodeID);
  EXPECT_EQ(s.HealthCheck.TCP, "");
  EXPECT_EQ(s.HealthCheck.Timeout, "1s");
  EXPECT_EQ(s.HealthCheck.Interval, "5s");
  EXPECT_EQ(s.HealthCheck.DeregisterAfter, "1m");
  EXPECT_FALSE(s.HealthCheck.SkipTLSVerify);
  EXPECT_EQ(s.HealthCheck.Status, "passing");

  // An empty organization and an empty version stay as empty strings in the meta and the tag; they
  // are not dropped.
  configs::Config bare = TestConfig("");
  bare.Organization.clear();
  EXPECT_EQ(NewServiceSettings(bare, "", 0).Service.Meta.at("organization"), "");
  EXPECT_THAT(NewServiceSettings(bare, "", 0).Service.Tags, ElementsAre("version-"));
}

TEST(ServiceSettingsTest, CheckUrlBracketsAnIpv6Address) {
  struct Case {
    const char* netAddr;
    const char* host;  // in the check URL
  } cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"fe80::1", "[fe80::1]"},
      {"2001:db8::5", "[2001:db8::5]"},
      {"::ffff:10.0.0.5", "[::ffff:10.0.0.5]"},
      {"fe80::1%eth0", "[fe80::1%25eth0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.netAddr);
    configs::Config config = TestConfig("");
    config.NetAddr = c.netAddr;
    consul::ServiceSettings s = NewServiceSettings(config, "1.4.2", 0);
    EXPECT_EQ(s.HealthCheck.HTTP,
              fmt::format("http://{}:8080/ping?service_node_id={}", c.host, kNodeID));
    // The service address stays the plain address.
    EXPECT_EQ(s.Service.Address, c.netAddr);
  }
}

// The POSIX TZ sign is inverted: "XST-3" is three hours east, so 22:13:20 UTC becomes 01:13:20 the
// next day with +03:00, and "YST+5:30" gives 16:43:20 with -05:30.
TEST(ServiceSettingsTest, DeployTimeCarriesTheLocalOffset) {
  const struct {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2023-11-14T22:13:20Z"},
      {"XST-3", "2023-11-15T01:13:20+03:00"},
      {"YST+5:30", "2023-11-14T16:43:20-05:30"},
  };
  // TZ is process-wide, so after the loop it is unset and tzset is called again before other tests
  // run.
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(rfc3339Local(1700000000), c.want) << c.tz;
  }
  ::unsetenv("TZ");
  ::tzset();
}

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VIDFORGE_VERSION", "2.0.1", 1);
    fakes::FakeConsul::Options options;
    options.token = kToken;
    auto fake = fakes::FakeConsul::Start(options);
    // ASSERT in SetUp ends the test before the body when the fake cannot start.
    ASSERT_TRUE(fake.ok()) << fake.status();
    fake_ = std::move(*fake);
    config_ = TestConfig(fake_->Address());
    sink_ = std::make_shared<testsupport::CaptureSink>();
    logger_ = logger::Logger::Make({sink_}, -1);
  }

  std::unique_ptr<fakes::FakeConsul> fake_;
  configs::Config config_;
  std::shared_ptr<testsupport::CaptureSink> sink_;
  logger::Logger logger_;
};

// The version is the 2.0.1 set in SetUp; the check's DeregisterAfter reaches the agent as
// DeregisterCriticalServiceAfter.
TEST_F(RegistrationTest, RegistersWithTokenAndVersionFromTheEnvironment) {
  auto handle = registerService(logger_, config_, QuietOptions());
  ASSERT_TRUE(handle.ok()) << handle.status();
  auto regs = fake_->Registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0]["ID"], kNodeID);
  EXPECT_EQ(regs[0]["Name"], "vidforge");
  EXPECT_EQ(regs[0]["Port"], 9000);
  EXPECT_EQ(regs[0]["Address"], "10.0.0.5");
  EXPECT_EQ(regs[0]["Tags"], nlohmann::ordered_json::array({"version-2.0.1"}));
  EXPECT_EQ(regs[0]["Meta"]["version"], "2.0.1");
  EXPECT_EQ(regs[0]["Check"]["DeregisterCriticalServiceAfter"], "1m");
  EXPECT_EQ(fake_->RejectedRequests(), 0u);
  EXPECT_EQ((*handle)->Config().Token, kToken);
}

// Three failures are checked. A non-http scheme fails before any request reaches the fake, so both
// counters stay zero. A wrong token fails with 403 in the message. A stopped fake fails the
// connection.
TEST_F(RegistrationTest, StartUpFailures) {
  configs::Config badScheme = config_;
  badScheme.ConsulAgentHTTPADDR = "ftp://127.0.0.1:1";
  EXPECT_FALSE(registerService(logger_, badScheme, QuietOptions()).ok());
  EXPECT_EQ(fake_->Requests() + fake_->RejectedRequests(), 0u);

  configs::Config wrongToken = config_;
  wrongToken.ConsulToken = "other";
  auto refused = registerService(logger_, wrongToken, QuietOptions());
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(std::string(refused.status().message()), HasSubstr("403"));

  fake_->Stop();
  EXPECT_FALSE(registerService(logger_, config_, QuietOptions()).ok());
}

TEST_F(RegistrationTest, ShutdownDeregistersAndNothingRegistersAgain) {
  // A period of 20 ms lets the dropped instance come back as a second registration well within the
  // 5 s wait.
  config_.ConsulReRegisterTime = 20ms;
  auto handle = registerService(logger_, config_, QuietOptions());
  ASSERT_TRUE(handle.ok()) << handle.status();
  // The periodic task is alive: a dropped instance comes back.
  ASSERT_TRUE(fake_->DropInstance(kNodeID));
  ASSERT_TRUE(fake_->WaitForRegistrations(2, 5s));
  // Another service instance of the group at another address stays.
  fakes::FakeConsulInstance other;
  other.Node = "node-b";
  other.ID = "other";
  other.Name = "vidforge";
  other.Address = "10.0.0.6";
  other.Port = 9000;
  fake_->AddInstance(other);

  DeregisterInstance(logger_, config_, **handle);

  EXPECT_THAT(fake_->Deregistrations(),
              ElementsAre(fakes::FakeConsulDeregistration{"fake-node", kNodeID}));
  auto lines = sink_->Lines();
  // A successful deregistration logs exactly one INFO line and nothing else.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("level":"[INFO]")"));
  EXPECT_THAT(lines[0],
              HasSubstr(std::string(R"("msg":"deregister service )") + kNodeID + R"( complete")"));
  // Several periods later the instance is still gone.
  const std::size_t registrations = fake_->Registrations().size();
  // 150 ms is about seven 20 ms periods; an unchanged count shows that StopReRegistration ended
  // the task.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(fake_->Registrations().size(), registrations);
  auto left = fake_->Instances();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, "other");
}

TEST_F(RegistrationTest, ShutdownFailuresAreWarnings) {
  auto handle = registerService(logger_, config_, QuietOptions());
  ASSERT_TRUE(handle.ok());

  // The first run's lookup succeeds but its deregistration fails, giving one warning. The second
  // run fails the lookup itself, giving another warning, and returns before any deregistration.
  fake_->FailWith(500, "down", "/v1/catalog/deregister");
  DeregisterInstance(logger_, config_, **handle);
  fake_->FailWith(500, "down", "/v1/catalog/service/");
  DeregisterInstance(logger_, config_, **handle);

  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(R"("level":"[WARN]")"));
  EXPECT_THAT(lines[0], HasSubstr(std::string(R"("msg":"error deregister service )") + kNodeID +
                                  R"x( err=Unexpected response code: 500 (down)")x"));
  EXPECT_THAT(lines[1], HasSubstr(std::string(R"("msg":"error get service )") + kNodeID +
                                  R"x( instances, err=Unexpected response code: 500 (down)")x"));
  EXPECT_THAT(fake_->Deregistrations(), IsEmpty());
}

}  // namespace
}  // namespace vf::app
