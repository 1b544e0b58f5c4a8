/*
 * Runs the loopback callback service through which a worker asks its handler for a key frame.
 * Start builds the server on the configured port with local credentials and a metadata check, then
 * blocks in Wait. Stop, under the same mutex, marks the server stopped, ends pending offers
 * through the stop source and shuts the server down, which releases Wait. Each RequestKeyFrame
 * forwards to the listener with the offer wait and the stop token.
 */
#include "vidforge/pipeworkerhandler/grpc_server.h"
#include "tools/errors/status_format.h"

#include <grpcpp/security/auth_metadata_processor.h>

#include <string>

#include "tools/workerproto/worker_secret.h"

namespace vf::pipeworkerhandler {
namespace {

// Lets a call through only when its metadata carries the secret; gRPC answers
// the others UNAUTHENTICATED without running the handler.
class SecretProcessor final : public grpc::AuthMetadataProcessor {
 public:
  explicit SecretProcessor(std::string secret) : secret_(std::move(secret)) {}
  // Not blocking, so gRPC runs Process inline on its own thread; the check is only a lookup and
  // compare.
  bool IsBlocking() const override { return false; }
  grpc::Status Process(const InputMetadata& metadata, grpc::AuthContext*, OutputMetadata*,
                       OutputMetadata*) override {
    // Exactly one secret entry is accepted: a missing or repeated header fails the check.
    auto [first, last] = metadata.equal_range(workerproto::kWorkerSecretMetadata);
    if (first != last && std::next(first) == last &&
        workerproto::SameSecret(secret_,
                                std::string_view(first->second.data(), first->second.size())))
      return grpc::Status::OK;
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "the call does not carry the secret");
  }

 private:
  const std::string secret_;
};

}  // namespace

KeyFrameCallbackServer::KeyFrameCallbackServer(logger::Logger logger, Listener& listener,
                                               int32_t port, std::chrono::milliseconds offerWait,
                                               std::string secret)
    : logger_(std::move(logger)),
      listener_(listener),
      port_(port),
      offerWait_(offerWait),
      secret_(std::move(secret)) {}

KeyFrameCallbackServer::~KeyFrameCallbackServer() { Stop(); }

absl::Status KeyFrameCallbackServer::Start() {
  grpc::Server* server = nullptr;
  {
    std::lock_guard lock(mu_);
    // Stop before Start leaves stopped_ set, so Start returns success without binding.
    if (stopped_) return absl::OkStatus();
    std::string address = "127.0.0.1:" + std::to_string(port_);
    grpc::ServerBuilder builder;
    int selectedPort = 0;
    // Local credentials take loopback peers only and, unlike plain ones,
    // carry the secret's check; the worker's plain-text client connects.
    auto credentials = grpc::experimental::LocalServerCredentials(LOCAL_TCP);
    credentials->SetAuthMetadataProcessor(std::make_shared<SecretProcessor>(secret_));
    builder.AddListeningPort(address, credentials, &selectedPort);
    // Without this a second server binds an already used port successfully.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.RegisterService(this);
    grpcServer_ = builder.BuildAndStart();
    // A zero selectedPort means the address could not be bound even when a server object came
    // back.
    if (!grpcServer_ || selectedPort == 0) {
      grpcServer_.reset();
      absl::Status err = absl::UnavailableError("listen tcp " + address + ": cannot bind");
      logger_.Error("{}", err);
      return err;
    }
    // Wait runs outside the lock so Stop can take mu_ and shut the server down.
    server = grpcServer_.get();
  }
  logger_.Info("Start serve at {}", port_);
  server->Wait();
  return absl::OkStatus();
}

void KeyFrameCallbackServer::Stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  // Requesting stop first lets handlers blocked in OnKeyFrameWanted return, so Shutdown does not
  // wait for them.
  stop_.request_stop();
  // Shutdown returns once the listener is closed and every handler returned;
  // Start's Wait returns after it.
  if (grpcServer_) grpcServer_->Shutdown(std::chrono::system_clock::now());
}

grpc::Status KeyFrameCallbackServer::RequestKeyFrame(grpc::ServerContext*,
                                                     const gstreamer::RequestKeyFrameRequest*,
                                                     gstreamer::RequestKeyFrameResponse*) {
  // True means the owner took the offer within offerWait_; false covers a timeout or a stop.
  if (listener_.OnKeyFrameWanted(offerWait_, stop_.get_token())) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::UNKNOWN, "no callback listeners");
}

std::unique_ptr<KeyFrameCallbackServer> newKeyFrameCallbackServer(
    logger::Logger logger, Listener& listener, int32_t port, std::chrono::milliseconds offerWait,
    std::string secret) {
  return std::make_unique<KeyFrameCallbackServer>(std::move(logger), listener, port, offerWait,
                                                  std::move(secret));
}

}  // namespace vf::pipeworkerhandler
