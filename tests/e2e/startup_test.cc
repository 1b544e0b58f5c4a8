// Start-up of the service as a process: what ends it, with which status and
// which text, and what it survives.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "configs/config.h"
#include "e2e/service.h"
#include "tools/sys/unique_fd.h"
#include "worker/harness.h"

namespace vf::e2e {
namespace {

using namespace std::chrono_literals;

// A TCP listener on all IPv4 interfaces, held for the test.
sys::UniqueFd HoldPort(int port) {
  // Listening on the IPv4 wildcard takes the port, so the service cannot bind it. A failed bind is
  // only recorded, and the socket is returned anyway.
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
  EXPECT_EQ(::listen(fd.Get(), 1), 0);
  return fd;
}

// Whether a TCP connection to host:port is accepted.
bool Accepts(const std::string& host, int port) {
  // Any ':' in the host selects IPv6. A completed connect counts as an accepted connection.
  const bool v6 = host.find(':') != std::string::npos;
  sys::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  return fd && ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

// Whether this host has an IPv6 loopback address to test against.
bool HaveIpv6Loopback() {
  // The port stays zero from value-initialisation, so the kernel picks one. A successful bind
  // shows that ::1 is configured on this host.
  sys::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  return fd && ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Polls every 20 ms and checks `pred` at least once, even with a zero timeout. It returns true as
// soon as `pred` holds.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Both streams, for attaching to a failed expectation.
std::string Output(Service& s) {
  return "--- stdout:\n" + s.Stdout() + "--- stderr:\n" + s.Stderr();
}

// A plain standard-error line: local date and time, then the message.
const std::regex kPlainLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+$)");

// `change` edits the base environment and can read the chosen ports. `status` is the expected exit
// status.
struct FailureCase {
  const char* name;
  std::function<void(Env&, const ServicePorts&)> change;
  std::vector<std::string> args;
  int status;
  bool onStderr;  // where `text` appears
  std::string text;
};

// Makes gtest messages show the case name instead of a byte dump of the parameter.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class StartupFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(StartupFailureTest, EndsWithItsStatusAndText) {
  const auto& c = GetParam();
  ServicePorts ports;
  Env env = BaseEnv(ports, "127.0.0.1:1");
  c.change(env, ports);
  auto service = Service::Start(env, c.args);
  // A 20 s bound: a start that does not fail is reported as still running, with its output.
  auto status = service->WaitExit(20s);
  ASSERT_TRUE(status.has_value()) << "still running\n" << Output(*service);
  EXPECT_EQ(*status, c.status) << Output(*service);
  const std::string text = c.onStderr ? service->Stderr() : service->Stdout();
  const std::string line = LineWith(text, c.text);
  EXPECT_NE(line, "") << "missing: " << c.text << "\n" << Output(*service);
  // Only status-1 failures on standard error are required to be a plain line with a date and time
  // prefix.
  if (c.onStderr && c.status == 1) {
    EXPECT_TRUE(std::regex_match(line, kPlainLine)) << line;
  }
}

// The exit statuses differ by cause. An unreadable -env file ends with 255 and writes to standard
// output, and an unknown flag ends with 2.
const FailureCase kFailures[] = {
    {"MissingRequiredVariable",
     [](Env& e, const ServicePorts&) { e.erase("GRPC_PORT"); },
     {},
     1,
     true,
     "required key GRPC_PORT missing value"},
    {"UnreadableEnvFile",
     [](Env&, const ServicePorts&) {},
     {"-env=/nonexistent/vidforge-e2e.env"},
     255,
     false,
     "env parse err "},
    {"UnknownFlag",
     [](Env&, const ServicePorts&) {},
     {"-no-such-flag"},
     2,
     true,
     "flag provided but not defined: -no-such-flag"},
    {"UnknownInterface",
     [](Env& e, const ServicePorts&) { e["NET_INTERFACE_NAME"] = "vfnosuch0"; },
     {},
     1,
     true,
     "no ipv4 found on vfnosuch0 interface"},
    {"PortOutOfRange",
     [](Env& e, const ServicePorts&) { e["GRPC_PORT"] = "70000"; },
     {},
     1,
     true,
     "GRPC_PORT: port \"70000\" out of the 1..65535 range"},
    {"EmptyInternalUdpRange",
     [](Env& e, const ServicePorts& p) {
       // With the ports swapped, MIN is minUdp + 64 and MAX is minUdp, so the minimum is above the
       // maximum.
       e["MIN_INTERNAL_UDP_PORT"] = std::to_string(p.maxUdp);
       e["MAX_INTERNAL_UDP_PORT"] = std::to_string(p.minUdp);
     },
     {},
     1,
     true,
     "is above MAX_INTERNAL_UDP_PORT"},
    {"AdminAddressNotAnAddress",
     [](Env& e, const ServicePorts&) { e["ADMIN_BIND_ADDRESS"] = "localhost"; },
     {},
     1,
     true,
     "ADMIN_BIND_ADDRESS: \"localhost\" is not an IPv4 or IPv6 address"},
    {"LogCollectorWithoutPort",
     [](Env& e, const ServicePorts&) { e["LOG_UDP"] = "127.0.0.1"; },
     {},
     1,
     true,
     "address 127.0.0.1: missing port in address"},
};

// The generator names each instance after its case. gtest needs these names to be unique and made
// only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StartupFailureTest, testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Without GRPC_PORT the start fails with 1, after "version: …" has been printed first. With an
// unreadable -env file, the "env is used" line comes first, then the parse error and status 255,
// and no version line is printed at all.
TEST(StartupTest, VersionLineComesFirstAndEnvFileLineBeforeIt) {
  ServicePorts ports;
  Env env = BaseEnv(ports, "127.0.0.1:1");
  env.erase("GRPC_PORT");
  auto plain = Service::Start(env);
  ASSERT_EQ(plain->WaitExit(20s), 1);
  EXPECT_EQ(plain->Stdout().rfind("version: 2.5.1\n", 0), 0u) << plain->Stdout();

  auto withFile = Service::Start(env, {"-env=/nonexistent/vidforge-e2e.env"});
  ASSERT_EQ(withFile->WaitExit(20s), 255);
  EXPECT_EQ(
      withFile->Stdout().rfind("env is used /nonexistent/vidforge-e2e.env\nenv parse err ", 0), 0u)
      << withFile->Stdout();
  EXPECT_EQ(withFile->Stdout().find("version:"), std::string::npos);
}

// -h lists the flags and every setting as the configuration's table has it,
// on standard output, and starts nothing.
TEST(StartupTest, HelpListsEverySettingWithItsDefault) {
  // An empty Env with the service variables removed from the inherited environment shows that -h
  // needs no configuration.
  auto service = Service::Start({}, {"-h"});
  ASSERT_EQ(service->WaitExit(20s), 0) << Output(*service);
  const std::string out = service->Stdout();
  EXPECT_EQ(service->Stderr(), "");
  EXPECT_EQ(out.rfind("Usage of vidforge:\n", 0), 0u) << out;
  EXPECT_NE(out.find("  -env string\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  -version\n"), std::string::npos) << out;
  EXPECT_NE(out.find("./pipeworker"), std::string::npos) << out;
  EXPECT_EQ(out.find("version:"), std::string::npos) << out;
  const auto settings = configs::Settings();
  ASSERT_FALSE(settings.empty());
  for (const auto& s : settings) {
    // Each row is the variable, spaces, its default text, spaces and the rest of the line.
    // Parentheses in the default are escaped, because "$&" puts back the matched character, so
    // "(x)" becomes "\(x\)".
    const std::regex row(
        "\n  " + s.variable + " +" +
        std::regex_replace(configs::DefaultText(s), std::regex(R"([()])"), R"(\$&)") +
        " +[^\n]*\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, row)) << s.variable << "\n" << out;
    // The setting's meaning must appear in its own row, not just somewhere in the help text.
    EXPECT_NE(m.str().find(s.meaning), std::string::npos) << m.str();
  }
}

struct VersionCase {
  const char* name;
  // nullopt leaves the variable out of that source, which differs from an empty value.
  std::optional<std::string> env;   // VIDFORGE_VERSION in the environment
  std::optional<std::string> file;  // VIDFORGE_VERSION in an -env file
  int status;
  std::string out;  // all of standard output
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class VersionFlagTest : public testing::TestWithParam<VersionCase> {};

// -version prints the version text the service would start with and what it
// says about the deployment, then ends without starting anything.
TEST_P(VersionFlagTest, PrintsTheVersionTextAndStartsNothing) {
  // VIDFORGE_VERSION is erased first so that only the case decides it. The file name includes the
  // pid so that test processes running at the same time do not share one file.
  const auto& c = GetParam();
  ServicePorts ports;
  Env env = BaseEnv(ports, "127.0.0.1:1");
  env.erase("VIDFORGE_VERSION");
  if (c.env) env["VIDFORGE_VERSION"] = *c.env;
  std::vector<std::string> args = {"-version"};
  Env fromFile;
  const std::string path =
      testing::TempDir() + "vidforge-version-" + std::to_string(::getpid()) + ".env";
  if (c.file) {
    fromFile["VIDFORGE_VERSION"] = *c.file;
    std::ofstream(path) << "VIDFORGE_VERSION=" << *c.file << "\n";
    args.push_back("-env=" + path);
  }
  auto service = Service::Start(env, args, fromFile);
  const auto status = service->WaitExit(20s);
  // The file is removed only after the exit, because the service reads it while starting.
  std::remove(path.c_str());
  ASSERT_TRUE(status.has_value()) << "still running\n" << Output(*service);
  EXPECT_EQ(*status, c.status) << Output(*service);
  EXPECT_EQ(service->Stdout(), c.out);
  // The failing cases must write exactly one error line. The others must leave standard error
  // empty.
  if (c.status == 1) {
    EXPECT_EQ(service->Stderr(), "VIDFORGE_VERSION is not set\n");
  } else {
    EXPECT_EQ(service->Stderr(), "");
  }
}

// The version text is split into fields: "1-4-2-prod" gives stand prod and number 1.4.2, and
// "7-0-0-dev" gives stand dev and number none.
const VersionCase kVersionCases[] = {
    {"Plain", "2.5.1", std::nullopt, 0, "version: 2.5.1\nstand: prod\nnumber: 2.5.1\n"},
    {"Cloud", "1-4-2-prod", std::nullopt, 0, "version: 1-4-2-prod\nstand: prod\nnumber: 1.4.2\n"},
    {"DevStage", "7-0-0-dev", std::nullopt, 0, "version: 7-0-0-dev\nstand: dev\nnumber: none\n"},
    {"FromTheEnvFile", std::nullopt, "3.1.4", 0, "version: 3.1.4\nstand: prod\nnumber: 3.1.4\n"},
    {"EnvironmentWinsOverTheFile", "3.1.5", "3.1.4", 0,
     "version: 3.1.5\nstand: prod\nnumber: 3.1.5\n"},
    {"Unset", std::nullopt, std::nullopt, 1, "version: \n"},
    {"Empty", "", std::nullopt, 1, "version: \n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, VersionFlagTest, testing::ValuesIn(kVersionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The file holds the whole configuration, and the environment sets only the version. It is passed
// as `fromFile` as well, so that Port and the gRPC target know the file's ports.
TEST(StartupTest, EnvFileConfiguresTheServiceAndTheEnvironmentWins) {
  ServicePorts ports;
  Env file = BaseEnv(ports, "127.0.0.1:1");
  file["VIDFORGE_VERSION"] = "0.0.1-file";
  const std::string path =
      testing::TempDir() + "vidforge-e2e-" + std::to_string(::getpid()) + ".env";
  {
    std::ofstream out(path);
    out << "# written by the test\n";
    for (const auto& [k, v] : file) out << k << "=" << v << "\n";
  }
  // "3.1.4-env" in the environment must win over "0.0.1-file" in the file.
  auto service = Service::Start({{"VIDFORGE_VERSION", "3.1.4-env"}}, {"-env=" + path}, file);
  const bool ready = service->WaitReady();
  std::remove(path.c_str());
  ASSERT_TRUE(ready) << Output(*service);
  EXPECT_EQ(service->Stdout().rfind("env is used " + path + "\nversion: 3.1.4-env\n", 0), 0u)
      << service->Stdout();
  // An empty host after "at " stands for every interface, unlike the interface-listener case
  // below.
  EXPECT_TRUE(service->WaitMsg("Start serve at :" + std::to_string(ports.grpc), 1s))
      << Output(*service);
  // All interfaces: IPv6 loopback too; the admin listener stays on
  // ADMIN_BIND_ADDRESS, 127.0.0.1 unless set.
  EXPECT_TRUE(Eventually([&] { return Accepts("127.0.0.1", ports.pprof); }, 5s));
  if (HaveIpv6Loopback()) {
    EXPECT_TRUE(Accepts("::1", ports.grpc));
    EXPECT_TRUE(Accepts("::1", ports.http));
    EXPECT_FALSE(Accepts("::1", ports.pprof));
  }
}

// The admin listener binds the address its setting names: every interface
// for "::", IPv6 loopback alone for "::1".
TEST(StartupTest, AdminListenerBindsItsOwnAddress) {
  // Both cases need ::1 to tell the two addresses apart.
  if (!HaveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  struct Case {
    const char* address;
    bool onIpv4, onIpv6;
  } cases[] = {{"::", true, true}, {"::1", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ServicePorts ports;
    Env env = BaseEnv(ports, "127.0.0.1:1");
    env["ADMIN_BIND_ADDRESS"] = c.address;
    auto service = Service::Start(env);
    ASSERT_TRUE(service->WaitReady()) << Output(*service);
    // First waits on the address that should be bound, so the checks below are not racing the
    // listener's start.
    const char* bound = c.onIpv6 ? "::1" : "127.0.0.1";
    ASSERT_TRUE(Eventually([&] { return Accepts(bound, ports.pprof); }, 5s)) << Output(*service);
    EXPECT_EQ(Accepts("127.0.0.1", ports.pprof), c.onIpv4);
    EXPECT_EQ(Accepts("::1", ports.pprof), c.onIpv6);
  }
}

TEST(StartupTest, InterfaceListenersBindTheInterfaceAddressOnly) {
  ServicePorts ports;
  Env env = BaseEnv(ports, "127.0.0.1:1");
  env["USE_NET_INTERFACE_LISTENERS"] = "true";
  auto service = Service::Start(env);
  ASSERT_TRUE(service->WaitReady()) << Output(*service);
  EXPECT_TRUE(service->WaitMsg("Start serve at 127.0.0.1:" + std::to_string(ports.grpc), 1s))
      << Output(*service);
  for (int port : {ports.grpc, ports.http, ports.pprof}) {
    EXPECT_TRUE(Eventually([&] { return Accepts("127.0.0.1", port); }, 5s)) << port;
    if (HaveIpv6Loopback()) {
      EXPECT_FALSE(Accepts("::1", port)) << port;
    }
  }
}

// A listener port already taken ends the process with status 1: the
// control API logs an error entry and stops through the plain fatal line,
// the HTTP listener through a fatal entry.
struct TakenPortCase {
  const char* variable;
  const char* level;
  bool plainFatal;
};

void PrintTo(const TakenPortCase& c, std::ostream* os) { *os << c.variable; }

class TakenPortTest : public testing::TestWithParam<TakenPortCase> {};

// The port is held before the start, so the service's own bind is the one that fails. The expected
// entry has the case's level and a msg that contains ":<port>".
TEST_P(TakenPortTest, EndsWithStatusOne) {
  ServicePorts ports;
  Env env = BaseEnv(ports, "127.0.0.1:1");
  const int port = std::stoi(env.at(GetParam().variable));
  auto held = HoldPort(port);
  auto service = Service::Start(env);
  auto status = service->WaitExit(20s);
  ASSERT_TRUE(status.has_value()) << "still running\n" << Output(*service);
  EXPECT_EQ(*status, 1) << Output(*service);
  const std::string where = ":" + std::to_string(port);
  auto entries = service->Entries();
  const bool logged = std::any_of(entries.begin(), entries.end(), [&](const nlohmann::json& e) {
    return e.value("level", "") == GetParam().level &&
           e.value("msg", "").find(where) != std::string::npos;
  });
  EXPECT_TRUE(logged) << Output(*service);
  // Only the control API ends through the plain standard-error line that names the port.
  if (GetParam().plainFatal) {
    const std::string line = LineWith(service->Stderr(), where);
    EXPECT_TRUE(std::regex_match(line, kPlainLine)) << Output(*service);
  }
}

INSTANTIATE_TEST_SUITE_P(Ports, TakenPortTest,
                         testing::Values(TakenPortCase{"GRPC_PORT", "[ERROR]", true},
                                         TakenPortCase{"HTTP_PORT", "[FATAL]", false}),
                         [](const auto& info) { return std::string(info.param.variable); });

// With a collector configured, every log entry also goes there as one
// datagram equal to its standard-output line.
TEST(StartupTest, LogEntriesAlsoReachTheUdpCollector) {
  // LOG_UDP points the service at this receiver.
  workertest::UdpReceiver collector;
  ServicePorts ports;
  Env env = BaseEnv(ports, "127.0.0.1:1");
  env["LOG_UDP"] = "127.0.0.1:" + std::to_string(collector.Port());
  auto service = Service::Start(env);
  ASSERT_TRUE(service->WaitReady()) << Output(*service);
  const std::string start = "Start serve at :" + std::to_string(ports.grpc);
  ASSERT_TRUE(service->WaitMsg(start, 5s)) << Output(*service);

  std::vector<std::string> datagrams;
  bool sawStart = false;
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Reads in 200 ms slices until the start entry arrives or 10 s pass. Datagrams sent before it
  // are kept and checked as well.
  while (!sawStart && std::chrono::steady_clock::now() < until) {
    auto d = collector.Recv(200ms);
    if (!d) continue;
    datagrams.emplace_back(d->begin(), d->end());
    sawStart = datagrams.back().find("\"msg\":\"" + start + "\"") != std::string::npos;
  }
  ASSERT_TRUE(sawStart) << datagrams.size() << " datagrams\n" << Output(*service);
  const std::string out = service->Stdout();
  for (const auto& d : datagrams) {
    ASSERT_FALSE(d.empty());
    // The only newline must be the last character, so each datagram carries exactly one line.
    EXPECT_EQ(d.find('\n'), d.size() - 1) << "one whole line per datagram: " << d;
    // Each datagram must appear verbatim in standard output.
    EXPECT_NE(out.find(d), std::string::npos) << "not a standard-output line: " << d;
  }
}

TEST(StartupTest, TakenProfilingPortIsLoggedAndTheServiceRuns) {
  ServicePorts ports;
  Env env = BaseEnv(ports, "127.0.0.1:1");
  auto held = HoldPort(ports.pprof);
  auto service = Service::Start(env);
  ASSERT_TRUE(service->WaitReady()) << Output(*service);
  // The profiling failure is logged at error level and does not end the process.
  auto entry = service->WaitMsg("error start pprof", 5s);
  ASSERT_TRUE(entry.has_value()) << Output(*service);
  EXPECT_EQ(entry->value("level", ""), "[ERROR]");

  vidforge::RemoveOutputRequest req;
  req.set_id("x");
  vidforge::RemoveOutputResponse resp;
  // NOT_FOUND for an unknown id shows that the control API still answers requests.
  EXPECT_EQ(service->Api().RemoveOutput(Ctx().get(), req, &resp).error_code(),
            grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(service->Running());
}

// A worker executable that cannot be started is an error entry at start-up;
// the service still starts and serves its control API.
struct WorkerCheckCase {
  const char* name;
  std::function<void(const std::string& dir)> prepare;  // the working directory
  std::string why;
};

void PrintTo(const WorkerCheckCase& c, std::ostream* os) { *os << c.name; }

class WorkerCheckTest : public testing::TestWithParam<WorkerCheckCase> {};

TEST_P(WorkerCheckTest, IsLoggedAndTheServiceRuns) {
  // mkdtemp replaces the XXXXXX in place, which is why the string's writable buffer is passed.
  std::string dir = testing::TempDir() + "vidforge-worker-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  GetParam().prepare(dir);
  ServicePorts ports;
  // The binary still comes from ServiceDir. Only the working directory, where "./pipeworker" is
  // looked up, is the temporary one.
  auto service = Service::Start(BaseEnv(ports, "127.0.0.1:1"), {}, {}, "", dir);
  const bool ready = service->WaitReady();
  const auto entry = service->WaitEntry(
      [](const nlohmann::json& e) {
        return e.value("msg", "").starts_with("worker executable ./pipeworker");
      },
      5s);
  // Clean-up runs before the assertions, because a failed ASSERT returns and would leave the
  // folder behind.
  std::remove((dir + "/pipeworker").c_str());
  ::rmdir(dir.c_str());
  ASSERT_TRUE(ready) << Output(*service);
  ASSERT_TRUE(entry.has_value()) << Output(*service);
  EXPECT_EQ(entry->value("level", ""), "[ERROR]");
  EXPECT_EQ(entry->value("msg", ""),
            "worker executable ./pipeworker cannot be started: " + GetParam().why);

  vidforge::RemoveOutputRequest req;
  req.set_id("x");
  vidforge::RemoveOutputResponse resp;
  EXPECT_EQ(service->Api().RemoveOutput(Ctx().get(), req, &resp).error_code(),
            grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(service->Running());
}

INSTANTIATE_TEST_SUITE_P(Workers, WorkerCheckTest,
                         testing::Values(WorkerCheckCase{"Missing", [](const std::string&) {},
                                                         "No such file or directory"},
                                         WorkerCheckCase{"NotExecutable",
                                                         [](const std::string& dir) {
                                                           // A file that exists, with mode 0644 so it has no
                                                           // execute bit.
                                                           std::ofstream(dir + "/pipeworker")
                                                               << "#!/bin/sh\n";
                                                           ::chmod((dir + "/pipeworker").c_str(),
                                                                   0644);
                                                         },
                                                         "not an executable file"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Started from its build folder, the worker sits beside the service, so no "worker executable"
// entry may appear.
TEST(StartupTest, ServiceBesideItsWorkerLogsNoWorkerError) {
  ServicePorts ports;
  auto service = Service::Start(BaseEnv(ports, "127.0.0.1:1"));
  ASSERT_TRUE(service->WaitReady()) << Output(*service);
  for (const auto& e : service->Entries()) {
    EXPECT_EQ(e.value("msg", "").find("worker executable"), std::string::npos) << e;
  }
}

}  // namespace
}  // namespace vf::e2e
