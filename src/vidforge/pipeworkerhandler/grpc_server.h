#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "absl/status/status.h"
#include "gstproto/gstreamer.grpc.pb.h"
#include "tools/logger/logger.h"
#include "vidforge/pipeworkerhandler/listener.h"

namespace vf::pipeworkerhandler {

// The PipeworkerCallback service of one worker handler: the worker calls it
// when its pipeline wants a key frame from the sender, and each call is one
// OnKeyFrameWanted of the handler's listener; the call fails when the owner
// does not take the wish within the offer wait.
//
// Its only client is the worker on the same host: it listens on the loopback
// address only, takes connections from loopback peers only, and refuses every
// call that does not carry the output's secret with UNAUTHENTICATED before the
// call reaches the listener. Start runs on the
// handler's server thread and blocks until Stop; Stop may come from any thread,
// before, during or after Start, and returns once the port is free again.
class KeyFrameCallbackServer final : public gstreamer::PipeworkerCallback::Service {
 public:
  KeyFrameCallbackServer(logger::Logger logger, Listener& listener, int32_t port,
                         std::chrono::milliseconds offerWait, std::string secret);
  ~KeyFrameCallbackServer() override;

  // Listens on 127.0.0.1:port and serves until Stop. Returns at once without
  // listening when Stop came first.
  absl::Status Start();

  // Closes the listener and cuts off open calls; the port is free on return.
  void Stop();

  grpc::Status RequestKeyFrame(grpc::ServerContext* context,
                               const gstreamer::RequestKeyFrameRequest* request,
                               gstreamer::RequestKeyFrameResponse* response) override;

 private:
  logger::Logger logger_;
  Listener& listener_;
  const int32_t port_;
  const std::chrono::milliseconds offerWait_;
  const std::string secret_;
  std::stop_source stop_;  // ends the offers of open calls

  std::mutex mu_;
  bool stopped_ = false;                      // guarded by mu_
  std::unique_ptr<grpc::Server> grpcServer_;  // guarded by mu_; kept until destruction
};

std::unique_ptr<KeyFrameCallbackServer> newKeyFrameCallbackServer(
    logger::Logger logger, Listener& listener, int32_t port, std::chrono::milliseconds offerWait,
    std::string secret);

}  // namespace vf::pipeworkerhandler
