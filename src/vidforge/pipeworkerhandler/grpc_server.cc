#include "vidforge/pipeworkerhandler/grpc_server.h"
#include "tools/errors/status_format.h"

#include <string>

namespace vf::pipeworkerhandler {

KeyFrameCallbackServer::KeyFrameCallbackServer(logger::Logger logger, Listener& listener,
                                               int32_t port, std::chrono::milliseconds offerWait)
    : logger_(std::move(logger)), listener_(listener), port_(port), offerWait_(offerWait) {}

KeyFrameCallbackServer::~KeyFrameCallbackServer() { Stop(); }

absl::Status KeyFrameCallbackServer::Start() {
  grpc::Server* server = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return absl::OkStatus();
    std::string address = "127.0.0.1:" + std::to_string(port_);
    grpc::ServerBuilder builder;
    int selectedPort = 0;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &selectedPort);
    // Without this a second server binds an already used port successfully.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.RegisterService(this);
    grpcServer_ = builder.BuildAndStart();
    if (!grpcServer_ || selectedPort == 0) {
      grpcServer_.reset();
      absl::Status err = absl::UnavailableError("listen tcp " + address + ": cannot bind");
      logger_.Error("{}", err);
      return err;
    }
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
  stop_.request_stop();
  // Shutdown returns once the listener is closed and every handler returned;
  // Start's Wait returns after it.
  if (grpcServer_) grpcServer_->Shutdown(std::chrono::system_clock::now());
}

grpc::Status KeyFrameCallbackServer::RequestKeyFrame(grpc::ServerContext*,
                                                     const gstreamer::RequestKeyFrameRequest*,
                                                     gstreamer::RequestKeyFrameResponse*) {
  if (listener_.OnKeyFrameWanted(offerWait_, stop_.get_token())) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::UNKNOWN, "no callback listeners");
}

std::unique_ptr<KeyFrameCallbackServer> newKeyFrameCallbackServer(
    logger::Logger logger, Listener& listener, int32_t port, std::chrono::milliseconds offerWait) {
  return std::make_unique<KeyFrameCallbackServer>(std::move(logger), listener, port, offerWait);
}

}  // namespace vf::pipeworkerhandler
