// The control API with client certificates, against the service as a
// process: who gets in, which settings keep it from starting, and
// vidforgectl reaching it with its TLS flags.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/service.h"
#include "fakes/mediacontroller/test_pki.h"
#include "worker/process.h"

namespace vf::e2e {
namespace {

using namespace std::chrono_literals;

// Fixture for the control API over mutual TLS. One set of test certificates is shared by the whole
// suite, and each test gets its own environment and service process. SetUp fills `env_` with a
// complete certificate, key and client-CA setting. A test either starts the service from `env_`
// with startService or copies and spoils it first.
class ControlTlsTest : public testing::Test {
 protected:
  // Made once for every test in the suite. If Make fails, the assertion returns before `pki_` is
  // set, so SetUp skips each test instead of letting it dereference null.
  static void SetUpTestSuite() {
    auto pki = fakes::TestPki::Make();
    ASSERT_TRUE(pki.ok()) << pki.status();
    pki_ = std::move(*pki);
  }
  // Drops the shared certificates after the last test of the suite has run.
  static void TearDownTestSuite() { pki_.reset(); }
  void SetUp() override {
    if (!pki_) GTEST_SKIP() << "no test certificates";
    // All three CONTROL_TLS settings go on top of the base environment, so by default the service
    // requires a client certificate signed by ca.pem.
    env_ = BaseEnv(ports_, "127.0.0.1:1");
    env_["CONTROL_TLS_CERT"] = pki_->Path("server.pem");
    env_["CONTROL_TLS_KEY"] = pki_->Path("server.key");
    env_["CONTROL_TLS_CLIENT_CA"] = pki_->Path("ca.pem");
  }

  // Launches the service from `env_`. On a readiness failure, the assertion message carries both
  // of the service's streams.
  void startService() {
    service_ = Service::Start(env_);
    ASSERT_TRUE(service_->WaitReady()) << output();
  }

  // Both streams of the service for failure messages, or an empty string when no service was
  // started yet.
  std::string output() {
    if (!service_) return "";
    return "--- stdout:\n" + service_->Stdout() + "--- stderr:\n" + service_->Stderr();
  }

  // A stub on its own channel to the control API with `creds`.
  std::unique_ptr<vidforge::Vidforge::Stub> stub(std::shared_ptr<grpc::ChannelCredentials> creds) {
    // A fresh channel per stub means each caller does its own handshake with its own credentials,
    // rather than sharing a connection with an earlier caller.
    return vidforge::Vidforge::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(ports_.grpc), std::move(creds)));
  }

  // TLS that trusts the test CA and offers the certificate `leaf` (none when
  // empty).
  static std::shared_ptr<grpc::ChannelCredentials> tlsClient(const std::string& leaf) {
    // The client always trusts the test CA, so only the client side of the handshake differs
    // between callers. An empty `leaf` sends no certificate, and "client" sends client.pem with
    // client.key.
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = pki_->Read("ca.pem");
    if (!leaf.empty()) {
      ssl.pem_cert_chain = pki_->Read(leaf + ".pem");
      ssl.pem_private_key = pki_->Read(leaf + ".key");
    }
    return grpc::SslCredentials(ssl);
  }

  // Shared by all tests of the suite, and null when the certificates could not be made.
  static std::unique_ptr<fakes::TestPki> pki_;
  ServicePorts ports_;
  Env env_;
  int target_ = FreePortRange(2);  // nothing listens: the outputs get no input
  std::unique_ptr<Service> service_;
};

std::unique_ptr<fakes::TestPki> ControlTlsTest::pki_;

// One row of the admission test. `creds` is called fresh for every use, and `admitted` is the
// outcome the row expects.
struct Caller {
  const char* id;  // also the output id it asks for
  std::function<std::shared_ptr<grpc::ChannelCredentials>()> creds;
  bool admitted;
};

// Four callers ask for an output named after themselves. Only the one holding a certificate from
// the configured client CA may succeed. The plain-text caller and the two TLS callers without an
// acceptable certificate must all be turned away.
TEST_F(ControlTlsTest, OnlyCallersWithACertificateFromTheClientCaCreateOutputs) {
  startService();
  const Caller callers[] = {
      {"no-certificate", [] { return tlsClient(""); }, false},
      {"other-ca", [] { return tlsClient("other-client"); }, false},
      {"plain", [] { return grpc::InsecureChannelCredentials(); }, false},
      {"client-of-the-ca", [] { return tlsClient("client"); }, true},
  };
  for (const auto& c : callers) {
    vidforge::AddVideoOutputResponse resp;
    const grpc::Status st =
        stub(c.creds())->AddVideoOutput(Ctx().get(), AddRequest(c.id, "ev-tls", target_), &resp);
    // An admitted call must return the requested id and a real input port, which proves the output
    // was created, not just that the call passed.
    if (c.admitted) {
      ASSERT_TRUE(st.ok()) << c.id << ": " << st.error_message() << "\n" << output();
      EXPECT_EQ(resp.id(), c.id);
      EXPECT_GT(resp.inputaddress().port(), 0) << c.id;
    } else {
      // Turned away at the handshake: no call reached the service.
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE)
          << c.id << ": " << st.error_message();
    }
  }

  // Only the admitted caller's output exists, and only its call was served.
  auto api = stub(tlsClient("client"));
  // Removal by the admitted client returns NOT_FOUND for every refused caller's id, so none of
  // their requests created an output.
  for (const auto& c : callers) {
    vidforge::RemoveOutputRequest req;
    req.set_id(c.id);
    vidforge::RemoveOutputResponse resp;
    const grpc::Status st = api->RemoveOutput(Ctx().get(), req, &resp);
    EXPECT_EQ(st.error_code(), c.admitted ? grpc::StatusCode::OK : grpc::StatusCode::NOT_FOUND)
        << c.id << ": " << st.error_message();
  }
  // Counts log entries whose message starts with the AddVideoOutput method name. `rfind(..., 0) ==
  // 0` is a prefix test. Exactly one such entry means the three refused callers never reached the
  // call handler.
  size_t adds = 0;
  for (const auto& e : service_->Entries()) {
    if (e.value("msg", "").rfind("Method '/vidforge.Vidforge/AddVideoOutput'", 0) == 0) ++adds;
  }
  EXPECT_EQ(adds, 1u) << output();

  // The start-up entry names the files; no key material is ever written.
  auto tlsEntry = service_->WaitEntry(
      [](const nlohmann::json& e) {
        // Waits up to one second for the entry that starts with "control API over TLS".
        return e.value("msg", "").rfind("control API over TLS", 0) == 0;
      },
      1s);
  ASSERT_TRUE(tlsEntry.has_value()) << output();
  const std::string msg = (*tlsEntry)["msg"];
  // The entry names the key and CA by path, so an operator can tell which files were loaded.
  EXPECT_NE(msg.find(pki_->Path("server.key")), std::string::npos) << msg;
  EXPECT_NE(msg.find(pki_->Path("ca.pem")), std::string::npos) << msg;
  // No PEM private-key header may appear anywhere in stdout or stderr.
  EXPECT_EQ(output().find("PRIVATE KEY"), std::string::npos) << output();
}

// A start-up setting that must stop the service, and the text expected on standard error.
struct BadStart {
  const char* name;
  std::function<void(Env&)> change;
  std::string text;  // on standard error
};

// Each case copies `env_`, so one case's change never leaks into the next. The service must exit
// with status 1 and print one plain line that names the bad setting. It must also write no
// structured log entries.
TEST_F(ControlTlsTest, PartialOrUnreadableSettingsEndStartUpNamingWhatIsWrong) {
  const std::string missing = pki_->Path("missing.pem");
  const BadStart cases[] = {
      {"CertificateOnly",
       [](Env& e) {
         // The key setting is removed and the CA setting is left empty. The expected message
         // reports both as missing.
         e.erase("CONTROL_TLS_KEY");
         e["CONTROL_TLS_CLIENT_CA"] = "";
       },
       "CONTROL_TLS_KEY and CONTROL_TLS_CLIENT_CA missing value"},
      {"UnreadableClientCa", [&](Env& e) { e["CONTROL_TLS_CLIENT_CA"] = missing; },
       "CONTROL_TLS_CLIENT_CA: open " + missing + ": No such file or directory"},
  };
  // Matches "YYYY/MM/DD HH:MM:SS message", a plain timestamped line rather than a structured log
  // entry.
  const std::regex plainLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+$)");
  for (const auto& c : cases) {
    Env env = env_;
    c.change(env);
    auto service = Service::Start(env);
    // Gives the process 20 s to exit. An empty result means it is still running, which fails the
    // case.
    const auto status = service->WaitExit(20s);
    ASSERT_TRUE(status.has_value()) << c.name << ": still running";
    EXPECT_EQ(*status, 1) << c.name;
    // The stderr line holding the expected text, which must be that plain timestamped form.
    const std::string line = LineWith(service->Stderr(), c.text);
    EXPECT_TRUE(std::regex_match(line, plainLine)) << c.name << ": " << line << "\n--- stderr:\n"
                                                   << service->Stderr();
    // Nothing was started: no log entry at all, so no listener either.
    EXPECT_TRUE(service->Entries().empty()) << c.name << "\n" << service->Stdout();
  }
}

// Runs the real vidforgectl binary against the mTLS service. It adds and removes an output with
// the CA, certificate and key flags, then repeats a removal with only the CA flag.
TEST_F(ControlTlsTest, VidforgectlReachesTheServiceWithItsTlsFlags) {
  startService();
  // The CLI is taken from the build tree.
  const std::string ctl = std::string(VF_BINARY_DIR) + "/cmd/vidforgectl/vidforgectl";
  const std::vector<std::string> common = {
      "-addr=127.0.0.1:" + std::to_string(ports_.grpc),
      "-ca=" + pki_->Path("ca.pem"),
      "-cert=" + pki_->Path("client.pem"),
      "-key=" + pki_->Path("client.key"),
  };
  // Puts the shared connection and TLS flags in front of the subcommand arguments. It waits 20 s
  // and returns -1000 as the code when the process did not exit, along with the combined stdout
  // and stderr.
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), common.begin(), common.end());
    auto p = workertest::Process::Start(ctl, args);
    auto status = p->WaitExit(20s);
    return std::make_pair(status.value_or(-1000), p->Stdout() + p->Stderr());
  };
  auto [addCode, addOut] =
      run({"add", "-id=ctl-tls", "-event=ev", "-in=VP8", "-out=VP8", "-width=320", "-height=240",
           "-fps=15", "-bitrate=300", "-target=127.0.0.1:" + std::to_string(target_), "-pt=100",
           "-ssrc=1"});
  EXPECT_EQ(addCode, 0) << addOut << output();
  // On success, the add command prints only the output's input address as "ip:port" and a newline.
  EXPECT_TRUE(std::regex_match(addOut, std::regex(R"(^[0-9.]+:[0-9]+\n$)"))) << addOut;
  auto [removeCode, removeOut] = run({"remove", "ctl-tls"});
  EXPECT_EQ(removeCode, 0) << removeOut;

  // The same without a client certificate is turned away.
  auto p =
      workertest::Process::Start(ctl, {common[0], common[1], "-timeout=5000", "remove", "ctl-tls"});
  // With only the address and the CA flag, the handshake is refused. The CLI must exit 1 and
  // report the Unavailable gRPC code within its 5000 timeout.
  EXPECT_EQ(p->WaitExit(20s).value_or(-1000), 1) << p->Stderr();
  EXPECT_NE(p->Stderr().find("code = Unavailable"), std::string::npos) << p->Stderr();
}

}  // namespace
}  // namespace vf::e2e
