/*
 * Runs a gRPC server for the media controller's RemoveOutputTransServer call, optionally over TLS
 * that requires a verified client certificate. The nested Service forwards each call to handle,
 * which records a RemovalNotice under mu_, wakes waiters on cv_ and answers according to a
 * snapshot of the current FakeBehaviour, possibly after holding the call. Stop sets stopping_ so
 * held calls let go, then shuts the server down and waits, once only.
 */
#include "fakes/mediacontroller/fake_mediacontroller.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "absl/status/status.h"

namespace vf::fakes {

// Holds a raw pointer back to the owner, which owns this Service through service_.
class FakeMediaController::Service final : public mediacontroller::mediacontroller::Service {
 public:
  explicit Service(FakeMediaController* owner) : owner_(owner) {}
  grpc::Status RemoveOutputTransServer(grpc::ServerContext* ctx,
                                       const vidforge::RemoveOutputRequest* request,
                                       vidforge::RemoveOutputResponse*) override {
    return owner_->handle(ctx, *request);
  }

 private:
  FakeMediaController* owner_;
};

FakeMediaController::FakeMediaController() = default;

absl::StatusOr<std::unique_ptr<FakeMediaController>> FakeMediaController::Start(Options options) {
  std::unique_ptr<FakeMediaController> fake(new FakeMediaController());
  fake->behaviour_ = options.behaviour;
  fake->service_ = std::make_unique<Service>(fake.get());

  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (options.tls) {
    // Clients must present a certificate that verifies against clientCaPem. The server presents
    // its own key and chain.
    grpc::SslServerCredentialsOptions ssl(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = options.tls->clientCaPem;
    ssl.pem_key_cert_pairs.push_back({options.tls->privateKeyPem, options.tls->certChainPem});
    creds = grpc::SslServerCredentials(ssl);
  }
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Port 0 lets the system pick one, and gRPC writes the bound port into port_.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(options.port), creds, &fake->port_);
  builder.RegisterService(fake->service_.get());
  fake->server_ = builder.BuildAndStart();
  if (!fake->server_ || fake->port_ == 0) {
    return absl::UnavailableError("fake media controller: can't listen on 127.0.0.1:" +
                                  std::to_string(options.port));
  }
  return fake;
}

FakeMediaController::~FakeMediaController() { Stop(); }

std::string FakeMediaController::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeMediaController::SetBehaviour(FakeBehaviour behaviour) {
  std::lock_guard lock(mu_);
  behaviour_ = std::move(behaviour);
}

void FakeMediaController::Stop() {
  // call_once makes the destructor's Stop a no-op after an explicit Stop.
  std::call_once(stopOnce_, [this] {
    {
      std::lock_guard lock(mu_);
      // stopping_ is set under mu_ before notifying, so a held handler that wakes always sees it.
      stopping_ = true;
    }
    cv_.notify_all();
    if (server_) {
      // After two seconds the remaining calls are cancelled. Wait then blocks until the server has
      // fully shut down.
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
      server_->Wait();
    }
  });
}

std::vector<RemovalNotice> FakeMediaController::Notices() const {
  std::lock_guard lock(mu_);
  return notices_;
}

size_t FakeMediaController::Count() const {
  std::lock_guard lock(mu_);
  return notices_.size();
}

bool FakeMediaController::WaitForCount(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return notices_.size() >= n; });
}

grpc::Status FakeMediaController::handle(grpc::ServerContext* ctx,
                                         const vidforge::RemoveOutputRequest& request) {
  RemovalNotice notice{request.id(), request.eventid(), request.has_proxyinfo(), {}};
  // A common name is found only when the client authenticated with a certificate. Otherwise
  // clientCommonName stays empty.
  if (std::shared_ptr<const grpc::AuthContext> auth = ctx->auth_context()) {
    std::vector<grpc::string_ref> cn = auth->FindPropertyValues("x509_common_name");
    if (!cn.empty()) notice.clientCommonName.assign(cn.front().data(), cn.front().size());
  }

  std::unique_lock lock(mu_);
  notices_.push_back(std::move(notice));
  cv_.notify_all();
  // The copy keeps a SetBehaviour during a held call from changing how this call ends.
  FakeBehaviour behaviour = behaviour_;
  if (behaviour.neverAnswer || behaviour.delay.count() > 0) {
    // Held calls watch for the caller giving up and for Stop, so that the
    // server's shutdown is never kept waiting.
    auto until = std::chrono::steady_clock::now() + behaviour.delay;
    // wait_for releases mu_ in 10 ms slices, so other calls and readers proceed, and the loop
    // rechecks cancellation, which does not signal cv_.
    while (!stopping_ && !ctx->IsCancelled() &&
           (behaviour.neverAnswer || std::chrono::steady_clock::now() < until)) {
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    // With delay 50 ms and no cancel or Stop, the loop ends after about 50 ms and the call falls
    // through to the configured answer.
    if (stopping_ || ctx->IsCancelled()) {
      return grpc::Status(grpc::StatusCode::CANCELLED, "fake media controller gave up");
    }
  }
  return behaviour.answer;
}

}  // namespace vf::fakes
