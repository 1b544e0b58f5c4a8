/*
 * Runs the control API: it picks the listen address, turns the three TLS settings into server
 * credentials, and serves the Vidforge service together with the health and reflection services
 * and the call-log interceptor. Each RPC handler passes its request to the TransManager and
 * converts the result with ToGrpcStatus. serverMu_ guards grpcServer_ and serving_, which Start,
 * Wait, Shutdown and SetServing share. Until Start sets grpcServer_, Wait and Shutdown do nothing,
 * and SetServing only stores the flag that Start then applies.
 */
#include "vidforge/grpcServer/server.h"

#include <fmt/format.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>

#include <utility>
#include <vector>

#include "tools/errors/status_format.h"
#include "tools/net/tcp_probe.h"
#include "tools/tls/pem_files.h"
#include "vidforge/grpcServer/interceptor.h"
#include "vidforge/grpcServer/status_mapping.h"
#include "vidforge/requestcheck/request_check.h"

namespace vf::grpcServer {

// An empty host makes GrpcListenAddress listen on every address; NetAddr is used only when
// interface listeners are turned on.
std::string ListenerHost(const configs::Config& config) {
  return config.UseNetInterfaceListeners ? config.NetAddr : std::string();
}

std::string GrpcListenAddress(const std::string& host, int port) {
  if (host.empty()) return fmt::format("[::]:{}", port);
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::unique_ptr<ControlApiServer> NewControlApiServer(
    logger::Logger logger, const configs::Config& config, transmanager::TransManager& manager,
    std::shared_ptr<grpc::ServerCredentials> credentials) {
  return std::unique_ptr<ControlApiServer>(
      new ControlApiServer(std::move(logger), config, manager, std::move(credentials)));
}

// True only when all three settings are non-empty; whether the files actually load is checked by
// NewControlApiCredentials.
bool ControlApiUsesTls(const configs::Config& config) {
  return !config.ControlTLSCert.empty() && !config.ControlTLSKey.empty() &&
         !config.ControlTLSClientCA.empty();
}

absl::StatusOr<std::shared_ptr<grpc::ServerCredentials>> NewControlApiCredentials(
    const configs::Config& config) {
  const std::pair<const char*, const std::string*> settings[] = {
      {"CONTROL_TLS_CERT", &config.ControlTLSCert},
      {"CONTROL_TLS_KEY", &config.ControlTLSKey},
      {"CONTROL_TLS_CLIENT_CA", &config.ControlTLSClientCA},
  };
  std::vector<std::string> missing;
  for (const auto& [variable, value] : settings) {
    if (value->empty()) missing.emplace_back(variable);
  }
  if (missing.size() == std::size(settings)) return grpc::InsecureServerCredentials();
  // Some settings are set but not all. Setting only the certificate, for example, gives
  // "CONTROL_TLS_KEY and CONTROL_TLS_CLIENT_CA missing value: ...", with the names in the order of
  // the settings table.
  if (!missing.empty()) {
    return absl::InvalidArgumentError(fmt::format(
        "{} missing value: the control API's TLS needs CONTROL_TLS_CERT, CONTROL_TLS_KEY and "
        "CONTROL_TLS_CLIENT_CA together, or none of them",
        fmt::join(missing, " and ")));
  }

  absl::StatusOr<tls::Identity> identity =
      tls::LoadIdentity(config.ControlTLSCert, config.ControlTLSKey);
  if (!identity.ok()) {
    return absl::InvalidArgumentError(fmt::format("CONTROL_TLS_CERT, CONTROL_TLS_KEY: {}",
                                                  std::string(identity.status().message())));
  }
  absl::StatusOr<std::string> callers = tls::LoadCertificates(config.ControlTLSClientCA);
  if (!callers.ok()) {
    return absl::InvalidArgumentError(
        fmt::format("CONTROL_TLS_CLIENT_CA: {}", std::string(callers.status().message())));
  }
  // A readable file that holds no certificate, such as a key file, would leave no authority to
  // check callers against, so it is refused.
  if (callers->empty()) {
    return absl::InvalidArgumentError(fmt::format(
        "CONTROL_TLS_CLIENT_CA: no certificate found in {}", config.ControlTLSClientCA));
  }

  // Callers must present a certificate that verifies against the client CA; without one the
  // handshake fails and the call never reaches a handler.
  grpc::SslServerCredentialsOptions options(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = *std::move(callers);
  // gRPC's key-cert pair lists the private key first, then the certificate chain.
  options.pem_key_cert_pairs.push_back(
      {std::move(identity->privateKey), std::move(identity->certChain)});
  return grpc::SslServerCredentials(options);
}

absl::Status ControlApiServer::Start() {
  const std::string host = ListenerHost(config_);
  // The probe fails early with its own error for an address that can't be listened on, since
  // BuildAndStart only returns null.
  if (auto st = net::CheckTcpListen(host, config_.GRPCPort); !st.ok()) {
    logger_.Error("{}", st);
    return st;
  }
  // Both hooks are process-wide settings read by the builder.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  // With port reuse off, binding a port already held by another server fails instead of sharing
  // that port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(GrpcListenAddress(host, config_.GRPCPort), credentials_);
  builder.RegisterService(this);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
  // The factory keeps its own copy of the logger, and the interceptors it makes refer to that
  // copy.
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
    // Setting the server and applying serving_ under one lock means a SetServing call that races
    // with Start is applied either here or afterwards, and is never lost.
    std::lock_guard lock(serverMu_);
    grpcServer_ = std::move(server);
    applyServing();
  }
  if (ControlApiUsesTls(config_)) {
    logger_.Info(
        "control API over TLS with certificate {} and key {}; callers need a client certificate "
        "signed by {}",
        config_.ControlTLSCert, config_.ControlTLSKey, config_.ControlTLSClientCA);
  }
  logger_.Info("Start serve at {}:{}", host, config_.GRPCPort);
  return absl::OkStatus();
}

// The pointer is taken under the lock but waited on without it, so Shutdown can take the lock and
// end the wait; with no server this returns at once.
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
  // A deadline of now cancels in-flight calls at once instead of letting them finish.
  if (grpcServer_) grpcServer_->Shutdown(std::chrono::system_clock::now());
}

void ControlApiServer::SetServing(bool serving) {
  std::lock_guard lock(serverMu_);
  serving_ = serving;
  applyServing();
}

// The caller holds serverMu_. This sets both the overall status (empty service name) and the
// Vidforge service's status, so health checks of either see the same value. It does nothing before
// Start or when the server has no health service.
void ControlApiServer::applyServing() {
  if (!grpcServer_) return;
  grpc::HealthCheckServiceInterface* health = grpcServer_->GetHealthCheckService();
  if (health == nullptr) return;
  health->SetServingStatus(serving_);
  health->SetServingStatus(vidforge::Vidforge::service_full_name(), serving_);
}

grpc::Status ControlApiServer::AddVideoOutput(grpc::ServerContext*,
                                              const vidforge::AddVideoOutputRequest* req,
                                              vidforge::AddVideoOutputResponse* resp) {
  // On success the reply echoes the request's id together with the input address the manager
  // returns.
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
  // This request names its output by outputid, not id.
  return ToGrpcStatus(transManager_.SetBitrate(req->outputid(), req->bitrate()));
}

// The service has no behaviour for output parameter changes; it accepts the
// call and leaves every output as it is. Its output id is bounded like that
// of every other call.
grpc::Status ControlApiServer::SetVideoOutputParams(grpc::ServerContext*,
                                                    const vidforge::VideoOutputParamsRequest* req,
                                                    google::protobuf::Empty*) {
  return ToGrpcStatus(requestcheck::CheckIDLength("OutputID", req->outputid()));
}

}  // namespace vf::grpcServer
