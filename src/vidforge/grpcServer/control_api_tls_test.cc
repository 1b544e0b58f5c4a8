// Who gets through the control API's listener: the credentials made from the
// three TLS settings, served by a real gRPC server on 127.0.0.1 and called
// with real client credentials, and the settings that are refused.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "configs/config.h"
#include "fakes/mediacontroller/test_pki.h"
#include "vidforge/grpcServer/server.h"
#include "vidforge/vidforge.grpc.pb.h"

namespace vf::grpcServer {
namespace {

using namespace std::chrono_literals;

// Suite fixture: the certificates are made once for all tests, while each test starts its own
// server on a kernel-chosen port and probes it with one unary call per client credential.
class ControlApiTlsTest : public testing::Test {
 protected:
  // If making the certificates fails, the ASSERT returns from here with pki_ still null, so SetUp
  // skips every test instead of letting it fail on a null pointer.
  static void SetUpTestSuite() {
    auto pki = fakes::TestPki::Make();
    ASSERT_TRUE(pki.ok()) << pki.status();
    pki_ = std::move(*pki);
  }
  static void TearDownTestSuite() { pki_.reset(); }
  void SetUp() override {
    if (!pki_) GTEST_SKIP() << "no test certificates";
  }
  void TearDown() override {
    // server_ stays null in a test whose serve() failed or never ran; otherwise in-flight calls
    // get one second before they are cancelled.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 1s);
  }

  // The full TLS setting: the server's own certificate and key, and ca.pem as the authority that a
  // caller's certificate must chain to.
  static configs::Config tlsConfig() {
    configs::Config c;
    c.ControlTLSCert = pki_->Path("server.pem");
    c.ControlTLSKey = pki_->Path("server.key");
    c.ControlTLSClientCA = pki_->Path("ca.pem");
    return c;
  }

  // A server with the credentials of `config` and the service's default
  // handlers: a call that passes the handshake ends with UNIMPLEMENTED.
  void serve(const configs::Config& config) {
    auto creds = NewControlApiCredentials(config);
    ASSERT_TRUE(creds.ok()) << creds.status();
    grpc::ServerBuilder builder;
    // Port reuse is off, as in ControlApiServer::Start. With port 0 the kernel picks a free port,
    // and BuildAndStart writes it into port_.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort("127.0.0.1:0", *creds, &port_);
    // The generated base service answers every method with UNIMPLEMENTED, so that code means the
    // handshake passed, while a refused handshake shows as UNAVAILABLE.
    builder.RegisterService(&unimplemented_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
  }

  grpc::StatusCode call(const std::shared_ptr<grpc::ChannelCredentials>& creds) {
    auto stub = vidforge::Vidforge::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), creds));
    grpc::ClientContext ctx;
    // The deadline bounds a call whose connection never comes up.
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    vidforge::SetOutputLiveRequest req;
    req.set_id("o1");
    vidforge::SetOutputLiveResponse resp;
    return stub->SetOutputLive(&ctx, req, &resp).error_code();
  }

  // The client trusts ca.pem to check the server. An empty leaf sends no client certificate; any
  // other leaf presents <leaf>.pem and <leaf>.key.
  static std::shared_ptr<grpc::ChannelCredentials> tlsClient(const std::string& leaf) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = pki_->Read("ca.pem");
    if (!leaf.empty()) {
      ssl.pem_cert_chain = pki_->Read(leaf + ".pem");
      ssl.pem_private_key = pki_->Read(leaf + ".key");
    }
    return grpc::SslCredentials(ssl);
  }

  static std::unique_ptr<fakes::TestPki> pki_;
  vidforge::Vidforge::Service unimplemented_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

std::unique_ptr<fakes::TestPki> ControlApiTlsTest::pki_;

TEST_F(ControlApiTlsTest, WithoutSettingsTheApiStaysPlain) {
  serve(configs::Config{});
  EXPECT_FALSE(ControlApiUsesTls(configs::Config{}));
  EXPECT_EQ(call(grpc::InsecureChannelCredentials()), grpc::StatusCode::UNIMPLEMENTED);
  // A TLS client cannot complete a handshake with the plaintext listener, so the call fails before
  // any handler runs.
  EXPECT_EQ(call(tlsClient("client")), grpc::StatusCode::UNAVAILABLE);
}

struct Caller {
  const char* name;
  // Made on demand inside the loop, after SetUp has confirmed that pki_ exists.
  std::function<std::shared_ptr<grpc::ChannelCredentials>()> creds;
  grpc::StatusCode want;
};

TEST_F(ControlApiTlsTest, OnlyCallersWithACertificateOfTheClientCaPassTheHandshake) {
  serve(tlsConfig());
  EXPECT_TRUE(ControlApiUsesTls(tlsConfig()));
  const Caller callers[] = {
      {"Plain", [] { return grpc::InsecureChannelCredentials(); }, grpc::StatusCode::UNAVAILABLE},
      {"NoClientCertificate", [] { return tlsClient(""); }, grpc::StatusCode::UNAVAILABLE},
      {"CertificateOfAnotherCa", [] { return tlsClient("other-client"); },
       grpc::StatusCode::UNAVAILABLE},
      // A certificate of the server's own CA for another purpose is not a caller's.
      {"ServerCertificateAsClient", [] { return tlsClient("server"); },
       grpc::StatusCode::UNAVAILABLE},
      {"ClientOfTheCa", [] { return tlsClient("client"); }, grpc::StatusCode::UNIMPLEMENTED},
  };
  // Each caller builds its credentials and its own channel in call(); the name labels a failing
  // case.
  for (const auto& c : callers) EXPECT_EQ(call(c.creds()), c.want) << c.name;
}

struct BadSettings {
  const char* name;
  std::function<void(configs::Config&)> change;
  std::string want;  // part of the error text
};

TEST_F(ControlApiTlsTest, PartialOrUnusableSettingsAreRefusedByName) {
  // A path inside the certificate directory that the cases expect not to exist, so opening it
  // fails.
  const std::string missing = pki_->Path("missing.pem");
  const BadSettings cases[] = {
      {"OnlyCertificate",
       [](configs::Config& c) {
         // Left with only the certificate, the message names both empty settings in their fixed
         // order, joined by "and".
         c.ControlTLSKey.clear();
         c.ControlTLSClientCA.clear();
       },
       "CONTROL_TLS_KEY and CONTROL_TLS_CLIENT_CA missing value"},
      {"NoClientCa", [](configs::Config& c) { c.ControlTLSClientCA.clear(); },
       "CONTROL_TLS_CLIENT_CA missing value"},
      {"NoCertificate", [](configs::Config& c) { c.ControlTLSCert.clear(); },
       "CONTROL_TLS_CERT missing value"},
      {"UnreadableCertificate", [&](configs::Config& c) { c.ControlTLSCert = missing; },
       "CONTROL_TLS_CERT, CONTROL_TLS_KEY: open " + missing + ": No such file or directory"},
      {"UnreadableClientCa", [&](configs::Config& c) { c.ControlTLSClientCA = missing; },
       "CONTROL_TLS_CLIENT_CA: open " + missing + ": No such file or directory"},
      {"KeyOfAnotherCertificate",
       [](configs::Config& c) { c.ControlTLSKey = pki_->Path("client.key"); },
       "does not match the certificate in " + pki_->Path("server.pem")},
      {"ClientCaWithoutCertificate",
       [](configs::Config& c) { c.ControlTLSClientCA = pki_->Path("ca.key"); },
       "CONTROL_TLS_CLIENT_CA: no certificate found in " + pki_->Path("ca.key")},
  };
  // Each case changes a fresh copy of the full setting, so the cases do not affect one another.
  for (const auto& c : cases) {
    configs::Config config = tlsConfig();
    c.change(config);
    auto creds = NewControlApiCredentials(config);
    // ASSERT ends the test at the first accepted case, because the checks below need an error
    // status.
    ASSERT_FALSE(creds.ok()) << c.name;
    const std::string text(creds.status().message());
    EXPECT_NE(text.find(c.want), std::string::npos) << c.name << ": " << text;
    // No message may quote PEM content, such as a key read from one of the files.
    EXPECT_EQ(text.find("-----BEGIN"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace vf::grpcServer
