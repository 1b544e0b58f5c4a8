#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "configs/config.h"
#include "tools/logger/logger.h"
#include "vidforge/transmanager/trans_manager.h"
#include "vidforge/vidforge.grpc.pb.h"

namespace vf::grpcServer {

// The control API: serves the service vidforge.Vidforge on GRPC_PORT and
// turns each call into one operation of the output manager, which its owner
// keeps alive for as long as the server serves. Every call passes the
// call-log interceptor. The gRPC library runs each call on a thread of its
// own; the server's own state never changes after NewControlApiServer, but
// for the serving status below.
//
// The same port serves the standard health service (grpc.health.v1.Health,
// for the whole server "" and for "vidforge.Vidforge") and server reflection,
// so that generic gRPC tools can probe the instance and list and call its
// methods without the schema files. The health status is SERVING from Start
// until SetServing(false) (drain, shutdown); any thread may change it.
class ControlApiServer final : public vidforge::Vidforge::Service {
 public:
  // Opens the listener and starts serving on gRPC's threads; an error when
  // the listener cannot be opened.
  absl::Status Start();
  // Blocks until the server is shut down.
  void Wait();
  // Ends serving; calls in progress may finish.
  void Shutdown();
  // Whether the health service reports SERVING (true) or NOT_SERVING. Takes
  // effect at once when serving, else at Start.
  void SetServing(bool serving);

  transmanager::TransManager& Manager() { return transManager_; }

  grpc::Status AddVideoOutput(grpc::ServerContext*, const vidforge::AddVideoOutputRequest*,
                              vidforge::AddVideoOutputResponse*) override;
  grpc::Status RequestKeyFrame(grpc::ServerContext*, const vidforge::RequestKeyFrameRequest*,
                               vidforge::RequestKeyFrameResponse*) override;
  grpc::Status SetBitrate(grpc::ServerContext*, const vidforge::SetBitrateRequest*,
                          google::protobuf::Empty*) override;
  grpc::Status SetVideoOutputParams(grpc::ServerContext*, const vidforge::VideoOutputParamsRequest*,
                                    google::protobuf::Empty*) override;
  grpc::Status RequestNack(grpc::ServerContext*, const vidforge::RequestNackRequest*,
                           google::protobuf::Empty*) override;
  grpc::Status RemoveOutput(grpc::ServerContext*, const vidforge::RemoveOutputRequest*,
                            vidforge::RemoveOutputResponse*) override;
  grpc::Status SetOutputLive(grpc::ServerContext*, const vidforge::SetOutputLiveRequest*,
                             vidforge::SetOutputLiveResponse*) override;

 private:
  friend std::unique_ptr<ControlApiServer> NewControlApiServer(
      logger::Logger logger, const configs::Config& config, transmanager::TransManager& manager,
      std::shared_ptr<grpc::ServerCredentials> credentials);
  ControlApiServer(logger::Logger logger, const configs::Config& config,
                   transmanager::TransManager& manager,
                   std::shared_ptr<grpc::ServerCredentials> credentials)
      : logger_(std::move(logger)),
        config_(config),
        transManager_(manager),
        credentials_(std::move(credentials)) {}

  // Hands serving_ to the health service; under serverMu_.
  void applyServing();

  logger::Logger logger_;
  const configs::Config& config_;
  transmanager::TransManager& transManager_;
  const std::shared_ptr<grpc::ServerCredentials> credentials_;
  std::mutex serverMu_;
  std::unique_ptr<grpc::Server> grpcServer_;  // guarded by serverMu_
  bool serving_ = true;                       // guarded by serverMu_
};

// `credentials` secure the listener (see NewControlApiCredentials).
std::unique_ptr<ControlApiServer> NewControlApiServer(
    logger::Logger logger, const configs::Config& config, transmanager::TransManager& manager,
    std::shared_ptr<grpc::ServerCredentials> credentials);

// Who may call the control API. With none of CONTROL_TLS_CERT, CONTROL_TLS_KEY
// and CONTROL_TLS_CLIENT_CA set, anyone who reaches the port (plain gRPC).
// With all three, TLS with the certificate and key of the first two, and a
// caller without a client certificate signed by a CA of the third is turned
// away at the handshake. Some of them set, or a file that does not load
// (unreadable, no certificate, a key that does not match): an error naming
// the settings and the file, never the files' contents.
absl::StatusOr<std::shared_ptr<grpc::ServerCredentials>> NewControlApiCredentials(
    const configs::Config& config);

// True when the control API requires client certificates (all three TLS
// settings given).
bool ControlApiUsesTls(const configs::Config& config);

// The listener host text: the interface address when the listeners bind to
// it, else empty (all interfaces).
std::string ListenerHost(const configs::Config& config);

// A gRPC listen address from a host text and a port ("[::]:50051" for all
// interfaces, brackets around IPv6 literals).
std::string GrpcListenAddress(const std::string& host, int port);

}  // namespace vf::grpcServer
