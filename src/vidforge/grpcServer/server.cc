#include "vidforge/grpcServer/server.h"

#include "tools/errors/status_format.h"
#include "tools/net/tcp_probe.h"
#include "vidforge/grpcServer/interceptor.h"
#include "vidforge/grpcServer/status_mapping.h"

namespace vf::grpcServer {

std::string ListenerHost(const configs::Config& config) {
  return config.UseNetInterfaceListeners ? config.NetAddr : std::string();
}

std::string GrpcListenAddress(const std::string& host, int port) {
  if (host.empty()) return fmt::format("[::]:{}", port);
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::unique_ptr<ControlApiServer> NewControlApiServer(logger::Logger logger,
                                                      const configs::Config& config,
                                                      transmanager::TransManager& manager) {
  return std::unique_ptr<ControlApiServer>(
      new ControlApiServer(std::move(logger), config, manager));
}

absl::Status ControlApiServer::Start() {
  const std::string host = ListenerHost(config_);
  if (auto st = net::CheckTcpListen(host, config_.GRPCPort); !st.ok()) {
    logger_.Error("{}", st);
    return st;
  }
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(GrpcListenAddress(host, config_.GRPCPort),
                           grpc::InsecureServerCredentials());
  builder.RegisterService(this);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
  creators.push_back(std::make_unique<CallLogInterceptorFactory>(logger_));
  builder.experimental().SetInterceptorCreators(std::move(creators));
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    auto st = absl::UnknownError(
        fmt::format("listen tcp {}:{}: can't start gRPC server", host, config_.GRPCPort));
    logger_.Error("{}", st);
    return st;
  }
  {
    std::lock_guard lock(serverMu_);
    grpcServer_ = std::move(server);
  }
  logger_.Info("Start serve at {}:{}", host, config_.GRPCPort);
  return absl::OkStatus();
}

void ControlApiServer::Wait() {
  grpc::Server* raw;
  {
    std::lock_guard lock(serverMu_);
    raw = grpcServer_.get();
  }
  if (raw != nullptr) raw->Wait();
}

void ControlApiServer::Shutdown() {
  std::lock_guard lock(serverMu_);
  if (grpcServer_) grpcServer_->Shutdown(std::chrono::system_clock::now());
}

grpc::Status ControlApiServer::AddVideoOutput(grpc::ServerContext*,
                                              const vidforge::AddVideoOutputRequest* req,
                                              vidforge::AddVideoOutputResponse* resp) {
  auto addr = transManager_.AddOutput(*req);
  if (!addr.ok()) return ToGrpcStatus(addr.status());
  resp->set_id(req->id());
  *resp->mutable_inputaddress() = *addr;
  return grpc::Status::OK;
}

grpc::Status ControlApiServer::RemoveOutput(grpc::ServerContext*,
                                            const vidforge::RemoveOutputRequest* req,
                                            vidforge::RemoveOutputResponse*) {
  return ToGrpcStatus(transManager_.RemoveOutput(req->id()));
}

grpc::Status ControlApiServer::SetOutputLive(grpc::ServerContext*,
                                             const vidforge::SetOutputLiveRequest* req,
                                             vidforge::SetOutputLiveResponse*) {
  return ToGrpcStatus(transManager_.SetOutputLive(req->id()));
}

grpc::Status ControlApiServer::RequestKeyFrame(grpc::ServerContext*,
                                               const vidforge::RequestKeyFrameRequest* req,
                                               vidforge::RequestKeyFrameResponse*) {
  return ToGrpcStatus(transManager_.InsertKeyFrame(req->id()));
}

grpc::Status ControlApiServer::RequestNack(grpc::ServerContext*,
                                           const vidforge::RequestNackRequest* req,
                                           google::protobuf::Empty*) {
  return ToGrpcStatus(transManager_.WriteNacks(req->id(), req->nacks()));
}

grpc::Status ControlApiServer::SetBitrate(grpc::ServerContext*,
                                          const vidforge::SetBitrateRequest* req,
                                          google::protobuf::Empty*) {
  return ToGrpcStatus(transManager_.SetBitrate(req->outputid(), req->bitrate()));
}

// The service has no behaviour for output parameter changes; it accepts the
// call and leaves every output as it is.
grpc::Status ControlApiServer::SetVideoOutputParams(grpc::ServerContext*,
                                                    const vidforge::VideoOutputParamsRequest*,
                                                    google::protobuf::Empty*) {
  return grpc::Status::OK;
}

}  // namespace vf::grpcServer
