#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_interceptor.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The output's secret that the service and its worker show each other on
// every call between them, both ways. The service makes one random secret
// per output and hands it to each start of the worker in the environment
// variable below, never on the command line (every local user can read a
// process's command line; its environment only the same user and root). Each
// call carries it in the metadata entry below; each side's server refuses a
// call without it with UNAUTHENTICATED before the call has any effect.
//
// Header-only on purpose, like net/loopback_channel.h: the worker links its
// own static gRPC and the service the shared one.

namespace vf::workerproto {

// The environment variable that hands the secret to the worker.
inline constexpr char kWorkerSecretVariable[] = "VIDFORGE_WORKER_SECRET";
// The call metadata entry (lower case, as gRPC requires) that carries it.
inline constexpr char kWorkerSecretMetadata[] = "x-vidforge-worker-secret";
// The bounds of a secret's text: metadata takes printable ASCII, and the
// service's secrets are 64 hexadecimal digits (256 random bits).
inline constexpr size_t kWorkerSecretMinSize = 32;
inline constexpr size_t kWorkerSecretMaxSize = 256;

// Whether `text` can be a secret: within the size bounds, printable ASCII
// without blanks.
inline bool ValidWorkerSecret(std::string_view text) {
  if (text.size() < kWorkerSecretMinSize || text.size() > kWorkerSecretMaxSize) return false;
  for (unsigned char c : text)
    if (c <= ' ' || c >= 0x7f) return false;
  return true;
}

// Compares in time that depends only on the sizes, never on where the texts
// differ, so a caller cannot find the secret one character at a time.
inline bool SameSecret(std::string_view expected, std::string_view given) {
  if (expected.size() != given.size() || expected.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  return diff == 0;
}

// The server side's check of one call: OK when its metadata carries
// `secret`, UNAUTHENTICATED otherwise.
inline grpc::Status CheckWorkerSecret(const grpc::ServerContext& ctx, std::string_view secret) {
  const auto& metadata = ctx.client_metadata();
  auto it = metadata.find(kWorkerSecretMetadata);
  if (it != metadata.end() && metadata.count(kWorkerSecretMetadata) == 1 &&
      SameSecret(secret, std::string_view(it->second.data(), it->second.size())))
    return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "the call does not carry the secret");
}

// Adds the secret to the metadata of every call of a channel.
class WorkerSecretInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit WorkerSecretInterceptor(std::shared_ptr<const std::string> secret)
      : secret_(std::move(secret)) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA))
      methods->GetSendInitialMetadata()->emplace(kWorkerSecretMetadata, *secret_);
    methods->Proceed();
  }

 private:
  std::shared_ptr<const std::string> secret_;
};

class WorkerSecretInterceptorFactory final
    : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit WorkerSecretInterceptorFactory(std::shared_ptr<const std::string> secret)
      : secret_(std::move(secret)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo*) override {
    return new WorkerSecretInterceptor(secret_);
  }

 private:
  std::shared_ptr<const std::string> secret_;
};

// A plain-text channel to `target` whose every call carries `secret`.
inline std::shared_ptr<grpc::Channel> WorkerSecretChannel(const std::string& target,
                                                          std::string secret,
                                                          const grpc::ChannelArguments& args) {
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> factories;
  factories.push_back(std::make_unique<WorkerSecretInterceptorFactory>(
      std::make_shared<const std::string>(std::move(secret))));
  return grpc::experimental::CreateCustomChannelWithInterceptors(
      target, grpc::InsecureChannelCredentials(), args, std::move(factories));
}

}  // namespace vf::workerproto
