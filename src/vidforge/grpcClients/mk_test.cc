/*
 * Tests MK and NewMKClient against in-process fake controllers that record each removal notice and
 * can answer with an error, late or never. Plain-text tests cover the call's fields, status
 * passing, concurrent use, the deadline, and round robin over lists, including a list member that
 * is down. The MKTls suite builds one test PKI for all its tests. It checks mutual TLS,
 * certificate refusal and MKInsecureSkipVerify for single and list targets, and construction
 * failures for unusable TLS material.
 */
#include "vidforge/grpcClients/mk.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "fakes/mediacontroller/fake_mediacontroller.h"
#include "fakes/mediacontroller/test_pki.h"

namespace vf::grpcClients {
namespace {

using fakes::FakeMediaController;
using fakes::RemovalNotice;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Not;

// Plain-text config with the given addresses and timeout; TLS settings stay at their defaults.
configs::Config mkConfig(std::vector<std::string> addresses, int32_t timeoutSec = 5) {
  configs::Config c;
  c.MKAdresses = std::move(addresses);
  c.GRPCDefaultTimeoutSec = timeoutSec;
  return c;
}

// Records a failure and returns null when the fake cannot start, so callers must check for null
// before use.
std::unique_ptr<FakeMediaController> startFake(FakeMediaController::Options options = {}) {
  absl::StatusOr<std::unique_ptr<FakeMediaController>> fake =
      FakeMediaController::Start(std::move(options));
  EXPECT_TRUE(fake.ok()) << fake.status();
  return fake.ok() ? std::move(*fake) : nullptr;
}

// A loopback port with nobody listening (a fake's port after it stopped).
int closedPort() {
  // A fake started and stopped at once leaves a loopback port on which nobody listens.
  std::unique_ptr<FakeMediaController> fake = startFake();
  int port = fake->Port();
  fake->Stop();
  return port;
}

std::shared_ptr<MK> newClient(const configs::Config& config) {
  absl::StatusOr<std::shared_ptr<MK>> mk = NewMKClient(config);
  EXPECT_TRUE(mk.ok()) << mk.status();
  return mk.ok() ? *mk : nullptr;
}

// Looks the ID up among all notices the fake has recorded.
bool receivedID(const FakeMediaController& fake, const std::string& id) {
  std::vector<RemovalNotice> n = fake.Notices();
  return std::any_of(n.begin(), n.end(), [&](const RemovalNotice& r) { return r.ID == id; });
}

// Calls until every fake has had a call (at most for 5 s), so that the
// channel has a ready connection to each of them.
void warmUp(const MK& mk, const std::vector<const FakeMediaController*>& fakes) {
  // Round robin only alternates cleanly once each address has a ready connection. Calling until
  // every fake has had a call gives that, and later per-fake counts then include these warm-up
  // calls.
  auto allReached = [&] {
    return std::all_of(fakes.begin(), fakes.end(),
                       [](const FakeMediaController* f) { return f->Count() > 0; });
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Bounded at 5 seconds. The final assertion reports a fake that was never reached.
  while (!allReached() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(mk.RemoveTransServer("warm-up", "warm-up").ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(allReached());
}

TEST(MK, PlainCallCarriesIdsAndNothingElse) {
  // Without TLS the certificate settings below are ignored, so bad paths still build a client.
  auto fake = startFake();
  configs::Config config = mkConfig({fake->Address()});
  // Without TLS the certificate settings are not looked at.
  config.MKClientCert = "/nonexistent/client.pem";
  config.MKClientKey = "/nonexistent/client.key";
  config.MKCACert = "/nonexistent/ca.pem";
  auto mk = newClient(config);
  ASSERT_NE(mk, nullptr);

  ASSERT_TRUE(mk->RemoveTransServer("output-1", "event-7").ok());
  // IDs pass through byte for byte, non-ASCII and slashes included, and an empty event ID is sent
  // as empty.
  ASSERT_TRUE(mk->RemoveTransServer("ünïcode id/2", "").ok());

  std::vector<RemovalNotice> n = fake->Notices();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].ID, "output-1");
  EXPECT_EQ(n[0].EventID, "event-7");
  // Without MKUseTLS no client certificate is offered, so the fake records no common name.
  EXPECT_FALSE(n[0].hasProxyInfo);
  EXPECT_EQ(n[1].ID, "ünïcode id/2");
  EXPECT_EQ(n[1].EventID, "");
  EXPECT_EQ(n[0].clientCommonName, "");
}

TEST(MK, ControllerAnswerIsReturned) {
  FakeMediaController::Options options;
  // The fake answers NOT_FOUND; the client must return that code and message unchanged.
  options.behaviour.answer = grpc::Status(grpc::StatusCode::NOT_FOUND, "no such output");
  auto fake = startFake(options);
  auto mk = newClient(mkConfig({fake->Address()}));
  ASSERT_NE(mk, nullptr);
  absl::Status st = mk->RemoveTransServer("a", "b");
  EXPECT_EQ(st.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(st.message(), "no such output");
}

TEST(MK, SharedByManyThreads) {
  auto fake = startFake();
  auto mk = newClient(mkConfig({fake->Address()}));
  ASSERT_NE(mk, nullptr);
  constexpr int kThreads = 8;
  constexpr int kCalls = 5;
  std::atomic<int> failures{0};
  {
    // The jthreads join when the block ends, so all calls are done before the counts are checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          // Each ID is unique and its event ID is derived from it, so 8 threads times 5 calls must
          // give 40 distinct IDs, each paired with its own event.
          std::string id = fmt::format("o{}-{}", t, i);
          if (!mk->RemoveTransServer(id, fmt::format("e{}", id)).ok()) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> got;
  for (const RemovalNotice& r : fake->Notices()) {
    EXPECT_EQ(r.EventID, "e" + r.ID);
    got.insert(r.ID);
  }
  EXPECT_EQ(got.size(), static_cast<size_t>(kThreads * kCalls));
}

TEST(MK, ConstructionDoesNotWaitForTheController) {
  // Building against a closed port succeeds because nothing connects at construction. The first
  // call then fails with UNAVAILABLE instead of waiting for the deadline.
  auto mk = newClient(mkConfig({"127.0.0.1:" + std::to_string(closedPort())}));
  ASSERT_NE(mk, nullptr);
  absl::Status st = mk->RemoveTransServer("a", "b");
  EXPECT_EQ(st.code(), absl::StatusCode::kUnavailable) << st;
}

TEST(MK, NeverAnsweringControllerEndsAtTheDeadline) {
  FakeMediaController::Options options;
  options.behaviour.neverAnswer = true;
  auto fake = startFake(options);
  auto mk = newClient(mkConfig({fake->Address()}, /*timeoutSec=*/1));
  ASSERT_NE(mk, nullptr);
  auto start = std::chrono::steady_clock::now();
  absl::Status st = mk->RemoveTransServer("a", "b");
  auto took = std::chrono::steady_clock::now() - start;
  // With a 1 s timeout the call ends near 1 s; 950 ms leaves room for clock granularity.
  EXPECT_EQ(st.code(), absl::StatusCode::kDeadlineExceeded) << st;
  EXPECT_GE(took, std::chrono::milliseconds(950));
  // Well below the 5 s default: the configured limit is the one used.
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  // Exactly one call arrived, so the timed-out call was not retried.
  EXPECT_EQ(fake->Count(), 1u);
}

TEST(MK, SlowControllerWithinTheDeadlineAnswers) {
  FakeMediaController::Options options;
  // 300 ms is well inside the 1 s deadline, so the answer arrives.
  options.behaviour.delay = std::chrono::milliseconds(300);
  auto fake = startFake(options);
  auto mk = newClient(mkConfig({fake->Address()}, /*timeoutSec=*/1));
  ASSERT_NE(mk, nullptr);
  auto start = std::chrono::steady_clock::now();
  absl::Status st = mk->RemoveTransServer("a", "b");
  EXPECT_TRUE(st.ok()) << st;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST(MK, RefusesBadAddressLists) {
  for (const auto& list : std::vector<std::vector<std::string>>{
           {}, {"127.0.0.1"}, {"127.0.0.1:1", "nonexistent.invalid:1"}}) {
    EXPECT_FALSE(NewMKClient(mkConfig(list)).ok()) << ::testing::PrintToString(list);
  }
}

TEST(MK, ListSpreadsCallsInTurn) {
  auto a = startFake();
  auto b = startFake();
  // The second controller is given by name, so a plain address and a resolved name are mixed in
  // one list.
  auto mk = newClient(mkConfig({a->Address(), "localhost:" + std::to_string(b->Port())}));
  ASSERT_NE(mk, nullptr);
  ASSERT_NO_FATAL_FAILURE(warmUp(*mk, {a.get(), b.get()}));

  constexpr int kCalls = 10;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(mk->RemoveTransServer("rr-" + std::to_string(i), "e").ok());
  }
  std::string order;  // which controller got call i
  for (int i = 0; i < kCalls; ++i) {
    std::string id = "rr-" + std::to_string(i);
    bool onA = receivedID(*a, id);
    bool onB = receivedID(*b, id);
    ASSERT_NE(onA, onB) << id;
    order += onA ? 'a' : 'b';
  }
  // After warm-up the calls alternate strictly; either fake may take the first.
  EXPECT_TRUE(order == "ababababab" || order == "bababababa") << order;
}

TEST(MK, ListSkipsAControllerThatStopped) {
  auto a = startFake();
  auto b = startFake();
  auto mk = newClient(mkConfig({a->Address(), b->Address()}));
  ASSERT_NE(mk, nullptr);
  ASSERT_NO_FATAL_FAILURE(warmUp(*mk, {a.get(), b.get()}));
  // After b stops, every call must still succeed on a, with none lost to the stopped address.
  b->Stop();
  size_t before = a->Count();
  for (int i = 0; i < 6; ++i) {
    absl::Status st = mk->RemoveTransServer("after-stop", "e");
    EXPECT_TRUE(st.ok()) << "call " << i << ": " << st;
  }
  EXPECT_EQ(a->Count(), before + 6);
}

TEST(MK, ListSkipsAControllerThatIsDownFromTheStart) {
  auto a = startFake();
  // The dead one is listed as IPv6, which makes the list target IPv6 with the
  // live controller as an IPv4-mapped address.
  auto mk = newClient(mkConfig({"ipv6:[::1]:" + std::to_string(closedPort()), a->Address()}));
  ASSERT_NE(mk, nullptr);
  for (int i = 0; i < 6; ++i) {
    absl::Status st = mk->RemoveTransServer("x", "e");
    EXPECT_TRUE(st.ok()) << "call " << i << ": " << st;
  }
  EXPECT_EQ(a->Count(), 6u);
}

class MKTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<fakes::TestPki>> pki = fakes::TestPki::Make();
    ASSERT_TRUE(pki.ok()) << pki.status();
    pki_ = std::move(*pki);
  }
  static void TearDownTestSuite() { pki_.reset(); }

  void SetUp() override {
    // SetUpTestSuite leaves pki_ null when the certificates cannot be made, and every TLS test is
    // then skipped instead of failing.
    if (!pki_) GTEST_SKIP() << "no test certificates";
  }

  static std::unique_ptr<FakeMediaController> startTlsFake(std::string_view server = "server") {
    FakeMediaController::Options options;
    options.tls = pki_->ServerTls(server);
    return startFake(options);
  }

  static configs::Config tlsConfig(std::vector<std::string> addresses) {
    // A 3 s timeout, and all three TLS files taken from the test PKI.
    configs::Config c = mkConfig(std::move(addresses), 3);
    c.MKUseTLS = true;
    c.MKCACert = pki_->Path("ca.pem");
    c.MKClientCert = pki_->Path("client.pem");
    c.MKClientKey = pki_->Path("client.key");
    return c;
  }

  static std::unique_ptr<fakes::TestPki> pki_;
};

std::unique_ptr<fakes::TestPki> MKTls::pki_;

TEST_F(MKTls, MutualTlsReachesController) {
  auto fake = startTlsFake();
  // The single-address path, once by name and once by IP. The test expects the "server"
  // certificate to be accepted under both.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    auto mk = newClient(tlsConfig({host + ":" + std::to_string(fake->Port())}));
    ASSERT_NE(mk, nullptr);
    absl::Status st = mk->RemoveTransServer("tls-" + host, "event");
    EXPECT_TRUE(st.ok()) << host << ": " << st;
  }
  // Both calls arrive with the test client's certificate, so mutual TLS was used each time.
  EXPECT_THAT(fake->Notices(),
              ElementsAre(Field(&RemovalNotice::clientCommonName, "vf-test-client"),
                          Field(&RemovalNotice::clientCommonName, "vf-test-client")));
}

TEST_F(MKTls, ServerCertificateIsVerifiedUnlessSkipped) {
  auto foreign = startTlsFake("other-server");  // signed by another CA
  auto misnamed = startTlsFake("wrong-name-server");
  for (const auto* fake : {foreign.get(), misnamed.get()}) {
    auto mk = newClient(tlsConfig({fake->Address()}));
    ASSERT_NE(mk, nullptr);
    // A failed handshake surfaces as UNAVAILABLE, with nothing delivered to the controller.
    EXPECT_EQ(mk->RemoveTransServer("a", "b").code(), absl::StatusCode::kUnavailable);

    configs::Config skip = tlsConfig({fake->Address()});
    skip.MKInsecureSkipVerify = true;
    auto trusting = newClient(skip);
    ASSERT_NE(trusting, nullptr);
    absl::Status st = trusting->RemoveTransServer("skipped", "b");
    EXPECT_TRUE(st.ok()) << st;
    // The client certificate is offered all the same.
    EXPECT_THAT(fake->Notices(),
                ElementsAre(Field(&RemovalNotice::clientCommonName, "vf-test-client")));
  }
}

TEST_F(MKTls, ListOfControllersOverTls) {
  // Each controller's certificate names only the host it is listed under.
  auto a = startTlsFake("localhost-server");
  auto b = startTlsFake("ip-server");
  auto mk = newClient(tlsConfig({"localhost:" + std::to_string(a->Port()), b->Address()}));
  ASSERT_NE(mk, nullptr);
  ASSERT_NO_FATAL_FAILURE(warmUp(*mk, {a.get(), b.get()}));

  // A certificate that names none of the listed hosts, or comes from another
  // CA, is refused in the list form as well.
  auto foreign = startTlsFake("other-server");
  auto misnamed = startTlsFake("wrong-name-server");
  auto refused = newClient(tlsConfig({foreign->Address(), misnamed->Address()}));
  ASSERT_NE(refused, nullptr);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(refused->RemoveTransServer("a", "b").code(), absl::StatusCode::kUnavailable);
  }
  // Refused handshakes reach neither fake.
  EXPECT_EQ(foreign->Count() + misnamed->Count(), 0u);

  configs::Config skip = tlsConfig({foreign->Address(), misnamed->Address()});
  skip.MKInsecureSkipVerify = true;
  auto trusting = newClient(skip);
  ASSERT_NE(trusting, nullptr);
  // With verification skipped, both badly certified controllers are reached.
  ASSERT_NO_FATAL_FAILURE(warmUp(*trusting, {foreign.get(), misnamed.get()}));
}

TEST_F(MKTls, RefusesUnusableTlsMaterial) {
  struct Case {
    const char* what;
    std::string cert, key, ca;
    bool skipVerify = false;
  };
  const std::string noFile = pki_->Path("missing.pem");
  const std::string emptyFile = pki_->Path("empty.pem");
  { std::ofstream(emptyFile).flush(); }
  const Case cases[] = {
      {"empty client certificate path", "", pki_->Path("client.key"), pki_->Path("ca.pem")},
      {"empty client key path", pki_->Path("client.pem"), "", pki_->Path("ca.pem")},
      {"unreadable client certificate", noFile, pki_->Path("client.key"), pki_->Path("ca.pem")},
      {"unreadable client key", pki_->Path("client.pem"), noFile, pki_->Path("ca.pem")},
      {"no certificate in client certificate file", pki_->Path("client.key"),
       pki_->Path("client.key"), pki_->Path("ca.pem")},
      {"no key in client key file", pki_->Path("client.pem"), pki_->Path("client.pem"),
       pki_->Path("ca.pem")},
      {"key of another certificate", pki_->Path("client.pem"), pki_->Path("server.key"),
       pki_->Path("ca.pem")},
      {"empty CA path", pki_->Path("client.pem"), pki_->Path("client.key"), ""},
      {"unreadable CA", pki_->Path("client.pem"), pki_->Path("client.key"), noFile},
      {"CA file without a certificate", pki_->Path("client.pem"), pki_->Path("client.key"),
       pki_->Path("ca.key")},
      {"empty CA file", pki_->Path("client.pem"), pki_->Path("client.key"), emptyFile},
      {"unreadable CA, verification skipped", pki_->Path("client.pem"), pki_->Path("client.key"),
       noFile, true},
  };
  for (const Case& c : cases) {
    configs::Config config = tlsConfig({"127.0.0.1:1"});
    config.MKClientCert = c.cert;
    config.MKClientKey = c.key;
    config.MKCACert = c.ca;
    config.MKInsecureSkipVerify = c.skipVerify;
    absl::StatusOr<std::shared_ptr<MK>> mk = NewMKClient(config);
    EXPECT_FALSE(mk.ok()) << c.what;
    if (!mk.ok()) {
      // Each refusal must also carry a message.
      EXPECT_THAT(std::string(mk.status().message()), Not(IsEmpty())) << c.what;
    }
  }
  // The same files, all usable, build a client.
  EXPECT_TRUE(NewMKClient(tlsConfig({"127.0.0.1:1"})).ok());
}

}  // namespace
}  // namespace vf::grpcClients
