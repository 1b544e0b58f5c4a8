#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "absl/status/status.h"
#include "gstproto/gstreamer.grpc.pb.h"
#include "tools/logger/logger.h"
#include "tools/sync/mailbox.h"

namespace vf::pipeworkerhandler {

// The PipeworkerCallback service of one worker handler: the worker calls it
// when its pipeline wants a key frame from the sender, and each call hands one
// token to the handler's owner through the handler's RequestKeyFrame channel.
//
// The service has no authentication and its only client is the worker on the
// same host, so it listens on the loopback address only. Start runs on the
// handler's server thread and blocks until Stop; Stop may come from any thread,
// before, during or after Start, and returns once the port is free again.
class Server final : public gstreamer::PipeworkerCallback::Service {
 public:
  Server(logger::Logger logger, sync::Rendezvous<sync::Token>& callBackKeyFramesRequest,
         int32_t port, std::chrono::milliseconds offerWait);
  ~Server() override;

  // Listens on 127.0.0.1:port and serves until Stop. Returns at once without
  // listening when Stop came first.
  absl::Status Start();

  // Closes the listener and cuts off open calls; the port is free on return.
  void Stop();

  // Hands each key-frame request to `offer` instead of the channel: it gets
  // the wait and a token that ends it, and reports whether the request was
  // taken. Set before Start.
  using Offer = std::function<bool(std::chrono::milliseconds, std::stop_token)>;
  void SetOffer(Offer offer) { offer_ = std::move(offer); }

  grpc::Status RequestKeyFrame(grpc::ServerContext* context,
                               const gstreamer::RequestKeyFrameRequest* request,
                               gstreamer::RequestKeyFrameResponse* response) override;

 private:
  logger::Logger logger_;
  sync::Rendezvous<sync::Token>& callBackKeyFramesRequest_;
  const int32_t port_;
  const std::chrono::milliseconds offerWait_;
  std::stop_source stop_;  // ends the offers of open calls
  Offer offer_;            // when set, replaces the channel

  std::mutex mu_;
  bool stopped_ = false;                      // guarded by mu_
  std::unique_ptr<grpc::Server> grpcServer_;  // guarded by mu_; kept until destruction
};

std::unique_ptr<Server> newServer(logger::Logger logger,
                                  sync::Rendezvous<sync::Token>& callBackKeyFramesRequest,
                                  int32_t port, std::chrono::milliseconds offerWait);

}  // namespace vf::pipeworkerhandler
